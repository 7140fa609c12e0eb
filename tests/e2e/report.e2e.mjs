// End-to-end: the network test, feedback with a receipt, the logs overlay's report and the
// connection's reports, in the real window against the service stand-in and the `sbox` stand-in.
// The net-probe targets point at loopback peers. Usage: node report.e2e.mjs <results-file>;
// needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { click, clickText, connectFromHome, disconnectFromHome, fill, q, runSuite, runWithStandin, signInIfNeeded, sleep, startServiceStandin, text } from './harness.mjs'

const resultsFile = process.argv[2]
// Screens ask the shell for an overlay; the test asks the same way.
const openOverlay = (s, name) =>
  s.run(`document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('shell').openOverlay(${JSON.stringify(name)}); return true`)
const closeOverlay = (s) => click(s, '.qm-overlay-back')

const QUEUE = 'connectivity-reporter-queue-v1'
const queued = (s) => s.run(`return JSON.parse(localStorage.getItem(${JSON.stringify(QUEUE)}) ?? '[]').map((e) => e.clientEventId)`)
async function waitQueued(s, n) {
  for (let i = 0; i < 100; i++) {
    const ids = await queued(s)
    if (ids.length === n) return ids
    await sleep(200)
  }
  throw new Error(`queue never held ${n}: ${JSON.stringify(await queued(s))}`)
}
let queuedIds = []

let svc
const reports = async () => (await svc.control('GET', '/reports')).reports

async function sendFeedback(s, body) {
  await openOverlay(s, 'feedback')
  await s.waitFor(`return !!${q('[data-testid=feedback-submit]')}`)
  await fill(s, '#qm-fb-text', body)
  await click(s, '[data-testid=feedback-submit]')
  await s.waitFor(`return !!${q('[data-testid=feedback-receipt]')} || !!${q('[data-testid=feedback-error]')}`, 40000)
}

