// End-to-end: from the page, the connect calls up to the profile — InitLibrary, RequirePermission,
// SetProfile (a small profile and the UI builder's reviewed one) — then GetStatus and a rejected
// RebuildProfile, against the `sbox` stand-in that serves the test pipe. Usage: node
// tunnel.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes
// "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { readBridgeLog as readLog, runSuite, runWithStandin } from './harness.mjs'

// The reviewed smart-mode profile of the UI's builder, with its rule sets moved into this run's
// cache folder (where the helper allows them), encoded as the builder encodes it.
function builtProfile(ruleSetPath = (file) => file) {
  const here = dirname(fileURLToPath(import.meta.url))
  const profile = JSON.parse(readFileSync(join(here, '../../frontend/src/profile/golden/sk6-smart.json'), 'utf8'))
  const folder = join(process.env.LOCALAPPDATA, 'qmvpn-vpn', 'srs')
  mkdirSync(folder, { recursive: true })
  for (const rs of profile.route.rule_set) {
    const file = join(folder, `${rs.tag}.srs`)
    if (!existsSync(file)) writeFileSync(file, Buffer.from('SRS\x01test rule set'))
    rs.path = ruleSetPath(file)
  }
  return Buffer.from(JSON.stringify(profile), 'utf8').toString('base64')
}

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
  ['A built profile passes the helper check; one reaching outside the cache folder is refused', async (s) => {
    const ok = await s.run(`return await window.go.main.VPNHelper.SetProfile(${JSON.stringify(builtProfile())}) === undefined`)
    assert.equal(ok, true)
    const outside = builtProfile((file) => (file.endsWith('geoip-cn.srs') ? '/etc/passwd' : file))
    const r = await s.run(`await window.go.main.VPNHelper.SetProfile(${JSON.stringify(outside)}); return 'resolved'`)
    assert.match(r.__error, /invalid profile: rule set "geoip-cn" is outside the rule-set cache folder$/)
  }],
  ['RebuildProfile with an empty profile sends nothing and says why', async (s) => {
    const r = await s.run(`await window.go.main.VPNHelper.RebuildProfile(''); return 'resolved'`)
    assert.equal(r.__error, 'rebuild profile failed: empty profile')
    assert.ok(readLog().includes('[vpn554-rebuild-fail] reason=marshal-failed elapsedMs=0 timeoutS=45'))
  }],
]

runSuite(process.argv[2], () => runWithStandin(process.argv[2], 'e2e-tunnel', tests))
