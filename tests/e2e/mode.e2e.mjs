// End-to-end: switching the routing mode while connected reaches the running tunnel. The real
// window against the service stand-in and the `sbox` stand-in on the test pipe; the stand-in's
// own log shows the "sbox.rebuildProfile" request and the rule sets of the profile it took.
// Usage: node mode.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes
// "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { clickText, connectFromHome, q, runSuite, runWithStandin, signInIfNeeded, startServiceStandin, waitText } from './harness.mjs'

const resultsFile = process.argv[2]
const standinLog = join(process.env.LOCALAPPDATA, 'sbox-standin.log')
const logLines = () => (existsSync(standinLog) ? readFileSync(standinLog, 'utf8').split('\n') : [])


async function switchMode(s, name) {
  await clickText(s, '.qm-tab', '设置')
  await clickText(s, 'button.qm-row', '连接模式')
  await s.waitFor(`return !!${q('[data-testid=overlay-connMode]')}`)
  await clickText(s, '[data-testid=overlay-connMode] .qm-mode', name)
}

const rebuilt = () => logLines().filter((l) => l.includes('profile rebuilt ('))
const rebuildRequests = () => logLines().filter((l) => l.includes('method=sbox.rebuildProfile')).length

const tests = [
  ['connected in global mode, switching to smart hands the smart profile to sbox.rebuildProfile', async (s) => {
    await signInIfNeeded(s)
    await connectFromHome(s)
    const set = logLines().filter((l) => l.includes('profile set ('))
    assert.ok(set.length >= 1 && !set.at(-1).includes('geoip-cn'), `the connect set the global profile: ${set.at(-1)}`)
    await switchMode(s, '智能模式')
    await waitText(s, '.qm-toast', '已切换至智能模式，绕过大多数本地网络。', 30000)
    assert.equal(rebuildRequests(), 1, 'one sbox.rebuildProfile request')
    assert.match(rebuilt().at(-1) ?? '', /rule_sets=.*geoip-cn/, 'the running tunnel took the smart profile')
    await clickText(s, '.qm-tab', '首页')
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 5000)
  }],
]

// The helper refuses every rebuild: the switch ends disconnected with its failure text.
const faultTests = [
  ['a refused sbox.rebuildProfile ends the switch disconnected with "切换失败，连接已断开"', async (s) => {
    const before = rebuildRequests()
    await signInIfNeeded(s)
    await connectFromHome(s)
    // The preferred mode is smart since the first run; switch back to global.
    await switchMode(s, '全局模式')
    await waitText(s, '.qm-toast', '切换失败，连接已断开')
    await clickText(s, '.qm-tab', '首页')
    await waitText(s, '[data-testid=status-badge]', '未连接')
    assert.equal(rebuildRequests(), before + 1, 'the stand-in received sbox.rebuildProfile')
  }],
]

runSuite(resultsFile, async () => {
  const svc = await startServiceStandin()
  const read = (file) => readFileSync(file, 'utf8').trim().split(' ').map(Number)
  try {
    await runWithStandin(resultsFile, 'mode', tests, { standinLog })
    const [p1, f1] = read(resultsFile)
    process.env.SBOX_FAULTS = JSON.stringify({ methods: { 'sbox.rebuildProfile': { fail: 'rebuild refused by the core' } } })
    await runWithStandin(`${resultsFile}.fault`, 'mode-fault', faultTests, { standinLog })
    delete process.env.SBOX_FAULTS
    const [p2, f2] = read(`${resultsFile}.fault`)
    writeFileSync(resultsFile, `${p1 + p2} ${f1 + f2}\n`)
  } finally {
    await svc.stop()
  }
})