const tests = [
  ['sign in as the demo member', (s) => signInIfNeeded(s)],

  ['the network test shows the loopback verdicts', async (s) => {
    await clickText(s, '.qm-tab', '设置')
    await clickText(s, '[data-testid=tab-settings] button', '网络检测')
    await s.waitFor(`return /可连通$/.test(${q('[data-testid=nettest-summary]')}?.textContent.trim() ?? '')`, 30000)
    const cells = await s.run(`return [...document.querySelectorAll('[data-testid=nettest-row]')].map((r) => [...r.children].map((c) => c.textContent.trim()))`)
    const rows = cells.map((c) => c.join(' '))
    const by = Object.fromEntries(cells.map((c, i) => [c[1], rows[i]]))
    assert.equal(rows.length, 10)
    assert.match(by['Google'], /^✓ Google 正常 403 · 1KB · \d+ms$/)
    assert.match(by['X'], /^✕ X 异常/)
    assert.match(by['GitHub'], /^✓ GitHub 正常 200/)
    assert.match(rows[9], /^✓ 影片可播 正常 206 · 8KB · \d+ms$/)
    assert.equal(await text(s, '[data-testid=nettest-summary]'), '9/10 可连通')
    await closeOverlay(s)
  }],

  ['feedback "连接问题" is stored as one manual report and shows its receipt', async (s) => {
    const before = (await reports()).length
    await sendFeedback(s, '连不上')
    const receipt = await text(s, '[data-testid=feedback-receipt]')
    const all = await reports()
    assert.equal(all.length, before + 1)
    const r = all.at(-1)
    assert.equal(receipt, `回执编号 #${r.id}`)
    assert.equal(r.report.trigger, 'manual')
    assert.equal(r.report.systemInfo.platform, 'linux')
    assert.deepEqual(r.report.systemInfo.feedbackTags, ['cannot_connect'])
    assert.equal(r.report.systemInfo.userFeedbackText, '[连接问题] 连不上')
    assert.equal(r.report.systemInfo.vpnStatus, 'user_manual_report_disconnected')
    const sources = r.report.logs.map((l) => l.source)
    assert.deepEqual(sources, ['singbox', 'app', 'bridge'].filter((x) => sources.includes(x)))
    const app = r.report.logs.find((l) => l.source === 'app').content
    assert.match(app, /^\[ConnMode\] preferred=\w+ effective=none /)
    assert.match(app, /\[QiraFeedback\] qira_morvik feedback type=connection device=ha:[0-9a-f]{40} /)
    assert.match(app, /\[ManualReport\] user_manual_report tags=cannot_connect/)
    const core = r.report.logs.find((l) => l.source === 'singbox')
    if (core) assert.doesNotMatch(core.content, /\bDEBUG\b/)
    console.log(`# the view sends the report ${r.gzip ? 'gzip-compressed' : 'as JSON text'}`)
    await click(s, '[data-testid=feedback-done] button')
    await s.waitFor(`return !${q('[data-testid=feedback-done]')}`)
  }],

  ['the logs overlay sends its report with the page text', async (s) => {
    const before = (await reports()).length
    await openOverlay(s, 'logs')
    await s.waitFor(`return !!${q('.qm-logs-actions')}`)
    await clickText(s, '.qm-logs-actions button', '上报后台')
    await s.waitFor(`return !!${q('[data-testid=overlay-logs] ~ .banner-note')}`, 40000)
    await s.waitFor(`return [...document.querySelectorAll('[data-testid=overlay-logs] ~ .banner-note')].some((e) => /^日志上报成功（回执编号 #lr_[^）]+）$/.test(e.textContent.trim()))`, 40000)
    const r = (await reports()).at(-1)
    assert.equal((await reports()).length, before + 1)
    assert.equal(r.report.systemInfo.userFeedbackText, '[日志页] 用户从日志页手动上报')
    await closeOverlay(s)
  }],

  ['an answer without a stored report and a service that cannot be reached show their texts', async (s) => {
    await svc.control('PUT', '/faults', { calls: { 'POST /api/client/logs/report': [{ rawBody: '{"code":0,"msg":"ok","data":{"id":"lr_x","stored":0}}' }, { status: 500 }] } })
    await sendFeedback(s, 'a')
    assert.equal(await text(s, '[data-testid=feedback-error]'), '后台没有确认日志已成功保存')
    await click(s, '[data-testid=feedback-submit]')
    await s.waitFor(`return ${q('[data-testid=feedback-error]')}?.textContent.trim() === '服务器暂时无法回应，请稍后再试'`, 40000)
    await svc.control('DELETE', '/faults')
    await closeOverlay(s)
  }],

  ['a connect sends connect_success with the node id and an automatic report 8 s later', async (s) => {
    const before = (await reports()).length
    await connectFromHome(s, 60000)
    const connectedAt = Date.now()
    let events = []
    for (let i = 0; i < 50 && !events.some((e) => e.eventType === 'connect_success'); i++) {
      await sleep(200)
      events = (await svc.control('GET', '/connectivity')).events
    }
    const ok = events.find((e) => e.eventType === 'connect_success')
    assert.ok(ok, 'connect_success arrived')
    assert.equal(ok.platform, 'linux')
    assert.equal(ok.protocol, 'sk6')
    assert.ok([101, 102, 103, 104].includes(ok.nodeId), `node id ${ok.nodeId}`)
    let auto
    for (let i = 0; i < 100 && !auto; i++) {
      await sleep(200)
      auto = (await reports()).slice(before).find((r) => r.report.trigger === 'auto')
    }
    assert.ok(auto, 'the automatic report arrived')
    assert.equal(auto.report.systemInfo.vpnStatus, 'connected')
    // The core log goes condensed: the failure and the client's markers kept in place, routine
    // traces as summary lines, debug noise dropped.
    const core = auto.report.logs.find((l) => l.source === 'singbox')?.content ?? ''
    assert.match(core, /\[vpn375-opened-ok\] sess=\d+/)
    assert.match(core, /ERROR\[0003\] \[4242424242 9ms\] inbound\/tun\[tun-in\]: process connection from 172\.19\.0\.1:50001: handshake failed/)
    assert.match(core, /^\[singbox-summary\] /m)
    assert.doesNotMatch(core, /report-e2e debug noise/)
    assert.ok(Date.parse(auto.receivedAt) - connectedAt >= 7000, 'sent about 8 s after the connect')
  }],

  ['with the connectivity call failing, each connect event waits in the stored queue', async (s) => {
    await svc.control('PUT', '/faults', { calls: { 'POST /api/client/report-connectivity': [{ times: 'always', status: 500 }] } })
    await disconnectFromHome(s)
    await connectFromHome(s, 60000)
    await waitQueued(s, 1)
    await disconnectFromHome(s)
    await connectFromHome(s, 60000)
    queuedIds = await waitQueued(s, 2)
    await disconnectFromHome(s)
    await svc.control('DELETE', '/faults')
  }],
]

