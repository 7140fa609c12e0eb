// End-to-end: from the page, the connect calls up to the profile — InitLibrary, RequirePermission,
// SetProfile — then GetStatus and a rejected RebuildProfile, against the `sbox` stand-in that
// serves the test pipe. Usage: node tunnel.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and
// QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import { spawn } from 'node:child_process'
import { readFileSync, writeFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { Driver, freePort } from './webdriver.mjs'

const buildDir = process.env.QM_BUILD_DIR
const app = join(buildDir, 'bin', 'qira-morvik-vpn')
const sbox = join(buildDir, 'bin', 'sbox')
const resultsFile = process.argv[2]
const bridgeLog = join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'logs', 'windows-bridge.log')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const pageReady = `return location.href.startsWith('qira://app/') && document.readyState === 'complete' && !!window.go`

// The stand-in and the app (started by WebKitWebDriver with this environment) meet on the test
// pipe, in a socket scope of this run.
process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
process.env.SBOX_PIPE_SCOPE = `e2e-tunnel-${process.pid}`
const socketName = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`

const listening = () =>
  readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${socketName}`))

const readLog = () => (existsSync(bridgeLog) ? readFileSync(bridgeLog, 'utf8') : '')

const tests = [
  ['GetStatus before any connection: no pipe, no sample', async (s) => {
    const r = await s.run(`return await window.go.main.VPNHelper.GetStatus()`)
    assert.equal(r, '{"generation":0,"pipeAlive":false,"sampleAgeMs":-1}')
  }],
  ['InitLibrary, RequirePermission, SetProfile, then GetStatus sees the pipe', async (s) => {
    const r = await s.run(`
      const profile = btoa(JSON.stringify({ inbounds: [{ type: 'tun', interface_name: 'qmvpn0' }] }));
      await window.go.main.VPNHelper.InitLibrary();
      await window.go.main.VPNHelper.RequirePermission();
      const set = await window.go.main.VPNHelper.SetProfile(profile);
      const status = await window.go.main.VPNHelper.GetStatus();
      return { set: set === undefined, status }`)
    assert.deepEqual(r, { set: true, status: '{"generation":0,"pipeAlive":true,"sampleAgeMs":-1}' })
    const log = readLog()
    assert.match(log, /rpc send id=\d+ method=sbox\.setProfile timeout=20s profile=redacted base64_bytes=\d+/)
    assert.ok(log.includes('SetProfile succeeded'), 'set profile line')
  }],
  ['A profile the helper refuses fails with its text', async (s) => {
    const r = await s.run(`await window.go.main.VPNHelper.SetProfile('not base64!'); return 'resolved'`)
    assert.match(r.__error, /^sbox\.initialize request failed invalid profile/)
  }],
  ['RebuildProfile with an empty profile sends nothing and says why', async (s) => {
    const r = await s.run(`await window.go.main.VPNHelper.RebuildProfile(''); return 'resolved'`)
    assert.equal(r.__error, 'rebuild profile failed: empty profile')
    assert.ok(readLog().includes('[vpn554-rebuild-fail] reason=marshal-failed elapsedMs=0 timeoutS=45'))
  }],
]

async function main() {
  let passed = 0
  let failed = 0
  const report = (name, err) => {
    if (err) {
      failed++
      console.log(`not ok - ${name}\n  ${String((err && err.stack) || err).split('\n').join('\n  ')}`)
    } else {
      passed++
      console.log(`ok - ${name}`)
    }
  }
  process.env.SBOX_CMD_PORT = String(await freePort())
  const helper = spawn(sbox, [], { stdio: 'ignore', env: process.env })
  const driver = new Driver()
  let s
  try {
    for (let i = 0; i < 100 && !listening(); i++) await sleep(100)
    assert.ok(listening(), `the stand-in serves ${socketName}`)
    await driver.start()
    s = await driver.newSession(app)
    await s.waitFor(pageReady)
    for (const [name, fn] of tests) {
      try {
        await fn(s)
        report(name)
      } catch (e) {
        report(name, e)
      }
    }
  } catch (e) {
    for (const [name] of tests) report(name, e)
  } finally {
    if (s) await s.close().catch(() => {})
    await driver.stop()
    helper.kill('SIGTERM')
  }
  console.log(`# ${passed} passed, ${failed} failed`)
  writeFileSync(resultsFile, `${passed} ${failed}\n`)
}

main().catch((e) => {
  console.error(e)
  writeFileSync(resultsFile, '0 1\n')
  process.exit(1)
})
