// End-to-end: a member connects from the home screen. The real window against the service
// stand-in (nodes with real loopback probe listeners, tickets, disconnect notices) and the `sbox`
// stand-in on the test pipe (open, status samples). Usage: node connect.e2e.mjs <results-file>;
// needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Reporter, app, click, fill, pageReady, q, runSuite, runWithStandin, signInIfNeeded, sleep, startServiceStandin, text, waitText } from './harness.mjs'
import { Driver } from './webdriver.mjs'

const resultsFile = process.argv[2]
const PUBLIC_IP = '203.0.113.77'

// ---- page helpers ----
const tab = (s, label) =>
  s.run(`const b = [...document.querySelectorAll('.qm-tab')].find((x) => x.textContent.includes(${JSON.stringify(label)})); b.click(); return true`)
const rows = (s) =>
  s.run(`return [...document.querySelectorAll('[data-testid=server-row]')].map((r) => ({
    id: Number(r.dataset.node),
    label: r.querySelector('[data-testid=row-label]').textContent.trim(),
    latency: r.querySelector('[data-testid=row-latency]').textContent.trim(),
    check: !!r.querySelector('[data-testid=row-check]'),
  }))`)
const closeOverlay = (s) => click(s, '.qm-overlay-back')

async function connectFromHome(s) {
  await tab(s, '首页')
  // A click during the automatic choice or a running flow is ignored.
  await s.waitFor(`const p = ${q('[data-testid=connect-pill]')}?.textContent.trim(); return p === '点击连接' || p === '连接失败'`, 20000)
  await click(s, '[data-testid=connect-button]')
  // The explanation of the system's authorisation dialog comes before the first connect.
  const hint = await s.run(`return !!${q('[data-testid=uac-hint]')}`)
  if (hint) await click(s, '[data-testid=uac-continue]')
}

let svc