// A second run of the app on the same profile: the queue is still there, and with the batch
// refused it goes one by one after the next connect's own event.
const afterRestart = [
  ['the queued events survive the restart and a refused batch is delivered one by one', async (s) => {
    await s.waitFor(`return !!${q('[data-testid=tab-home]')}`)
    assert.deepEqual(await queued(s), queuedIds)
    await svc.control('PUT', '/faults', { calls: { 'POST /api/client/report-connectivity': [{ pass: true }, { status: 400 }] } })
    await connectFromHome(s, 60000)
    await waitQueued(s, 0)
    const have = new Set((await svc.control('GET', '/connectivity')).events.map((e) => e.clientEventId))
    for (const id of queuedIds) assert.ok(have.has(id), `queued event ${id} delivered`)
    await disconnectFromHome(s)
  }],
]

runSuite(resultsFile, async () => {
  // Loopback peers for the net-probe: 200, 403, a closed port, and 206 with 8192 bytes.
  const peer = createServer((req, res) => {
    if (req.url === '/forbid') return res.writeHead(403).end('no')
    if (req.url === '/media') return res.writeHead(206, { 'Content-Range': 'bytes 0-8191/100000' }).end(Buffer.alloc(8192))
    res.end('ok')
  })
  await new Promise((r) => peer.listen(0, '127.0.0.1', r))
  const closed = createServer()
  await new Promise((r) => closed.listen(0, '127.0.0.1', r))
  const closedPort = closed.address().port
  await new Promise((r) => closed.close(r))
  const base = `http://127.0.0.1:${peer.address().port}`
  const targets = Object.fromEntries(
    ['google', 'youtube', 'x', 'github', 'reddit', 'googlevideo', 'gvt1', 'iytimg', 'youtubeiapi'].map((k) => [k, { url: `${base}/${k}` }]),
  )
  targets.google = { url: `${base}/forbid` }
  targets.x = { url: `http://127.0.0.1:${closedPort}/` }
  targets.video_playable = { url: `${base}/media`, rangeReq: true }
  const probeConfig = join(process.env.LOCALAPPDATA, 'probe-config.json')
  writeFileSync(probeConfig, JSON.stringify({ netProbeTargets: targets, publicIpServices: [`${base}/ip`] }))
  process.env.QM_PROBE_CONFIG = probeConfig
  svc = await startServiceStandin()
  try {
    // Every connect's core log: a failure, routine traces and debug noise.
    process.env.SBOX_FAULTS = JSON.stringify({
      log: {
        script: [
          {
            afterMs: 100,
            lines: [
              'ERROR[0003] [4242424242 9ms] inbound/tun[tun-in]: process connection from 172.19.0.1:50001: handshake failed: read tcp 192.168.1.10:50002->203.0.113.7:443: read: connection reset by peer',
              '@inbound',
              '@inbound',
              'DEBUG[0003] router: report-e2e debug noise',
            ],
          },
        ],
      },
    })
    await runWithStandin(resultsFile, 'report', tests)
    delete process.env.SBOX_FAULTS
    const [p1, f1] = readFileSync(resultsFile, 'utf8').trim().split(' ').map(Number)
    await runWithStandin(`${resultsFile}.restart`, 'report-restart', afterRestart)
    const [p2, f2] = readFileSync(`${resultsFile}.restart`, 'utf8').trim().split(' ').map(Number)
    writeFileSync(resultsFile, `${p1 + p2} ${f1 + f2}\n`)
  } finally {
    await svc.stop()
    peer.close()
  }
})
