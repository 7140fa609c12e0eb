// End-to-end: the page's fetch('/api/...') goes through the native forwarder of the real window
// to the service stand-in on loopback and back, the net-probe endpoint answers on our origin, and
// a stopped upstream gives the page the 502 envelope. Usage: node forwarder.e2e.mjs
// <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR.
import { createServer } from 'node:net'
import assert from 'node:assert/strict'
import { Reporter, runInApp, runSuite, startServiceStandin } from './harness.mjs'

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const service = await startServiceStandin()
  const listener = createServer((c) => c.destroy())
  await new Promise((r) => listener.listen(0, '127.0.0.1', r))
  const openPort = listener.address().port

  const fetchIn = (s, path, init = {}) => s.run(`
    const r = await fetch(${JSON.stringify(path)}, ${JSON.stringify(init)})
    return { status: r.status, type: r.headers.get('content-type'), text: await r.text() }`)

  const tests = [
    ['sign-in and an authorised call reach the stand-in through /api/', async (s) => {
      const login = await fetchIn(s, '/api/v1/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'demo', password: 'demo1234', deviceId: 'ha:' + 'a'.repeat(40), platform: 'Linux', appVersion: '2.0.153' }),
      })
      assert.equal(login.status, 200, login.text)
      const body = JSON.parse(login.text)
      assert.equal(body.code, 0, login.text)
      assert.ok(body.data.token)
      const sub = await fetchIn(s, '/api/v1/me/subscription', { headers: { Authorization: `Bearer ${body.data.token}` } })
      assert.equal(sub.status, 200, sub.text)
      assert.equal(JSON.parse(sub.text).code, 0)
    }],
    ['an error answer reaches the page with its status and body', async (s) => {
      const r = await fetchIn(s, '/api/v1/me/subscription')
      assert.equal(r.status, 401, r.text)
      assert.notEqual(JSON.parse(r.text).code, 0)
    }],
    ['paths outside /api/ are not forwarded', async (s) => {
      const r = await fetchIn(s, '/apix')
      assert.notEqual(r.status, 200)
      const control = await fetchIn(s, '/control/faults')
      assert.equal(control.status, 404)
    }],
    ['the net-probe endpoint and the point probes answer', async (s) => {
      const r = await fetchIn(s, '/local/net-probe?target=unknown')
      assert.equal(r.status, 403)
      assert.equal(r.text, '{"target":"unknown","code":0,"sizeBytes":0,"latencyMs":0}\n')
      const ms = await s.run(`return await window.go.main.App.MeasureNodeLatency('127.0.0.1', ${openPort})`)
      assert.ok(ms >= 1, String(ms))
      const bad = await s.run(`return await window.go.main.App.MeasureNodeLatency('', 80)`)
      assert.equal(bad, -1)
      const mirror = await s.run(`return await window.go.main.App.FetchDynamicConfigMirror('https://example.invalid/VABCP')`)
      assert.deepEqual(mirror, { error: 'not_allowed' })
      const site = await s.run(`return await window.go.main.App.ProbeWebsite('http://www.example.com/')`)
      assert.deepEqual(site, { ok: false, error: 'not_allowed' })
    }],
    ['a stopped upstream gives the page the 502 envelope', async (s) => {
      await service.stop()
      const r = await fetchIn(s, '/api/v1/auth/login', { method: 'POST', body: '{}' })
      assert.equal(r.status, 502)
      assert.equal(r.type, 'application/json; charset=utf-8')
      assert.equal(r.text, '{"code":1,"data":null,"msg":"桌面代理連線失敗，請稍後再試"}\n')
    }],
  ]
  try {
    await runInApp(reporter, tests)
  } finally {
    await service.stop()
    listener.close()
  }
  reporter.finish()
})
