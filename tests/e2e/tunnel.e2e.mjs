// End-to-end: from the page, the connect calls up to the profile — InitLibrary, RequirePermission,
// SetProfile — then GetStatus and a rejected RebuildProfile, against the `sbox` stand-in that
// serves the test pipe. Usage: node tunnel.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and
// QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { readBridgeLog as readLog, runSuite, runWithStandin } from './harness.mjs'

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

runSuite(process.argv[2], () => runWithStandin(process.argv[2], 'e2e-tunnel', tests))
