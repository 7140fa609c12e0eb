// End-to-end suite of the application shell: the real app under Xvfb, driven through
// WebKitWebDriver. Usage: node shell.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and
// QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import { spawn, execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { readFileSync, readdirSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { Driver } from './webdriver.mjs'
import { Reporter, app, pageReady, runSuite, sleep } from './harness.mjs'

const resultsFile = process.argv[2]
const reporter = new Reporter(resultsFile)
const bridgeLog = join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'logs', 'windows-bridge.log')

const tests = []
const test = (name, fn) => tests.push({ name, fn })

// The service API upstream of the /api/ forwarder: answers with what it received.
const upstream = createServer((req, res) => {
  const chunks = []
  req.on('data', (c) => chunks.push(c))
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    res.end(`upstream ${req.method} ${req.url} ${Buffer.concat(chunks).toString()}`)
  })
})
await new Promise((r) => upstream.listen(0, '127.0.0.1', r))
upstream.unref()
process.env.UPSTREAM_URL = `http://127.0.0.1:${upstream.address().port}/`


// ---- one app session for most checks ----
test('page loads from qira://app/ with the bridge', async (s) => {
  const r = await s.run(`return { href: location.href, origin: location.origin, title: document.title,
    objects: Object.keys(window.go.main).sort(), runtime: Object.keys(window.runtime).sort() }`)
  assert.ok(r.href.startsWith('qira://app/'), r.href)
  assert.equal(r.title, 'Qira Morvik VPN')
  assert.deepEqual(r.objects, ['App', 'VPNHelper'])
  for (const fn of ['EventsOn', 'EventsEmit', 'BrowserOpenURL', 'ClipboardSetText'])
    assert.ok(r.runtime.includes(fn), fn)
})

test('a bound call answers (the start-up hook wrote its bridge-log line)', async (s) => {
  const r = await s.run(`const v = await window.go.main.VPNHelper.Emit('e2e-noop', ['x']);
    const log = await window.go.main.VPNHelper.ReadBridgeLogFile();
    return { type: typeof v, log }`)
  assert.equal(r.type, 'undefined')
  assert.match(r.log, /\[vpn555-startup-(elevated|user)\]/)
})

test('a rejected call carries the exact error text', async (s) => {
  const cases = [
    [`window.go.main.VPNHelper.FlushAppLogTail(42)`,
      'VPNHelper.FlushAppLogTail: argument 1: expected string, got integer'],
    [`window.go.main.VPNHelper.LogExplicitStop('x')`,
      'VPNHelper.LogExplicitStop: expected 2 arguments, got 1'],
    [`window.go.main.VPNHelper.LogExplicitStop('x', 1.5)`,
      'VPNHelper.LogExplicitStop: argument 2: expected integer, got number'],
  ]
  for (const [call, text] of cases) {
    const r = await s.run(`await ${call}; return 'resolved'`)
    assert.equal(r.__error, text, call)
    assert.equal(r.text, text, call)
  }
})

test('an event emitted natively reaches an EventsOn listener, in order, until unsubscribed', async (s) => {
  const r = await s.run(`
    const got = [];
    const off = window.runtime.EventsOn('e2e-event', (...a) => got.push(a));
    await window.go.main.VPNHelper.Emit('e2e-event', ['a', 'b']);
    await window.go.main.VPNHelper.Emit('e2e-event', ['c']);
    for (let i = 0; i < 50 && got.length < 2; i++) await new Promise(r => setTimeout(r, 20));
    off();
    await window.go.main.VPNHelper.Emit('e2e-event', ['late']);
    await new Promise(r => setTimeout(r, 200));
    return got;`)
  assert.deepEqual(r, [[['a', 'b']], [['c']]])
})

test('events reach the page in emission order', async (s) => {
  const r = await s.run(`
    const got = [];
    const off = window.runtime.EventsOn('e2e-order', (a) => got.push(Number(a[0])));
    await Promise.all(Array.from({ length: 8 }, async (_, w) => {
      for (let i = 0; i < 25; i++) await window.go.main.VPNHelper.Emit('e2e-order', [String(w * 25 + i)]);
    }));
    for (let i = 0; i < 100 && got.length < 200; i++) await new Promise(r => setTimeout(r, 20));
    off();
    return got;`)
  assert.equal(r.length, 200)
  // Each caller's events arrive in the order it emitted them.
  for (let w = 0; w < 8; w++) {
    const mine = r.filter((n) => Math.floor(n / 25) === w)
    assert.deepEqual(mine, Array.from({ length: 25 }, (_, i) => w * 25 + i))
  }
})

test('EventsEmit stays inside the page', async (s) => {
  const r = await s.run(`const got = [];
    window.runtime.EventsOn('ui-only', (...a) => got.push(a));
    window.runtime.EventsEmit('ui-only', 1, 'two');
    return got;`)
  assert.deepEqual(r, [[1, 'two']])
})

