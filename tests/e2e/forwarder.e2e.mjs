// End-to-end: the page's fetch('/api/...') goes through the native forwarder of the real window
// to an upstream on loopback and back (status, headers and body), the net-probe endpoint and the
// point probes answer, and a stopped upstream gives the page the 502 envelope. Usage: node
// forwarder.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR.
import { createServer as createHttpServer } from 'node:http'
import { createServer } from 'node:net'
import assert from 'node:assert/strict'
import { Reporter, runInApp, runSuite } from './harness.mjs'

// The upstream: echoes what it received as JSON; /api/missing answers 404 with padded text.
function startUpstream() {
  const server = createHttpServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      if (req.url === '/api/missing') {
        res.writeHead(404, { 'Content-Type': 'application/json' })
        res.end('  {"code":404,"msg":"missing"}\n ')
        return
      }
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-Upstream': 'yes', 'Set-Cookie': 'sid=1; Path=/' })
      res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() }))
    })
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const upstream = await startUpstream()
  process.env.UPSTREAM_URL = `http://127.0.0.1:${upstream.address().port}/`
  const listener = createServer((c) => c.destroy())
  await new Promise((r) => listener.listen(0, '127.0.0.1', r))
  const openPort = listener.address().port

  const fetchIn = (s, path, init = {}) => s.run(`
    const r = await fetch(${JSON.stringify(path)}, ${JSON.stringify(init)})
    return { status: r.status, type: r.headers.get('content-type'), upstream: r.headers.get('x-upstream'), text: await r.text() }`)

  const tests = [
    ['a POST from the page reaches the upstream rewritten, and its answer comes back', async (s) => {
      const r = await fetchIn(s, '/api/v1/auth/login?x=1', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Brand': 'other', Authorization: 'Bearer t' },
        body: '{"username":"demo"}',
      })
      assert.equal(r.status, 200, r.text)
      // Only the headers that describe the body reach the page.
      assert.equal(r.type, 'application/json')
      assert.equal(r.upstream, null)
      const got = JSON.parse(r.text)
      assert.equal(got.method, 'POST')
      assert.equal(got.url, '/api/v1/auth/login?x=1')
      assert.equal(got.body, '{"username":"demo"}')
      assert.equal(got.headers['x-brand'], 'qira_morvik')
      assert.equal(got.headers['x-desktop-proxy'], 'gantry-vpn')
      assert.equal(got.headers['authorization'], 'Bearer t')
      assert.equal(got.headers['content-type'], 'application/json')
      assert.equal(got.headers['x-forwarded-for'], '192.0.2.1')
      assert.equal(got.headers['origin'], undefined)
      assert.equal(got.headers['referer'], undefined)
      assert.ok(got.headers['user-agent'], 'the view\'s user agent is kept')
      assert.ok(!/gzip|br|deflate/.test(got.headers['accept-encoding'] ?? ''), got.headers['accept-encoding'])
    }],
    ['an error answer reaches the page with its status and body byte for byte', async (s) => {
      const r = await fetchIn(s, '/api/missing')
      assert.equal(r.status, 404)
      assert.equal(r.text, '  {"code":404,"msg":"missing"}\n ')
    }],
    ['paths outside /api/ are not forwarded', async (s) => {
      for (const p of ['/apix', '/API/x']) {
        const r = await fetchIn(s, p)
        assert.notEqual(r.upstream, 'yes', p)
      }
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
      upstream.closeAllConnections()
      await new Promise((r) => upstream.close(r))
      const r = await fetchIn(s, '/api/v1/me/subscription')
      assert.equal(r.status, 502)
      assert.equal(r.type, 'application/json; charset=utf-8')
      assert.equal(r.text, '{"code":1,"data":null,"msg":"桌面代理連線失敗，請稍後再試"}\n')
    }],
  ]
  try {
    await runInApp(reporter, tests)
  } finally {
    upstream.closeAllConnections()
    upstream.close()
    listener.close()
  }
  reporter.finish()
})
