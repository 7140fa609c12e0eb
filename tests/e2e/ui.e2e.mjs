// End-to-end suite of the UI shell and the member session: the real window against the service
// stand-in (through the app's own /api/ forwarder), driven through WebKitWebDriver. Usage:
// node ui.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes
// "<passed> <failed>" into the results file.
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, chmodSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { Driver } from './webdriver.mjs'
import { Reporter, app, pageReady, runSuite, sleep, startServiceStandin } from './harness.mjs'

const resultsFile = process.argv[2]
const reporter = new Reporter(resultsFile)

// ---- small page helpers ----
const W3C_ELEMENT = 'element-6066-11e4-a23d-4a4d10d3c7ec'
async function find(s, css) {
  if (process.env.QM_E2E_DEBUG) console.log('find', css)
  const v = await s.driver.request('POST', `/session/${s.id}/element`, { using: 'css selector', value: css })
  return v[W3C_ELEMENT] ?? v.ELEMENT ?? Object.values(v ?? {})[0]
}
async function type(s, css, text) {
  const id = await find(s, css)
  await s.driver.request('POST', `/session/${s.id}/element/${id}/value`, { text })
}
async function clear(s, css) {
  const id = await find(s, css)
  await s.driver.request('POST', `/session/${s.id}/element/${id}/clear`, {})
}
async function click(s, css) {
  const id = await find(s, css)
  await s.driver.request('POST', `/session/${s.id}/element/${id}/click`, {})
}
const hashIs = (s, h) => s.waitFor(`return location.hash === ${JSON.stringify(h)}`)
const textShows = (s, t, ms) => s.waitFor(`return document.body.innerText.includes(${JSON.stringify(t)})`, ms)
const clickText = (s, selector, text) =>
  s.run(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
    if (!el) throw new Error('no ' + ${JSON.stringify(text)}); el.click(); return true`)
const appLog = (s) => s.run(`return [...document.querySelectorAll('[data-testid=logs-text]')].map((e) => e.textContent).join('')`)

async function signIn(s, user, pass) {
  await hashIs(s, '#/login')
  await clear(s, '#login-username')
  await type(s, '#login-username', user)
  await clear(s, '#login-password')
  await type(s, '#login-password', pass)
  await click(s, '[data-testid=login-submit]')
}

// Signs out the way the service does it: the member's sessions are revoked, and the next
// authorised call (the announcement refresh when the window comes back online) finds out.
async function signOutByService(s, svc, user) {
  await svc.control('POST', `/members/${user}/revoke`)
  await s.run(`window.dispatchEvent(new Event('online')); return true`)
  await hashIs(s, '#/login')
}

async function main() {
  const dataDir = join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'webview')
  // A folder left with a wider mode by someone else is narrowed at start.
  mkdirSync(dataDir, { recursive: true, mode: 0o755 })
  chmodSync(dataDir, 0o755)
  // Autostart entries go to a config folder of this run, never the user's own.
  process.env.XDG_CONFIG_HOME = join(process.env.LOCALAPPDATA, 'config')
  mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true })
  const svc = await startServiceStandin()
  const driver = new Driver()
  await driver.start()
  let s
  const open = async () => {
    s = await driver.newSession(app)
    await s.waitFor(pageReady)
  }
  let email, user
  const restart = async () => {
    await s.close()
    s = null
    await open()
  }
  const tests = [
    ['starts signed out on the sign-in screen with the brand, language and version line', async () => {
      await hashIs(s, '#/login')
      const r = await s.run(`return { lang: document.documentElement.lang, title: document.title, text: document.body.innerText,
        splash: !!document.getElementById('qm-splash') }`)
      assert.equal(r.lang, 'zh-Hans')
      assert.equal(r.title, 'Qira Morvik VPN')
      for (const t of ['Qira Morvik', '快速 · 稳定 · 自由', '用户名', '密码', '忘记密码', '立即注册']) assert.ok(r.text.includes(t), t)
      await textShows(s, '版本 2.0.153')
      await s.waitFor(`return !document.getElementById('qm-splash')`)
    }],
    ['the web view data folder is mode 0700', async () => {
      assert.equal(statSync(dataDir).mode & 0o777, 0o700)
      assert.equal(statSync(join(process.env.LOCALAPPDATA, 'qiramorvik-vpn')).mode & 0o777, 0o700)
    }],
    ['a wrong password shows "账号或密码错误，请重新输入"', async () => {
      await signIn(s, 'demo', 'wrong-pass')
      await textShows(s, '账号或密码错误，请重新输入')
      assert.equal(await s.run(`return location.hash`), '#/login')
    }],
    ['a failing upstream shows "网络异常，请稍后再试"', async () => {
      await svc.control('PUT', '/faults', { calls: { 'POST /api/v1/auth/login': { times: 'always', drop: true } } })
      try {
        await signIn(s, 'demo', 'demo1234')
        await textShows(s, '网络异常，请稍后再试')
      } finally {
        await svc.control('DELETE', '/faults')
      }
    }],
    ['a full-width "＠" never enters the e-mail field', async () => {
      await s.run(`location.hash = '#/qira-register'; return true`)
      await s.waitFor(`return !!document.querySelector('#reg-email')`)
      await type(s, '#reg-email', 'ab')
      // Typing through the browser's own editing path (as an input method or a paste inserts
      // text): WebDriver key events cannot produce full-width characters under Xvfb.
      const r = await s.run(`const el = document.querySelector('#reg-email'); el.focus();
        document.execCommand('insertText', false, '＠');
        const afterInsert = el.value;
        el.value = 'ab＠'; el.dispatchEvent(new Event('input', { bubbles: true }));
        return { afterInsert, afterInput: el.value }`)
      assert.deepEqual(r, { afterInsert: 'ab', afterInput: 'ab' })
      await textShows(s, '邮箱不能包含全角字符，请切换为半角后重新输入。')

    }],
    ['registration end to end with the code from the stand-in', async () => {
      email = `e2e${Date.now() % 100000}@example.com`
      user = `e2e${Date.now() % 100000}`
      await clear(s, '#reg-email')
      await type(s, '#reg-username', user)
      await type(s, '#reg-email', email)
      await click(s, '[data-testid=send-code]')
      await textShows(s, '验证码已发送至 ')
      const codes = await svc.control('GET', `/email-codes?email=${encodeURIComponent(email)}`)
      const code = codes.codes.find((c) => c.purpose === 'register').code
      await type(s, '#reg-code', code)
      await type(s, '#reg-password', 'abc12345')
      await type(s, '#reg-confirm', 'abc12345')
      await click(s, '[data-testid=register-submit]')
      await hashIs(s, '#/qira')
      await signOutByService(s, svc, user)
    }],
    ['a forgotten password is reset with the mailed code, then the new password signs in', async () => {
      await s.run(`location.hash = '#/qira-forgot-password'; return true`)
      await s.waitFor(`return !!document.querySelector('#fp-email')`)
      await type(s, '#fp-email', email)
      await click(s, '[data-testid=send-code]')
      await textShows(s, '若该邮箱已注册，重设验证码已发送至 ')
      const codes = await svc.control('GET', `/email-codes?email=${encodeURIComponent(email)}`)
      const code = codes.codes.find((c) => c.purpose === 'reset').code
      await type(s, '#fp-code', code)
      await click(s, '[data-testid=forgot-next]')
      await s.waitFor(`return location.hash.startsWith('#/qira-reset-password')`)
      await textShows(s, '的验证码并设置新密码')
      await type(s, '#rp-password', 'newpass123')
      await type(s, '#rp-confirm', 'newpass123')
      await click(s, '[data-testid=reset-submit]')
      await hashIs(s, '#/login')
      await signIn(s, user, 'newpass123')
      await hashIs(s, '#/qira')
      await signOutByService(s, svc, user)
    }],
    ['sign in with the demo member → "/qira" with three tabs', async () => {
      await signIn(s, 'demo', 'demo1234')
      await hashIs(s, '#/qira')
      const tabs = await s.run(`return [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent.trim())`)
      assert.deepEqual(tabs, ['首页', '服务器', '设置'])
    }],
    ['the settings tab opens and closes its overlays', async () => {
      await click(s, '[data-tab=settings]')
      await textShows(s, '连接设置')
      await textShows(s, '版本 2.0.153')
      await clickText(s, '.qm-grid-btn', '日志')
      await s.waitFor(`return document.querySelector('[data-testid=logs-text]')?.textContent.includes('[vpn618] email fullwidth blocked via=')`)
      const log = await appLog(s)
      assert.equal(log.match(/\[vpn618\] email fullwidth blocked/g).length, 1, 'one line per episode')
      await s.run(`document.querySelector('[role=dialog]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true`)
      await s.waitFor(`return !document.querySelector('[data-testid=overlay-logs]')`)
      for (const [label, id] of [['连接设置', 'overlay-connSettings'], ['日志', 'overlay-logs']]) {
        await clickText(s, '.qm-grid-btn', label)
        await s.waitFor(`return !!document.querySelector('[data-testid=${id}]')`)
        await s.run(`document.querySelector('[role=dialog]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true`)
        await s.waitFor(`return !document.querySelector('[data-testid=${id}]')`)
      }
    }],
    ['"开机时启动" changes the native setting and writes the autostart entry; "登录后自动连接" follows it', async () => {
      await clickText(s, '.qm-grid-btn', '连接设置')
      await s.waitFor(`return !!document.querySelector('[data-testid=switch-autostart]')`)
      await s.run(`document.querySelector('[data-testid=switch-autostart]').click(); return true`)
      await s.waitFor(`return window.go.main.App.GetSettings().then((v) => v.autoStart === true)`)
      const dir = join(process.env.XDG_CONFIG_HOME, 'autostart')
      const entries = () => (existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.desktop')) : [])
      assert.equal(entries().length, 1, 'one autostart entry')
      assert.match(readFileSync(join(dir, entries()[0]), 'utf8'), /--minimized/)
      // "登录后自动连接" is usable only now, and is stored in the same file.
      await s.waitFor(`return document.querySelector('[data-testid=switch-autoconnect]').disabled === false`)
      await s.run(`document.querySelector('[data-testid=switch-autoconnect]').click(); return true`)
      await s.waitFor(`return window.go.main.App.GetSettings().then((v) => v.autoConnect === true)`)
      const file = join(process.env.XDG_CONFIG_HOME, 'Qira Morvik', 'settings.json')
      assert.match(readFileSync(file, 'utf8'), /"autoConnect": true\n\}$/)
      await s.run(`document.querySelector('[data-testid=switch-autostart]').click(); return true`)
      await s.waitFor(`return window.go.main.App.GetSettings().then((v) => v.autoStart === false)`)
      assert.equal(entries().length, 0, 'the entry is removed')
      await s.waitFor(`return document.querySelector('[data-testid=switch-autoconnect]').disabled === true`)
      await s.run(`document.querySelector('[role=dialog]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true`)
    }],
    ['an announcement from the stand-in shows with its badge and is marked seen', async () => {
      await svc.control('PUT', '/announcement', { announcement: { id: 41, revision: 1, title: '维护通知', body: '<b>今晚</b> 维护', publishedAt: new Date().toISOString(), expiresAt: new Date(Date.now() + 600000).toISOString() } })
      await click(s, '[data-tab=home]')
      await s.run(`window.dispatchEvent(new Event('online')); return true`)
      await s.waitFor(`return !!document.querySelector('[data-testid=announcement-badge]')`)
      assert.equal(await s.run(`return document.querySelector('[data-testid=announcement-entry]').getAttribute('aria-label')`), '公告，有新公告')
      await click(s, '[data-testid=announcement-entry]')
      await s.waitFor(`return !!document.querySelector('[data-testid=announcement-dialog] .qm-ann-body')`)
      const body = await s.run(`return { text: document.querySelector('.qm-ann-body').textContent, html: document.querySelector('.qm-ann-body').innerHTML }`)
      assert.equal(body.text, '<b>今晚</b> 维护', 'outside text is shown as text')
      await s.run(`document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true`)
      await s.waitFor(`return !document.querySelector('[data-testid=announcement-dialog]')`)
      await s.waitFor(`return !document.querySelector('[data-testid=announcement-badge]')`)
    }],
    ['the device-limit member gets the panel and replaces a device', async () => {
      await signOutByService(s, svc, 'demo')
      await signIn(s, 'full', 'full1234')
      await s.waitFor(`return !!document.querySelector('[data-testid=device-limit]')`)
      await textShows(s, '已达装置上限')
      await s.waitFor(`return /（\\d+ 秒内完成）/.test(document.body.innerText)`)
      await click(s, '.qm-limit-device')
      await hashIs(s, '#/qira')
    }],
    ['a restart stays signed in', async () => {
      await restart()
      await hashIs(s, '#/qira')
    }],
    ['a force-update answer covers the app and survives a restart whose check fails', async () => {
      await svc.control('PUT', '/settings', { minVersion: '9.0.0', latestVersion: '9.0.0', updateUrl: 'https://example.com/download' })
      try {
        await restart()
        await s.waitFor(`return !!document.querySelector('[data-testid=update-dialog]')`)
        await textShows(s, '需要更新')
        await textShows(s, '最新版本：9.0.0')
        await textShows(s, '前往下载')
        await svc.control('PUT', '/settings', { minVersion: '2.0.0', latestVersion: '2.0.153' })
        await svc.control('PUT', '/faults', { calls: { 'GET /api/client/version-check': { times: 'always', status: 500 } } })
        await restart()
        await s.waitFor(`return !!document.querySelector('[data-testid=update-dialog]')`)
        await textShows(s, '需要更新')
      } finally {
        await svc.control('DELETE', '/faults')
        await svc.control('PUT', '/settings', { minVersion: '2.0.0', latestVersion: '2.0.153' })
      }
      // A successful answer for this version lifts it.
      await restart()
      await hashIs(s, '#/qira')
      await sleep(1500)
      assert.equal(await s.run(`return !!document.querySelector('[data-testid=update-dialog]')`), false)
    }],
  ]
  try {
    await open()
    for (const [name, fn] of tests) {
      try {
        await fn()
        reporter.report(name)
      } catch (e) {
        reporter.report(name, e)
      }
    }
  } finally {
    if (s) await s.close().catch(() => {})
    await driver.stop()
    await svc.stop()
  }
  reporter.finish()
}

runSuite(resultsFile, main)
