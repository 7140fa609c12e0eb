// End-to-end: the account, usage, devices, redeem, store and purchase screens in the real window
// against the service stand-in and the `sbox` stand-in. One run with QM_SERVICE_ENV=prod
// (purchasing locked: nothing is sent), one with QM_SERVICE_ENV=uat (buying through the cashier
// address the system browser receives, a lost create answer, failing records).
// Usage: node account.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { Reporter, click, fill, q, recordBrowserOpens, runInApp, runSuite, sbox, sleep, startServiceStandin, text, waitText } from './harness.mjs'
import { freePort } from './webdriver.mjs'
import { spawn } from 'node:child_process'

const resultsFile = process.argv[2]

// ---- page helpers ----
const clickText = (s, sel, label) =>
  s.run(`const e = [...document.querySelectorAll(${JSON.stringify(sel)})].find((x) => x.textContent.trim() === ${JSON.stringify(label)});
    if (!e) throw new Error('missing ${label}'); e.click(); return true`)
const go = (s, hash) => s.run(`location.hash = ${JSON.stringify(hash)}; return true`)
const bodyHas = (want) => `return document.body.textContent.includes(${JSON.stringify(want)})`

async function signIn(s, username, password) {
  await s.waitFor(`return location.hash === '#/login' && !!${q('#login-username')}`)
  await fill(s, '#login-username', username)
  await fill(s, '#login-password', password)
  await click(s, '[data-testid=login-submit]')
  await s.waitFor(`return !!${q('[data-testid=tab-home]')}`)
}

async function signOut(s) {
  await go(s, '#/qira-devices')
  await s.waitFor(`return !!${q('[data-testid=sign-out]')}`)
  await click(s, '[data-testid=sign-out]')
  await click(s, '[data-testid=signout-confirm]')
  await s.waitFor(`return location.hash === '#/login'`)
}

let svc
let browser
// Purchase calls the service received (route names as counted by the stand-in).
const purchaseCalls = async () =>
  Object.keys((await svc.control('GET', '/calls')).calls).filter((name) => /payment|subscription\/products/.test(name))