const tests = [
  ['sign in as the demo member lands on the home screen', async (s) => {
    await s.waitFor(`return !!${q('#login-username')}`)
    await fill(s, '#login-username', 'demo')
    await fill(s, '#login-password', 'demo1234')
    await click(s, '[data-testid=login-submit]')
    await s.waitFor(`return !!${q('[data-testid=tab-home]')}`)
    assert.equal(await text(s, '[data-testid=status-badge]'), '未连接')
    assert.equal(await text(s, '[data-testid=connect-pill]'), '点击连接')
  }],

  ['the servers tab lists the nodes with latencies measured on their real listeners', async (s) => {
    await tab(s, '服务器')
    await s.waitFor(`return document.querySelectorAll('[data-testid=server-row]').length === 7`)
    // Each answer reaches its row as it arrives; the unresponsive node runs into the probe's time-out.
    await s.waitFor(`return [...document.querySelectorAll('[data-testid=row-latency]')].some((e) => /^\\d+ ms$/.test(e.textContent.trim()))`, 15000)
    const list = await rows(s)
    const by = Object.fromEntries(list.map((r) => [r.id, r]))
    for (const id of [101, 102, 103, 104]) assert.match(by[id].latency, /^\d+ ms$/, `node ${id} measured`)
    for (const id of [105, 106, 107]) assert.equal(by[id].latency, '-- ms', `node ${id} not measured`)
    assert.equal(await s.run(`return ${q('[data-testid=best-location]')}.getAttribute('aria-pressed')`), 'true')
  }],

  ['search filters by name or region and shows the no-match text', async (s) => {
    await click(s, '[data-testid=search-toggle]')
    await fill(s, '[data-testid=search-input]', '日本')
    await s.waitFor(`return document.querySelectorAll('[data-testid=server-row]').length === 1`)
    assert.equal((await rows(s))[0].id, 102)
    await fill(s, '[data-testid=search-input]', 'atlantis')
    await waitText(s, '[data-testid=no-match]', '找不到符合「atlantis」的节点')
    await click(s, '[data-testid=search-clear]')
    await s.waitFor(`return document.querySelectorAll('[data-testid=server-row]').length === 7`)
    await click(s, '[data-testid=search-toggle]')
  }],

  ['picking a node by hand puts the check mark and the location card says "已选择"', async (s) => {
    await click(s, '[data-testid=server-row][data-node="103"]')
    await s.waitFor(`return !!${q('[data-testid=server-row][data-node="103"] [data-testid=row-check]')}`)
    assert.equal(await s.run(`return ${q('[data-testid=best-location]')}.getAttribute('aria-pressed')`), 'false')
    await tab(s, '首页')
    assert.equal(await text(s, '[data-testid=location-chip]'), '手动选择')
    assert.equal(await text(s, '[data-testid=location-title]'), '新加坡 01')
    assert.equal(await text(s, '[data-testid=location-sub]'), '已选择 · 新加坡')
    assert.equal(await text(s, '[data-testid=home-subtitle]'), '连接到已选节点')
  }],

  ['headline: "最佳位置", connect, IP and traffic, the duration counts, disconnect tells the service', async (s) => {
    await tab(s, '服务器')
    await click(s, '[data-testid=best-location]')
    await s.waitFor(`return ${q('[data-testid=best-location]')}.getAttribute('aria-pressed') === 'true' && !${q('[data-testid=row-check]')}`)
    const list = await rows(s)
    // The lowest latency among the healthy nodes; the earlier one wins a tie (104 is degraded).
    const healthy = list.filter((r) => [101, 102, 103].includes(r.id))
    const best = healthy.reduce((a, b) => (parseInt(b.latency) < parseInt(a.latency) ? b : a))
    await tab(s, '首页')
    assert.equal(await text(s, '[data-testid=location-title]'), '智能选择')
    await connectFromHome(s)
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
    assert.equal(await text(s, '[data-testid=connect-pill]'), '断开连接')
    assert.equal(await s.run(`return ${q('[data-testid=connect-button]')}.getAttribute('aria-label')`), '断开连接')
    // The smart pick ran again before the connect; it chose among the healthy nodes.
    const title = await text(s, '[data-testid=location-title]')
    assert.ok(healthy.some((r) => r.label === title), `connected to a healthy node (${title}, best measured ${best.label})`)
    await waitText(s, '[data-testid=public-ip]', PUBLIC_IP, 10000)
    await s.waitFor(`return /^\\d+\\.\\d (B|KB|MB|GB)\\/s$/.test(${q('[data-testid=speed-down]')}.textContent.trim())`, 10000)
    const d1 = await text(s, '[data-testid=duration]')
    await sleep(2100)
    const d2 = await text(s, '[data-testid=duration]')
    assert.match(d2, /^\d\d:\d\d$/)
    assert.notEqual(d1, d2, 'the duration counts')

    await click(s, '[data-testid=connect-button]')
    await waitText(s, '[data-testid=status-badge]', '未连接', 20000)
    assert.equal(await text(s, '[data-testid=speed-down]'), '--')
    assert.equal(await text(s, '[data-testid=public-ip]'), '--.--.--.--')
    let notes = []
    for (let i = 0; i < 40 && notes.length === 0; i++) {
      notes = (await svc.control('GET', '/disconnects'))?.notices ?? []
      if (notes.length === 0) await sleep(100)
    }
    assert.ok(notes.length >= 1, 'the stand-in recorded the disconnect notice')
  }],

  ['"最佳位置" connects while a dead node is still probed; the dead nodes then read "-- ms"', async (s) => {
    // Node 105 answers once, so its row holds a figure; then it refuses again.
    await svc.control('PUT', '/nodes/105', { probe: 'open' })
    await tab(s, '服务器')
    await click(s, '[data-testid=best-location]')
    await s.waitFor(`return /^\\d+ ms$/.test(${q('[data-testid=server-row][data-node="105"] [data-testid=row-latency]')}.textContent.trim())`, 15000)
    await svc.control('PUT', '/nodes/105', { probe: 'closed' })
    await connectFromHome(s)
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
    const title = await text(s, '[data-testid=location-title]')
    assert.ok(['香港 01', '东京 01', '新加坡 01'].includes(title), `connected to a healthy node (${title})`)
    // The choice before this connect measured again: 105's refusal reached the list, and the rows
    // of the nodes that did not answer read "-- ms" once their probes have ended.
    await tab(s, '服务器')
    await sleep(1600)
    const by = Object.fromEntries((await rows(s)).map((r) => [r.id, r]))
    for (const id of [101, 102, 103, 104]) assert.match(by[id].latency, /^\d+ ms$/, `node ${id} measured`)
    for (const id of [105, 106, 107]) assert.equal(by[id].latency, '-- ms', `node ${id} not measured`)
    await tab(s, '首页')
    await click(s, '[data-testid=connect-button]')
    await waitText(s, '[data-testid=status-badge]', '未连接', 20000)
  }],

  ['a node switch while connected ends connected to the new node', async (s) => {
    await connectFromHome(s)
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
    await tab(s, '服务器')
    await click(s, '[data-testid=server-row][data-node="101"]')
    await s.waitFor(`return !!${q('[data-testid=server-row][data-node="101"] [data-testid=row-check]')}`, 5000)
    await tab(s, '首页')
    await waitText(s, '[data-testid=location-title]', '香港 01', 30000)
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
    assert.equal(await text(s, '[data-testid=location-sub]'), '当前连接 · 香港')
    await click(s, '[data-testid=connect-button]')
    await waitText(s, '[data-testid=status-badge]', '未连接', 20000)
  }],

  ['endpoints the service names as https URLs on its own host: connect and the notice go through the forwarder', async (s) => {
    await svc.control('PUT', '/settings', { absoluteEndpoints: true })
    try {
      const before = ((await svc.control('GET', '/disconnects'))?.notices ?? []).length
      await connectFromHome(s)
      await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
      await click(s, '[data-testid=connect-button]')
      await waitText(s, '[data-testid=status-badge]', '未连接', 20000)
      let notes = []
      for (let i = 0; i < 40 && notes.length <= before; i++) {
        notes = (await svc.control('GET', '/disconnects'))?.notices ?? []
        if (notes.length <= before) await sleep(100)
      }
      assert.ok(notes.length > before, 'the disconnect notice reached the stand-in')
    } finally {
      await svc.control('PUT', '/settings', { absoluteEndpoints: false })
    }
  }],

  ['the concurrent limit: one repeat after 3 s, then "同时在线的设备已达上限"', async (s) => {
    await svc.control('PUT', '/faults', { calls: { 'POST /api/connection/ticket': { times: 2, status: 409, errorCode: 'CONCURRENT_CONNECTION_LIMIT' } } })
    const t0 = Date.now()
    await connectFromHome(s)
    await waitText(s, '[data-testid=conn-error-title]', '同时在线的设备已达上限', 20000)
    assert.ok(Date.now() - t0 >= 3000, 'the repeat waited 3 s')
    const left = await svc.control('GET', '/faults')
    assert.equal(JSON.stringify(left).includes('CONCURRENT_CONNECTION_LIMIT'), false, 'both answers were used')
    assert.equal(await text(s, '[data-testid=conn-error-other]'), '回首页')
    await closeOverlay(s)
    await s.waitFor(`return !${q('[data-testid=conn-error]')}`)
  }],

  ['the rate limit shows its countdown and holds the retry button', async (s) => {
    await svc.control('PUT', '/faults', {
      calls: { 'POST /api/connection/ticket': { status: 429, errorCode: 'BACKEND_TEMPORARY_FAILURE', reason: 'rate_limited', retryAfterSeconds: 5 } },
    })
    await connectFromHome(s)
    await waitText(s, '[data-testid=conn-error-title]', '请求过于频繁', 20000)
    await s.waitFor(`return /^请等待 \\d+ 秒后再试$/.test(${q('[data-testid=rate-countdown]')}?.textContent.trim() ?? '')`)
    assert.equal(await s.run(`return ${q('[data-testid=conn-error-retry]')}.disabled`), true)
    await closeOverlay(s)
    await s.waitFor(`return !${q('[data-testid=conn-error]')}`)
  }],

  ['the service unreachable reads "连不上服务器"', async (s) => {
    // The rate-limit window of the previous case ends first.
    await svc.control('PUT', '/faults', { calls: { 'GET /api/v1/member/ticket-config': { times: 'always', drop: true } } })
    await sleep(5500)
    await connectFromHome(s)
    await waitText(s, '[data-testid=conn-error-title]', '连不上服务器', 20000)
    await closeOverlay(s)
    await s.waitFor(`return !${q('[data-testid=conn-error]')}`)
  }],

]

