// End-to-end: from the page, InitLibrary then RequirePermission complete the handshake with the
// `sbox` stand-in that serves the test pipe. Usage: node launch.e2e.mjs <results-file>; needs
// DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { readBridgeLog as readLog, runSuite, runWithStandin, sbox } from './harness.mjs'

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

runSuite(process.argv[2], () => runWithStandin(process.argv[2], 'e2e-launch', tests))