const locked = [
  ['the same service device id from the client information and from the device id', async (s) => {
    const r = await s.run(`return [(await window.go.main.App.GetClientInfo()).deviceId, await window.go.main.App.GetDeviceID()]`)
    assert.ok(r[0], 'a device id')
    assert.equal(r[0], r[1])
  }],

  ['the quota member: the home card says used up, a click does not connect, the usage page offers the reset pack', async (s) => {
    await signIn(s, 'quota', 'quota1234')
    await waitText(s, '[data-testid=traffic-used-up]', '本期流量已用完')
    await waitText(s, '[data-testid=home-subtitle]', '本期流量已用完')
    assert.equal(await text(s, '[data-testid=traffic-amount]'), '0 GB')
    assert.equal(await s.run(`return !!${q('[data-testid=traffic-redeem]')}`), false)
    await click(s, '[data-testid=connect-button]')
    await sleep(1500)
    assert.equal(await text(s, '[data-testid=status-badge]'), '未连接')
    assert.equal(await s.run(`return !!${q('[data-testid=uac-hint]')}`), false)
    await click(s, '[data-testid=traffic-open]')
    await s.waitFor(`return location.hash === '#/qira-usage'`)
    await waitText(s, '[data-testid=usage-status]', '本期流量已用完')
    assert.equal(await text(s, '[data-testid=usage-available]'), '0 GB')
    assert.equal(await text(s, '[data-testid=usage-used]'), '150 GB')
    assert.ok(await s.run(bodyHas('账号所有设备共用额度，剩余流量不累积。')))
    await click(s, '[data-testid=reset-pack]')
    await s.waitFor(`return location.hash.startsWith('#/qira-checkout?product=TRAFFIC_RESET')`)
  }],

  ['outside "uat" the store says "购买暂不开放" and no purchase call reaches the service', async (s) => {
    await go(s, '#/qira-store')
    await s.waitFor(`return !!${q('[data-testid=store-closed]')}`)
    assert.ok(await s.run(bodyHas('请稍后再来看看')))
    await go(s, '#/qira-orders')
    await s.waitFor(`return !!${q('[data-testid=orders-disabled]')}`)
    assert.deepEqual(await purchaseCalls(), [])
    assert.deepEqual((await svc.control('GET', '/orders')).orders, [])
    await signOut(s)
  }],

  ['devices: this one shows "当前装置" and "Linux"; removing another keeps the session, removing this one signs out', async (s) => {
    await signIn(s, 'demo', 'demo1234')
    await go(s, '#/qira-devices')
    await s.waitFor(`return document.querySelectorAll('[data-testid=device-row]').length === 2`)
    await waitText(s, '[data-testid=account-name]', 'demo')
    const rows = await s.run(`return [...document.querySelectorAll('[data-testid=device-row]')].map((r) => ({
      current: r.dataset.current === 'true', tag: r.querySelector('[data-testid=device-current]')?.textContent.trim() ?? null,
      platform: r.querySelector('[data-testid=device-platform]').textContent.trim() }))`)
    const mine = rows.find((r) => r.current)
    assert.deepEqual(mine, { current: true, tag: '当前装置', platform: 'Linux' })
    await s.run(`[...document.querySelectorAll('[data-testid=device-row]')].find((r) => r.dataset.current !== 'true').querySelector('.qm-dev-remove').click(); return true`)
    assert.ok(await s.run(bodyHas('移除后该装置不再占用授权名额。')))
    await click(s, '[data-testid=remove-confirm]')
    await s.waitFor(`return document.querySelectorAll('[data-testid=device-row]').length === 1`)
    assert.equal(await s.run(`return location.hash`), '#/qira-devices')
    await s.run(`${q('[data-testid=device-row] .qm-dev-remove')}.click(); return true`)
    assert.ok(await s.run(bodyHas('移除后当前装置将退出登录。')))
    await click(s, '[data-testid=remove-confirm]')
    await s.waitFor(`return location.hash === '#/login'`)
  }],

  ['redeem: refusals show their texts, a good code shows "兑换成功" and lands in the records', async (s) => {
    await signIn(s, 'free', 'free1234')
    await waitText(s, '[data-testid=traffic-title]', '免费流量')
    await click(s, '[data-testid=traffic-redeem]')
    await s.waitFor(`return location.hash === '#/redeem' && !!${q('[data-testid=redeem-input]')}`)
    await s.waitFor(`return !!${q('[data-testid=redeem-empty]')}`)
    for (const [code, want] of [
      ['QM-DISABLED', '此序号已被停用，请联系客服或改用其他序号。'],
      ['QM-DEVICE-CAP', '此装置的免费流量领取额度已用尽，无法再兑换。'],
      ['NO-SUCH-CODE', '序号不存在或输入有误，请确认后再试一次。'],
    ]) {
      await fill(s, '[data-testid=redeem-input]', code)
      await click(s, '[data-testid=redeem-submit]')
      await waitText(s, '[data-testid=redeem-error]', want)
    }
    await fill(s, '[data-testid=redeem-input]', 'qm-trial-500')
    await click(s, '[data-testid=redeem-submit]')
    await s.waitFor(`return !!${q('[data-testid=redeem-success]')}`)
    assert.ok((await text(s, '[data-testid=redeem-success]')).includes('本次获得500MB'))
    assert.equal(await s.run(`return ${q('[data-testid=redeem-input]')}.value`), '')
    await s.waitFor(`return (${q('[data-testid=redeem-records]')}?.textContent ?? '').includes('QM-TRIAL-500')`)
    await waitText(s, '[data-testid=redeem-remaining]', '500MB')
    await signOut(s)
  }],
]