// A helper that refuses every open, in an app run of its own.
const tunTests = [
  ['the helper refusing the open with "configure tun interface" reads "本机网络接口出错"', async (s) => {
    await signInIfNeeded(s)
    await connectFromHome(s)
    try {
      await waitText(s, '[data-testid=conn-error-title]', '本机网络接口出错', 60000)
    } catch (e) {
      console.log(await s.run(`return (await window.go.main.VPNHelper.ReadBridgeLogFile()).split('\\n').slice(-60).join('\\n')`))
      throw e
    }
    await waitText(s, '[data-testid=status-badge]', '连接失败')
    await closeOverlay(s)
  }],
]

// The app alone in a folder without the helper beside it: the first connect explains the missing
// core file.
async function helperMissing(resultsFile) {
  const reporter = new Reporter(resultsFile)
  const name = 'the helper missing beside the app reads "找不到核心文件"'
  const dir = join(process.env.LOCALAPPDATA, 'lonely-bin')
  mkdirSync(dir, { recursive: true })
  const lonely = join(dir, 'qira-morvik-vpn')
  copyFileSync(app, lonely)
  const driver = new Driver()
  let s
  try {
    await driver.start()
    s = await driver.newSession(lonely)
    await s.waitFor(pageReady)
    await signInIfNeeded(s)
    await tab(s, '服务器')
    await s.waitFor(`return !!${q('[data-testid=server-row][data-node="102"]')}`)
    await click(s, '[data-testid=server-row][data-node="102"]')
    await connectFromHome(s)
    await waitText(s, '[data-testid=conn-error-title]', '找不到核心文件', 30000)
    reporter.report(name)
  } catch (e) {
    reporter.report(name, e)
  } finally {
    if (s) await s.close().catch(() => {})
    await driver.stop()
  }
  return reporter
}