test('fetch of /api/ and /local/net-probe reaches the scheme chain (no HTML fallback)', async (s) => {
  const r = await s.run(`
    const out = {};
    for (const p of ['/api/v1/ping?x=1', '/local/net-probe']) {
      const res = await fetch(p);
      out[p] = [res.status, res.headers.get('content-type'), await res.text()];
    }
    const post = await fetch('/api/v1/echo', { method: 'POST', body: new Blob(['blob body']) });
    out.post = [post.status, await post.text()];
    return out;`)
  assert.deepEqual(r['/api/v1/ping?x=1'], [200, 'text/plain', 'upstream GET /api/v1/ping?x=1 '])
  assert.deepEqual(r['/local/net-probe'], [403, 'application/json; charset=utf-8',
    '{"target":"","code":0,"sizeBytes":0,"latencyMs":0}\n'])
  // The Blob body reached the forwarder as bytes, without crashing the view.
  assert.deepEqual(r.post, [200, 'upstream POST /api/v1/echo blob body'])
})

test('Blob, File and FormData bodies reach the scheme chain by every way of sending', async (s) => {
  // Each would crash the web process if a Blob reached the native body call; every body reaches
  // the upstream through the forwarder, which echoes it.
  const r = await s.run(`
    const out = {};
    const file = new File(['file body'], 'a.txt', { type: 'text/plain' });
    const form = new FormData();
    form.append('f', file);
    form.append('k', 'v');
    const sent = async (res) => res.status + ' ' + (await res.text());
    const formText = await (await fetch('/api/v1/echo', { method: 'POST', body: form })).text();
    out.form = formText.includes('file body') && formText.includes('name="k"');
    const req = new Request('/api/v1/echo', { method: 'POST', body: new Blob(['req body']) });
    out.request = await sent(await fetch(req, { headers: { 'X-E2e': '1' } }));
    out.requestOnly = await sent(await fetch(new Request('/api/v1/echo', { method: 'POST', body: file })));
    out.xhr = await new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('POST', '/api/v1/echo');
      x.onload = () => resolve(x.status + ' ' + x.responseText);
      x.onerror = () => resolve('error');
      x.send(new Blob(['xhr body']));
    });
    out.xhrForm = await new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('POST', '/api/v1/echo');
      x.onload = () => resolve(x.status);
      x.onerror = () => resolve('error');
      x.send(form);
    });
    out.beacon = navigator.sendBeacon('/api/v1/echo', new Blob(['beacon']));
    await new Promise((r) => setTimeout(r, 300));
    out.alive = (await fetch('/')).status;
    return out;`)
  assert.deepEqual(r, {
    form: true,
    request: '200 upstream POST /api/v1/echo req body',
    requestOnly: '200 upstream POST /api/v1/echo file body',
    xhr: '200 upstream POST /api/v1/echo xhr body',
    xhrForm: 200,
    beacon: true,
    alive: 200,
  })
})

test('malformed bridge messages are answered, not fatal', async (s) => {
  const r = await s.run(`
    const h = window.webkit.messageHandlers.qmBridge;
    const ask = async (m) => JSON.parse(await h.postMessage(m));
    return [await ask(JSON.stringify({ t: 'open', url: 5 })),
            await ask(JSON.stringify({ t: 'clip', text: { a: 1 } })),
            await ask(JSON.stringify({ t: 'call', o: 1, m: 'GetStatus' })),
            await ask('[1,2]'),
            await ask(JSON.stringify({ t: 'clip', text: 'half \\ud83d' })).then((x) => x.ok)];`)
  assert.deepEqual(r, [{ ok: false, e: 'malformed bridge message' }, { ok: false, e: 'malformed bridge message' },
    { ok: false, e: 'malformed bridge call' }, { ok: false, e: 'malformed bridge message' }, true])
  // The app still answers bound calls.
  assert.equal(await s.run(`return typeof (await window.go.main.VPNHelper.Emit('e2e-noop', ['x']))`), 'undefined')
})

test('every qira://app/ answer carries the CSP and nosniff', async (s) => {
  const r = await s.run(`
    const out = {};
    for (const p of ['/', '/api/v1/ping', '/local/net-probe', '/assets/missing.js', document.querySelector('script[type=module]').src]) {
      const res = await fetch(p);
      out[p.replace(location.origin, '')] = [res.headers.get('content-security-policy') !== null,
        res.headers.get('x-content-type-options')];
    }
    return out;`)
  for (const [path, [csp, nosniff]] of Object.entries(r)) {
    assert.ok(csp, path)
    assert.equal(nosniff, 'nosniff', path)
  }
})

