// A thin W3C WebDriver client on Node's own fetch: the suite needs a handful of endpoints
// (new session, execute async script, delete session), which this covers without a dependency
// tree to install, audit and keep in step with WebKitWebDriver.
import { spawn } from 'node:child_process'
import { createServer } from 'node:net'

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export class Driver {
  constructor(binary = 'WebKitWebDriver') {
    this.binary = binary
    this.proc = null
    this.base = ''
  }

  async start() {
    const port = await freePort()
    this.base = `http://127.0.0.1:${port}`
    this.proc = spawn(this.binary, [`--port=${port}`], { stdio: ['ignore', 'ignore', 'inherit'] })
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${this.base}/status`)
        if (r.ok) return
      } catch {
        // not up yet
      }
      await sleep(100)
    }
    throw new Error('WebKitWebDriver did not start')
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM')
      await new Promise((r) => this.proc.once('exit', r))
    }
  }

  async request(method, path, body) {
    const r = await fetch(`${this.base}${path}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json; charset=utf-8' } : {},
      body: body ? JSON.stringify(body) : undefined,
    })
    const json = await r.json().catch(() => ({}))
    if (!r.ok) {
      const v = json.value || {}
      throw new Error(`WebDriver ${method} ${path}: ${r.status} ${v.error || ''} ${v.message || ''}`)
    }
    return json.value
  }

  // Starts the app under automation; returns a Session.
  async newSession(appBinary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: appBinary, args: ['--automation', ...args] },
        },
      },
    })
    return new Session(this, value.sessionId)
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver
    this.id = id
  }

  // Runs `body` (the text of an async function body) in the page and returns its value. A
  // thrown error comes back as { __error: message, text: String(error) }.
  async run(body, ...args) {
    const script = `
      const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
      (async (...args) => { ${body} })(...args).then(
        (v) => done({ ok: v === undefined ? null : v }),
        (e) => done({ __error: (e && e.message) || String(e), text: String(e) }));`
    const v = await this.driver.request('POST', `/session/${this.id}/execute/async`, {
      script,
      args,
    })
    if (v && Object.prototype.hasOwnProperty.call(v, '__error')) return v
    return v ? v.ok : v
  }

  async url() {
    return this.driver.request('GET', `/session/${this.id}/url`)
  }

  async waitFor(body, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs
    let last
    while (Date.now() < end) {
      try {
        last = await this.run(body)
        if (last === true) return
      } catch (e) {
        last = String(e)
      }
      await sleep(150)
    }
    throw new Error(`condition not met: ${body} (last: ${JSON.stringify(last)})`)
  }

  async close() {
    await this.driver.request('DELETE', `/session/${this.id}`)
  }
}