runSuite(resultsFile, async () => {
  // The public address the status card shows comes from a loopback echo service.
  const echo = createServer((_, res) => res.end(PUBLIC_IP))
  await new Promise((r) => echo.listen(0, '127.0.0.1', r))
  const probeConfig = join(process.env.LOCALAPPDATA, 'probe-config.json')
  writeFileSync(probeConfig, JSON.stringify({ publicIpServices: [`http://127.0.0.1:${echo.address().port}/`] }))
  process.env.QM_PROBE_CONFIG = probeConfig
  svc = await startServiceStandin()
  const read = (file) => readFileSync(file, 'utf8').trim().split(' ').map(Number)
  try {
    await runWithStandin(resultsFile, 'connect', tests)
    const [p1, f1] = read(resultsFile)
    await svc.control('DELETE', '/faults')
    process.env.SBOX_FAULTS = JSON.stringify({ methods: { 'sbox.open': { fail: 'configure tun interface: operation not permitted' } } })
    await runWithStandin(`${resultsFile}.tun`, 'connect-tun', tunTests)
    delete process.env.SBOX_FAULTS
    const [p2, f2] = read(`${resultsFile}.tun`)
    const more = await helperMissing(`${resultsFile}.missing`)
    writeFileSync(resultsFile, `${p1 + p2 + more.passed} ${f1 + f2 + more.failed}\n`)
  } finally {
    await svc.stop()
    echo.close()
  }
})