test('documents at /api/ and /local/ and frames inside our pages are refused', async (s) => {
  await s.run(`location.href = '/api/v1/ping'; return true`)
  await sleep(800)
  assert.ok(!(await s.run(`return location.pathname`)).startsWith('/api'))
  await s.run(`location.href = 'qira://app/local/net-probe'; return true`)
  await sleep(800)
  assert.ok(!(await s.run(`return location.pathname`)).startsWith('/local'))
  const framed = await s.run(`
    const f = document.createElement('iframe');
    f.src = '/';
    document.body.appendChild(f);
    await new Promise((r) => setTimeout(r, 1000));
    let seen;
    try { seen = f.contentWindow.location.href; } catch (e) { seen = 'blocked'; }
    const goInFrame = (() => { try { return !!f.contentWindow.go; } catch (e) { return false; } })();
    f.remove();
    return { seen, goInFrame };`)
  assert.equal(framed.goInFrame, false)
  assert.notEqual(framed.seen, 'qira://app/', JSON.stringify(framed))
})

test('assets: module type, header map, SPA fallback, 404 for a missing asset, CSP', async (s) => {
  const r = await s.run(`
    const script = document.querySelector('script[type=module]');
    const js = await fetch(script.src);
    const spa = await fetch('/qira-store/deep');
    const miss = await fetch('/assets/missing.js');
    const index = await fetch('/');
    return { js: js.headers.get('content-type'), jsLen: js.headers.get('content-length'),
      jsBytes: (await js.arrayBuffer()).byteLength, spa: [spa.status, spa.headers.get('content-type')],
      miss: miss.status, csp: index.headers.get('content-security-policy') };`)
  assert.equal(r.js, 'text/javascript; charset=utf-8')
  assert.equal(Number(r.jsLen), r.jsBytes)
  assert.deepEqual(r.spa, [200, 'text/html; charset=utf-8'])
  assert.equal(r.miss, 404)
  assert.match(r.csp, /^default-src 'self'/)
})

test('the view refuses foreign navigation', async (s) => {
  await s.run(`location.href = 'http://127.0.0.1:9/elsewhere'; return true`)
  await sleep(800)
  const href = await s.run(`return location.href`)
  assert.ok(href.startsWith('qira://app/'), href)
})

test('BrowserOpenURL refuses non-https addresses', async (s) => {
  // The runtime swallows the answer; ask the handler directly to see it.
  const r = await s.run(`
    const h = window.webkit.messageHandlers.qmBridge;
    return [JSON.parse(await h.postMessage(JSON.stringify({ t: 'open', url: 'file:///etc/passwd' }))),
            JSON.parse(await h.postMessage(JSON.stringify({ t: 'open', url: 'javascript:alert(1)' })))];`)
  assert.deepEqual(r, [{ ok: false, e: 'address refused' }, { ok: false, e: 'address refused' }])
})

test('a second launch hands over to the running window and exits', async () => {
  const before = existsSync(bridgeLog) ? readFileSync(bridgeLog, 'utf8') : ''
  const code = await new Promise((resolve) => {
    const p = spawn(app, ['--flag-a', 'b'], { stdio: 'ignore' })
    const t = setTimeout(() => p.kill('SIGKILL'), 20000)
    p.on('exit', (c) => { clearTimeout(t); resolve(c) })
  })
  assert.equal(code, 0)
  const added = readFileSync(bridgeLog, 'utf8').slice(before.length)
  assert.match(added, /\[vpn555-second-instance\] blocked second launch argc=2 focus=requested/)
})

// Whether some file below `dir` holds `text` (as UTF-8 or, as WebKit stores values, UTF-16).
function filesHold(dir, text) {
  if (!existsSync(dir)) return false
  const wanted = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')]
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue
    let bytes
    try { bytes = readFileSync(join(entry.parentPath ?? entry.path, entry.name)) } catch { continue }
    if (wanted.some((w) => bytes.includes(w))) return true
  }
  return false
}

test('local storage is written', async (s) => {
  const value = await s.run(`localStorage.setItem('qiramorvik_e2e', 'kept-' + 42);
    return localStorage.getItem('qiramorvik_e2e')`)
  assert.equal(value, 'kept-42')
  // The storage process writes it out on its own schedule: wait until it is on disk.
  const dataDir = join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'webview')
  let written = false
  for (let i = 0; i < 150 && !written; i++) {
    written = filesHold(dataDir, 'kept-42')
    if (!written) await sleep(100)
  }
  assert.ok(written, 'the value never reached ' + dataDir)
})

