// Saves a PNG of every route and overlay of the UI, signed out and signed in, into the folder
// given as the only argument: the real window against the service stand-in. Run through
// scripts/screenshots.sh (`make screenshots`), which provides the display and the app data.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Driver } from './webdriver.mjs'
import { app, pageReady, sleep, startServiceStandin } from './harness.mjs'

const out = process.argv[2]
mkdirSync(out, { recursive: true })

async function shot(s, name) {
  await sleep(450) // let transitions settle
  // WebKitWebDriver's screenshot waits for the next paint; an idle page does not paint, so
  // schedule an invisible change while it waits.
  await s.run(`for (const [ms, v] of [[100, '0.999'], [200, '']]) setTimeout(() => (document.body.style.opacity = v), ms); return true`)
  const png = await s.driver.request('GET', `/session/${s.id}/screenshot`)
  writeFileSync(join(out, `${name}.png`), Buffer.from(png, 'base64'))
  console.log(`screenshot ${name}.png`)
}
const go = (s, hash) => s.run(`location.hash = ${JSON.stringify(hash)}; return true`)
const clickText = (s, selector, text) =>
  s.run(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
    if (el) el.click(); return !!el`)
const closeOverlay = (s) =>
  s.run(`document.querySelector('[role=dialog]')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true`)

const svc = await startServiceStandin()
// The store shows its plans where the build honours the environment override.
process.env.QM_SERVICE_ENV = 'uat'
process.env.XDG_CONFIG_HOME = join(process.env.LOCALAPPDATA, 'config')
const driver = new Driver()
await driver.start()
let s
try {
  s = await driver.newSession(app)
  await s.waitFor(pageReady)
  await s.waitFor(`return location.hash === '#/login'`)
  await shot(s, '01-login')
  await s.run(`document.querySelector('[data-testid=login-submit]')?.removeAttribute('disabled'); return true`)
  for (const [hash, name] of [['#/qira-register', '02-register'], ['#/qira-forgot-password', '03-forgot-password'],
    ['#/qira-reset-password?email=alice@example.com&code=123456', '04-reset-password'], ['#/qira-reset-password', '05-reset-password-missing']]) {
    await go(s, hash)
    await shot(s, name)
  }
  // The device-limit panel.
  await go(s, '#/login')
  await s.run(`const set = (sel, v) => { const el = document.querySelector(sel); el.value = v; el.dispatchEvent(new Event('input')) };
    set('#login-username', 'full'); set('#login-password', 'full1234'); document.querySelector('[data-testid=login-submit]').click(); return true`)
  await s.waitFor(`return !!document.querySelector('[data-testid=device-limit]')`)
  await shot(s, '06-device-limit')
  await s.run(`document.querySelector('.qm-limit-device').click(); return true`)
  await s.waitFor(`return location.hash === '#/qira'`)
  await svc.control('PUT', '/announcement', { announcement: { id: 7, revision: 1, title: '系统维护通知', body: '今晚 23:00–23:30 进行线路维护，期间连接可能短暂中断。', publishedAt: new Date().toISOString(), expiresAt: null } })
  await s.run(`window.dispatchEvent(new Event('online')); return true`)
  await s.waitFor(`return !!document.querySelector('[data-testid=announcement-entry]')`, 8000).catch(() => {})
  await shot(s, '10-home')
  await s.run(`document.querySelector('[data-testid=announcement-entry]')?.click(); return true`)
  await s.waitFor(`return !!document.querySelector('.qm-ann-body')`, 8000).catch(() => {})
  await shot(s, '11-announcement')
  await s.run(`[...document.querySelectorAll('.qm-ann-actions button')].pop()?.click(); return true`)
  await s.run(`document.querySelector('[data-tab=servers]').click(); return true`)
  await shot(s, '12-servers')
  await s.run(`document.querySelector('[data-tab=settings]').click(); return true`)
  await shot(s, '13-settings')
  for (const [label, name] of [['连接设置', '14-overlay-connSettings'], ['日志', '15-overlay-logs'], ['网络检测', '26-overlay-netTest']]) {
    if (await clickText(s, '.qm-grid-btn', label)) {
      await shot(s, name)
      await closeOverlay(s)
    }
  }
  // The feedback form opens from the connection-error page; the shell opens it the same way.
  await s.run(`document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('shell').openOverlay('feedback'); return true`)
  await sleep(600)
  await shot(s, '27-overlay-feedback')
  await closeOverlay(s)
  if (await s.run(`const b = document.querySelector('.qm-row'); if (b && !b.disabled) { b.click(); return true } return false`)) {
    await shot(s, '16-overlay-connMode')
    await closeOverlay(s)
  }
  // The account, usage, redeem, store, checkout and records screens.
  for (const [hash, name] of [['#/qira-usage', '20-usage'], ['#/redeem', '21-redeem'], ['#/qira-devices', '22-devices'],
    ['#/qira-store', '23-store'], ['#/qira-checkout?product=YEARLY', '24-checkout'], ['#/qira-orders', '25-orders']]) {
    await go(s, hash)
    await sleep(1200)
    await shot(s, name)
  }
  await go(s, '#/qira')
  // The update dialogs, from the stand-in's version-check settings, each at a fresh start.
  for (const [settings, name] of [[{ latestVersion: '2.1.0', minVersion: '2.0.0' }, '17-update-recommend'],
    [{ latestVersion: '2.1.0', minVersion: '2.1.0' }, '18-update-force']]) {
    await svc.control('PUT', '/settings', { updateUrl: 'https://example.com/download', ...settings })
    await s.close()
    s = await driver.newSession(app)
    await s.waitFor(pageReady)
    await s.waitFor(`return !!document.querySelector('[data-testid=update-dialog]')`, 10000).catch(() => {})
    await shot(s, name)
  }
} finally {
  if (s) await s.close().catch(() => {})
  await driver.stop()
  await svc.stop()
}
