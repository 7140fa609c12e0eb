// End-to-end: connection health in the real window against both stand-ins. The public address
// comes from a loopback echo the test sets, the reachability targets are a Caddy server on
// loopback the test stops and starts, and the machine's wake is a PrepareForSleep(false) from the
// login-manager stand-in on a private bus. Covered: the exit confirmed and not confirmed, one
// automatic switch after a blocked verdict, recovery after a wake with stalled samples, and free
// traffic used up while connected (torn down when not paid, kept when paid).
// Usage: node health.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR.
// Writes "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { click, clickText, connectFromHome, disconnectFromHome, fill, q, runSuite, runWithStandin, signInIfNeeded, sleep, startServiceStandin, text, waitText } from './harness.mjs'
import { freeTcpUdpPort, reachTargets, startBus, startJsonLines } from './peers.mjs'

const resultsFile = process.argv[2]
const here = dirname(fileURLToPath(import.meta.url))
const standinLog = join(process.env.LOCALAPPDATA, 'sbox-standin.log')
const lines = (f) => (existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [])
const requests = (method) => lines(standinLog).filter((l) => l.includes(`method=${method} `)).length

const BEFORE_IP = '198.51.100.5'
const VERIFIED = '已为您保护连接 · 点按主按钮可断开'
const UNVERIFIED = '已连接，但暂时无法确认保护状态 · 持续重试中，若长时间未恢复可切换节点'
const SWITCHED = '部分国际网站暂时打不开，已自动为你换过一次节点；若仍打不开，可手动再切其他节点'

// ---- the public-address echo ----
let echoIp = BEFORE_IP
const echo = createServer((_, res) => res.end(echoIp))

// ---- a system bus of this run with the login-manager stand-in ----
async function startSystemBus(dir) {
  const bus = await startBus(dir, { socket: 'system-bus', envVar: 'DBUS_SYSTEM_BUS_ADDRESS' })
  const logind = await startJsonLines(join(here, '..', '..', 'tools', 'logind-standin', 'logind_standin.py'), { timeoutMs: 10000 })
  return {
    async wake() {
      logind.send('wake')
      await logind.next('sent')
    },
    async stop() {
      await logind.stop()
      await bus.stop()
    },
  }
}

// ---- page helpers ----
async function pickNode(s, id) {
  await clickText(s, '.qm-tab', '服务器')
  await s.waitFor(`return !!${q(`[data-testid=server-row][data-node="${id}"]`)}`, 20000)
  await click(s, `[data-testid=server-row][data-node="${id}"]`)
}
async function connectOn(s, id) {
  await pickNode(s, id)
  await connectFromHome(s)
}
async function disconnect(s) {
  await clickText(s, '.qm-tab', '首页')
  await disconnectFromHome(s)
}
// The logs overlay shows the app log as it was when opened: reopened until the line is there.
async function appLogHas(s, part, ms = 20000) {
  const end = Date.now() + ms
  for (;;) {
    await clickText(s, '.qm-tab', '设置')
    await clickText(s, '.qm-grid-btn', '日志')
    await s.waitFor(`return !!${q('[data-testid=logs-text]')}`, 10000)
    await sleep(500)
    const found = await s.run(`return (${q('[data-testid=logs-text]')}?.textContent ?? '').includes(${JSON.stringify(part)})`)
    await click(s, '.qm-overlay-back').catch(() => {})
    if (found) return
    if (Date.now() > end) throw new Error(`the app log has no line with ${part}`)
    await sleep(2000)
  }
}

let svc
let reach