// ---- a second app run ----
const coreLog = join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'logs', 'singbox.log')
const afterRestart = []
afterRestart.push({
  name: 'local storage persists across a restart',
  fn: async (s) => {
    assert.equal(await s.run(`return localStorage.getItem('qiramorvik_e2e')`), 'kept-42')
  },
})
afterRestart.push({
  name: 'closing the window writes one app-exit line with reason=close',
  fn: async (s) => {
    const before = existsSync(coreLog) ? readFileSync(coreLog, 'utf8') : ''
    await s.driver.request('DELETE', `/session/${s.id}/window`).catch(() => {})
    let added = ''
    for (let i = 0; i < 100 && !added.includes('app-exit'); i++) {
      await sleep(100)
      added = existsSync(coreLog) ? readFileSync(coreLog, 'utf8').slice(before.length) : ''
    }
    const lines = added.split('\n').filter((l) => l.includes('[LOGSESS] app-exit'))
    assert.equal(lines.length, 1, added)
    assert.match(lines[0],
      /\[LOGSESS\] app-exit reason=close tunnel=down teardown=skipped teardownMs=0 timeoutMs=15000 err=none$/)
  },
})

test('without a display the app fails fast with a clear message', async () => {
  const env = { ...process.env }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  const r = await new Promise((resolve) => {
    const p = spawn(app, [], { env, stdio: ['ignore', 'ignore', 'pipe'] })
    let err = ''
    p.stderr.on('data', (d) => (err += d))
    const t = setTimeout(() => p.kill('SIGKILL'), 20000)
    p.on('exit', (code) => { clearTimeout(t); resolve({ code, err }) })
  })
  assert.notEqual(r.code, 0)
  assert.match(r.err, /cannot open a display/)
})

// ---- --dev-url: a development server's page in the same window, with the same bridge ----
async function devUrlRound(driver, report) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    res.end('<!doctype html><title>dev page</title><p>dev</p>')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const url = `http://127.0.0.1:${server.address().port}/`
  const name = '--dev-url shows the development page with the same bridge'
  let s
  try {
    s = await driver.newSession(app, ['--dev-url', url])
    await s.waitFor(`return document.title === 'dev page' && !!window.go`)
    const r = await s.run(`const got = [];
      window.runtime.EventsOn('dev-event', (a) => got.push(a));
      await window.go.main.VPNHelper.Emit('dev-event', ['x']);
      for (let i = 0; i < 50 && !got.length; i++) await new Promise(r => setTimeout(r, 20));
      return { href: location.href, got }`)
    assert.deepEqual(r, { href: url, got: [['x']] })
    report(name)
  } catch (e) {
    report(name, e)
  } finally {
    if (s) await s.close().catch(() => {})
    server.close()
    await sleep(500)
  }
}

// ---- without automation: no listening TCP port ----
async function noListeningPort() {
  const p = spawn(app, [], { stdio: 'ignore', env: { ...process.env, QM_INSTANCE_SUFFIX: `${process.env.QM_INSTANCE_SUFFIX}-ports` } })
  try {
    await sleep(4000)
    assert.equal(p.exitCode, null, 'the app is running')
    const pids = new Set([String(p.pid)])
    const kids = execFileSync('ps', ['-e', '-o', 'pid=,ppid=']).toString().trim().split('\n')
    let grew = true
    while (grew) {
      grew = false
      for (const line of kids) {
        const [pid, ppid] = line.trim().split(/\s+/)
        if (pids.has(ppid) && !pids.has(pid)) { pids.add(pid); grew = true }
      }
    }
    assert.ok(pids.size >= 3, `app, web and network processes: ${[...pids]}`)
    const ss = execFileSync('ss', ['-ltnpH']).toString()
    const ours = ss.split('\n').filter((l) => [...pids].some((pid) => l.includes(`pid=${pid},`)))
    assert.deepEqual(ours, [])
  } finally {
    p.kill('SIGTERM')
    await new Promise((r) => (p.exitCode !== null ? r() : p.once('exit', r)))
  }
}

async function main() {
  const { report } = reporter
  const driver = new Driver()
  try {
    await driver.start()
    for (const [round, list] of [[1, tests], [2, afterRestart]]) {
      let s
      try {
        s = await driver.newSession(app)
        await s.waitFor(pageReady)
      } catch (e) {
        for (const t of list) report(`${t.name} (run ${round})`, e)
        if (s) await s.close().catch(() => {})
        continue
      }
      for (const t of list) {
        try {
          await t.fn(s)
          report(t.name)
        } catch (e) {
          report(t.name, e)
        }
      }
      await s.close().catch((e) => console.log(`# closing the session: ${e}`))
      await sleep(500)
    }
    await devUrlRound(driver, report)
  } catch (e) {
    report('WebDriver session', e)
  } finally {
    await driver.stop()
  }
  try {
    await noListeningPort()
    report('no TCP port is listening while the app runs')
  } catch (e) {
    report('no TCP port is listening while the app runs', e)
  }
  reporter.finish()
}

runSuite(resultsFile, main)
