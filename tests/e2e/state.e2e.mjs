// End-to-end: version, client information, device id, the version check against a small upstream
// on loopback, the settings with the auto-start entry, and the rule-set folder, answered by the
// real window. Usage: node state.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and
// QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, existsSync, rmSync, readdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { Reporter, runInApp, runSuite } from './harness.mjs'

// The version-check route of the service, recording each request.
async function startUpstream() {
  const seen = []
  const server = createServer((req, res) => {
    seen.push({ url: req.url, brand: req.headers['x-brand'], auth: req.headers.authorization })
    res.setHeader('Content-Type', 'application/json')
    res.end(JSON.stringify({ code: 0, msg: '', data: { status: 'recommend_update', message: '建议您更新至最新版本以获得更好的体验。', updateUrl: 'https://example.invalid/dl', latestVersion: '2.1.0' } }))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  process.env.UPSTREAM_URL = `http://127.0.0.1:${server.address().port}/`
  return { seen, stop: () => new Promise((resolve) => server.close(resolve)) }
}

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const config = mkdtempSync(join(tmpdir(), 'qm-state-e2e-'))
  process.env.XDG_CONFIG_HOME = config
  const upstream = await startUpstream()
  const App = 'window.go.main.App'

  const tests = [
    ['GetVersion, GetDeviceID and GetClientInfo with its keys in order', async (s) => {
      assert.equal(await s.run(`return await ${App}.GetVersion()`), '2.0.153')
      const id = await s.run(`return await ${App}.GetDeviceID()`)
      assert.match(id, /^[0-9a-f]{16}$/)
      const info = JSON.parse(await s.run(`return JSON.stringify(await ${App}.GetClientInfo())`))
      assert.deepEqual(Object.keys(info), ['version', 'sboxVersion', 'platform', 'deviceId', 'publicIP'])
      assert.equal(info.version, '2.0.153')
      assert.equal(info.sboxVersion, '1.0.0-standin')
      assert.match(info.platform, /^linux\/[a-z0-9]+$/)
      assert.equal(info.deviceId, id)
      assert.equal(typeof info.publicIP, 'string')
    }],
    ['CheckVersion asks the upstream with the linux platform and hands back its verdict', async (s) => {
      const v = JSON.parse(await s.run(`return JSON.stringify(await ${App}.CheckVersion())`))
      assert.deepEqual(Object.keys(v), ['status', 'message', 'updateUrl', 'latestVersion'])
      assert.equal(v.status, 'recommend_update')
      assert.equal(v.latestVersion, '2.1.0')
      const last = upstream.seen.at(-1)
      assert.equal(last.url, '/api/client/version-check?platform=linux&version=2.0.153&brand=qira_morvik')
      assert.equal(last.brand, 'qira_morvik')
      assert.equal(last.auth, undefined)
    }],
    ['settings: defaults, both switches written to the file, the auto-start entry', async (s) => {
      assert.deepEqual(await s.run(`return await ${App}.GetSettings()`), { autoStart: false, minimizeToTray: true, autoConnect: false })
      const file = join(config, 'Qira Morvik', 'settings.json')
      assert.equal(existsSync(file), false)
      await s.run(`return await ${App}.SetMinimizeToTray(false)`)
      assert.equal(await s.run(`return await ${App}.IsMinimizeToTrayEnabled()`), false)
      assert.equal(readFileSync(file, 'utf8'), '{\n  "autoStart": false,\n  "minimizeToTray": false,\n  "autoConnect": false\n}')
      await s.run(`return await ${App}.SetAutoStart(true)`)
      assert.equal(await s.run(`return await ${App}.IsAutoStartEnabled()`), true)
      const entry = readFileSync(join(config, 'autostart', 'qira-morvik-vpn.desktop'), 'utf8')
      assert.match(entry, /\nExec="[^"]*\/qira-morvik-vpn" --minimized\n/)
      await s.run(`return await ${App}.SetAutoStart(false)`)
      assert.equal(existsSync(join(config, 'autostart', 'qira-morvik-vpn.desktop')), false)
      assert.deepEqual(await s.run(`return await ${App}.GetSettings()`), { autoStart: false, minimizeToTray: false, autoConnect: false })
      const err = await s.run(`try { await ${App}.SetAutoStart('yes'); return 'accepted' } catch (e) { return String(e.message || e) }`)
      assert.notEqual(err, 'accepted')
    }],
    ['GetSrsCacheDir prepares the three rule sets under LOCALAPPDATA', async (s) => {
      const dir = await s.run(`return await ${App}.GetSrsCacheDir()`)
      assert.equal(dir, join(process.env.LOCALAPPDATA, 'qmvpn-vpn', 'srs'))
      assert.deepEqual(readdirSync(dir).sort(), ['geoip-cn.srs', 'geosite-cn.srs', 'geosite-geolocation-!cn.srs'])
      rmSync(join(dir, 'geoip-cn.srs'))
      assert.equal(await s.run(`return await ${App}.GetSrsCacheDir()`), dir)
      assert.ok(existsSync(join(dir, 'geoip-cn.srs')))
    }],
  ]

  try {
    await runInApp(reporter, tests)
  } finally {
    await upstream.stop()
    rmSync(config, { recursive: true, force: true })
  }
  reporter.finish()
})