const mainTests = [
  ['the echo moving to the node\'s exit confirms the protection', async (s) => {
    await signInIfNeeded(s)
    echoIp = BEFORE_IP
    await connectOn(s, 102)
    echoIp = '203.0.113.12'
    await waitText(s, '[data-testid=home-subtitle]', VERIFIED, 20000)
    await disconnect(s)
  }],
  ['an address that never moves ends unverified after 40 reads, the tunnel up and a report stored', async (s) => {
    echoIp = BEFORE_IP
    const closes = requests('sbox.close')
    await connectOn(s, 102)
    assert.equal(await text(s, '[data-testid=home-subtitle]'), '正在确认保护状态…')
    await waitText(s, '[data-testid=home-subtitle]', UNVERIFIED, 60000)
    assert.equal(await text(s, '[data-testid=status-badge]'), '安全连接中')
    assert.equal(requests('sbox.close'), closes)
    // The report goes out through the reporter's queue, a moment after the subtitle changed.
    let reported = false
    for (let i = 0; i < 40 && !reported; i++) {
      reported = JSON.stringify((await svc.control('GET', '/reports')).reports).includes('connected_unverified:desktop')
      if (!reported) await sleep(250)
    }
    await disconnect(s)
    assert.ok(reported, 'the unverified report reached the service')
  }],
  ['targets that stop answering lead to one automatic switch after the 30 s confirm', async (s) => {
    echoIp = BEFORE_IP
    await reach.stop()
    try {
      const opens = requests('sbox.open')
      await connectOn(s, 102)
      await sleep(20000)
      assert.equal(requests('sbox.open'), opens + 1, 'no switch before the confirm')
      await clickText(s, '.qm-tab', '首页')
      await waitText(s, '[data-testid=home-subtitle]', SWITCHED, 60000)
      await appLogHas(s, 'autoswitch reason=round-robin from=102 to=103 idx=2/7 landed=yes')
      // Blocked there too: within 5 minutes no second switch.
      await sleep(35000)
      assert.equal(requests('sbox.open'), opens + 2)
      await appLogHas(s, 'reason=cooldown from=103')
    } finally {
      await reach.start()
    }
    await disconnect(s)
  }],
]

const resumeTests = [
  ['a wake with samples stalled past 30 s and the targets down rebuilds after 2 s; verified once both are back', async (s) => {
    await signInIfNeeded(s)
    echoIp = BEFORE_IP
    await connectOn(s, 102)
    echoIp = '203.0.113.12'
    await waitText(s, '[data-testid=home-subtitle]', VERIFIED, 20000)
    // The samples stall 3 s after the stream starts; past 30 s the tunnel looks stopped.
    await sleep(36000)
    await reach.stop()
    const rebuilds = requests('sbox.rebuildProfile')
    await logind.wake()
    // Not confirmed any more: unverified, or the targets' verdict shown.
    await s.waitFor(`return ${q('[data-testid=home-subtitle]')}.textContent.trim() !== ${JSON.stringify(VERIFIED)}`, 15000)
    await reach.start()
    for (let i = 0; i < 60 && requests('sbox.rebuildProfile') === rebuilds; i++) await sleep(250)
    assert.equal(requests('sbox.rebuildProfile'), rebuilds + 1, 'the recovery rebuilt the profile')
    try {
      await waitText(s, '[data-testid=home-subtitle]', VERIFIED, 15000)
    } catch {
      // The first look after the rebuild may come before a fresh sample: the next wake confirms.
      await sleep(21000)
      await logind.wake()
      await waitText(s, '[data-testid=home-subtitle]', VERIFIED, 20000)
    }
    assert.equal(await text(s, '[data-testid=status-badge]'), '安全连接中')
    await appLogHas(s, '[resume-recover] 自動恢復結果：rebuild=applied')
  }],
]

async function signInAs(s, user, password) {
  await s.waitFor(`return !!${q('[data-testid=tab-home]')} || !!${q('#login-username')}`)
  if (await s.run(`return !!${q('[data-testid=tab-home]')}`)) {
    await s.run(`location.hash = '#/qira-devices'; return true`)
    await s.waitFor(`return !!${q('[data-testid=sign-out]')}`)
    await click(s, '[data-testid=sign-out]')
    await click(s, '[data-testid=signout-confirm]')
  }
  await s.waitFor(`return !!${q('#login-username')}`)
  await fill(s, '#login-username', user)
  await fill(s, '#login-password', password)
  await click(s, '[data-testid=login-submit]')
  await s.waitFor(`return !!${q('[data-testid=tab-home]')}`)
}

