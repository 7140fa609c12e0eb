// End-to-end: from the page, InitLibrary then RequirePermission complete the handshake with the
// `sbox` stand-in that serves the test pipe. Usage: node launch.e2e.mjs <results-file>; needs
// DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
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
process.env.SBOX_PIPE_SCOPE = `e2e-launch-${process.pid}`
const socketName = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`

const listening = () =>
  readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${socketName}`))

const readLog = () => (existsSync(bridgeLog) ? readFileSync(bridgeLog, 'utf8') : '')

const tests = [
  ['RequirePermission before InitLibrary asks for the module first', async (s) => {
    const r = await s.run(`await window.go.main.VPNHelper.RequirePermission(); return 'resolved'`)
    assert.equal(r.__error, '請先初始化 VPN 模組')
  }],
  ['InitLibrary then RequirePermission complete the handshake with the running helper', async (s) => {
    const r = await s.run(`
      const init = await window.go.main.VPNHelper.InitLibrary();
      const perm = await window.go.main.VPNHelper.RequirePermission();
      return { init: init === undefined, perm: perm === undefined }`)
    assert.deepEqual(r, { init: true, perm: true })
    const log = readLog()
    assert.ok(log.includes(`init library sbox_path=${sbox}`), 'init library line')
    assert.ok(log.includes('dial pipe attempt=1/10 desktop-pipe=e2e'), 'dial line')
    assert.ok(log.includes('auth=redacted hex_bytes=64'), 'auth summarised')
    assert.match(log, /rpc ok id=\d+ method=sbox\.initialize/)
    assert.ok(log.includes('connected to existing pipe without elevation'), 'reuse line')
    assert.ok(!log.includes('requesting elevation'), 'no elevation')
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