const uat = [
  ['"立即购买" opens the https cashier address; once settled paid, "购买成功，年付套餐已开通"', async (s) => {
    await signIn(s, 'lapsed', 'lapsed1234')
    await go(s, '#/qira-store')
    await s.waitFor(`return document.querySelectorAll('[data-testid=plan-card]').length === 3`)
    browser.clear()
    await click(s, '[data-testid=plan-card][data-product=YEARLY] [data-testid=plan-buy]')
    await s.waitFor(`return location.hash.startsWith('#/qira-checkout')`)
    await s.waitFor(`return !${q('[data-testid=checkout-confirm]')}?.disabled`)
    await click(s, '[data-testid=checkout-confirm]')
    // The notice is shown only once the https address went to the browser.
    await waitText(s, '[data-testid=checkout-notice]', '付款页面将在浏览器中打开')
    const orders = (await svc.control('GET', '/orders')).orders
    assert.equal(orders.length, 1)
    const { orderId, cashierUrl } = orders[0]
    assert.match(cashierUrl, /^https:\/\/pay\.qiramorvik\.example\/cashier\/ord_/)
    assert.deepEqual(await browser.waitFor(1), [cashierUrl])
    assert.equal(await text(s, '[data-testid=order-label]'), '等待付款')
    await svc.control('POST', `/orders/${orderId}/settle`, { outcome: 'paid' })
    await s.waitFor(`return document.querySelector('.qm-toast')?.textContent.trim() === '购买成功，年付套餐已开通'`, 15000)
    await waitText(s, '[data-testid=order-label]', '已开通')
  }],

  ['a create stored but answered "PAYMENT_CREATE_UNKNOWN": a second tap makes no second order', async (s) => {
    const before = (await svc.control('GET', '/orders')).orders.length
    await svc.control('PUT', '/faults', { calls: { 'POST /api/v1/payment-orders': { afterCall: true, status: 409, errorCode: 'PAYMENT_CREATE_UNKNOWN' } } })
    for (let tap = 0; tap < 2; tap++) {
      await go(s, '#/qira-store')
      await s.waitFor(`return document.querySelectorAll('[data-testid=plan-card]').length === 3`)
      await click(s, '[data-testid=plan-card][data-product=MONTHLY] [data-testid=plan-buy]')
      await s.waitFor(`return location.hash.startsWith('#/qira-checkout') && !${q('[data-testid=checkout-confirm]')}?.disabled`)
      await click(s, '[data-testid=checkout-confirm]')
      await s.waitFor(`return !!${q('[data-testid=checkout-order]')} || !!${q('[data-testid=checkout-error]')}`)
    }
    assert.equal((await svc.control('GET', '/orders')).orders.length, before + 1)
    await svc.control('DELETE', '/faults')
  }],

  ['purchase records that fail to load say so instead of showing none', async (s) => {
    await svc.control('PUT', '/faults', { calls: { 'GET /api/v1/payment-orders': { times: 'always', status: 500, errorCode: 'INTERNAL_ERROR' } } })
    await go(s, '#/qira-orders')
    await waitText(s, '[data-testid=orders-failed] p', '读取失败不代表没有订单，请重新读取。')
    await svc.control('DELETE', '/faults')
    await clickText(s, '[data-testid=orders-failed] button', '重新读取')
    await s.waitFor(`return document.querySelectorAll('[data-testid=order-row]').length >= 2`)
  }],
]

// One app run with the given service environment; a session left by an earlier run is ended first.
async function session(env, tests, reporter) {
  process.env.QM_SERVICE_ENV = env
  const [first, ...rest] = tests
  const signedOutFirst = async (s) => {
    await s.waitFor(`return location.hash === '#/login' || location.hash === '#/qira'`)
    if ((await s.run(`return location.hash`)) === '#/qira') await signOut(s)
    await first[1](s)
  }
  await runInApp(reporter, [[first[0], signedOutFirst], ...rest])
}

runSuite(resultsFile, async () => {
  const reporter = new Reporter(resultsFile)
  process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
  process.env.SBOX_PIPE_SCOPE = `account-${process.pid}`
  process.env.SBOX_CMD_PORT = String(await freePort())
  // The system browser is a recorder of the addresses handed to it (it owns the XDG folders).
  browser = recordBrowserOpens(join(process.env.LOCALAPPDATA, 'browser'))
  const helper = spawn(sbox, [], { stdio: 'ignore', env: process.env })
  svc = await startServiceStandin()
  try {
    await session('prod', locked, reporter)
    await session('uat', uat, reporter)
  } finally {
    await svc.stop()
    helper.kill('SIGTERM')
  }
  reporter.finish()
})