// Each in an app of its own: a recheck round holds the next one off for 5 minutes.
const quotaTests = [
  ['free traffic used up while connected, with a NO_ENTITLEMENT line, tears down to the no-entitlement page when not paid', async (s) => {
    await svc.control('PUT', '/members/free/free-traffic', { grantedMb: 100, usedMb: 0 })
    await svc.control('PUT', '/members/free/paid', { paidVpnAccessEnabled: null })
    await signInAs(s, 'free', 'free1234')
    const closes = requests('sbox.close')
    await connectOn(s, 102)
    await svc.control('PUT', '/members/free/free-traffic', { usedMb: 100 })
    // The stand-in reports "verify failed: NO_ENTITLEMENT" 20 s after the log stream starts.
    await s.waitFor(`return !!${q('[data-testid=conn-error]')}`, 60000)
    assert.equal(await s.run(`return ${q('[data-testid=conn-error]')}.dataset.code`), 'member_no_entitlement')
    assert.equal(requests('sbox.close'), closes + 1)
    await click(s, '.qm-overlay-back').catch(() => {})
  }],
  ['the same while the paid flag is true keeps the tunnel', async (s) => {
    await svc.control('PUT', '/members/free/free-traffic', { grantedMb: 100, usedMb: 0 })
    await svc.control('PUT', '/members/free/paid', { paidVpnAccessEnabled: true })
    await signInAs(s, 'free', 'free1234')
    const closes = requests('sbox.close')
    await connectOn(s, 102)
    await svc.control('PUT', '/members/free/free-traffic', { usedMb: 100 })
    await appLogHas(s, '[qira-quota-teardown-skip] reason=paid-access remainingMb=0', 60000)
    await appLogHas(s, 'result=paid-access')
    await clickText(s, '.qm-tab', '首页')
    assert.equal(await text(s, '[data-testid=status-badge]'), '安全连接中')
    assert.equal(requests('sbox.close'), closes)
    await disconnect(s)
  }],
]

let logind
runSuite(resultsFile, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'qm-health-e2e-'))
  await new Promise((r) => echo.listen(0, '127.0.0.1', r))
  const probeConfig = join(process.env.LOCALAPPDATA, 'probe-config.json')
  writeFileSync(probeConfig, JSON.stringify({ publicIpServices: [`http://127.0.0.1:${echo.address().port}/`] }))
  process.env.QM_PROBE_CONFIG = probeConfig
  reach = reachTargets(dir, await freeTcpUdpPort())
  await reach.start()
  process.env.QM_REACH_TARGETS = reach.file()
  svc = await startServiceStandin()
  const read = (file) => readFileSync(file, 'utf8').trim().split(' ').map(Number)
  try {
    await runWithStandin(resultsFile, 'health', mainTests, { standinLog })
    const [p1, f1] = read(resultsFile)

    writeFileSync(standinLog, '')
    logind = await startSystemBus(dir)
    process.env.SBOX_FAULTS = JSON.stringify({ status: { stallAfterMs: 3000, untilRebuild: true } })
    try {
      await runWithStandin(`${resultsFile}.resume`, 'health-resume', resumeTests, { standinLog })
    } finally {
      delete process.env.SBOX_FAULTS
      await logind.stop()
    }
    const [p2, f2] = read(`${resultsFile}.resume`)

    writeFileSync(standinLog, '')
    process.env.SBOX_FAULTS = JSON.stringify({ log: { script: [{ afterMs: 20000, lines: ['@no-entitlement'] }] } })
    await runWithStandin(`${resultsFile}.quota`, 'health-quota', quotaTests.slice(0, 1), { standinLog })
    const [p3, f3] = read(`${resultsFile}.quota`)
    writeFileSync(standinLog, '')
    await runWithStandin(`${resultsFile}.paid`, 'health-paid', quotaTests.slice(1), { standinLog })
    delete process.env.SBOX_FAULTS
    const [p4, f4] = read(`${resultsFile}.paid`)
    writeFileSync(resultsFile, `${p1 + p2 + p3 + p4} ${f1 + f2 + f3 + f4}\n`)
  } finally {
    await svc.stop()
    await reach.stop()
    echo.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
