// Shared pieces of the end-to-end suites: the pass/fail reporter with its results file, and a
// runner for suites that drive the app against the `sbox` stand-in on the test pipe.
import { spawn } from 'node:child_process'
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { Driver, freePort } from './webdriver.mjs'

export const buildDir = process.env.QM_BUILD_DIR
export const app = join(buildDir, 'bin', 'qira-morvik-vpn')
export const sbox = join(buildDir, 'bin', 'sbox')
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
export const pageReady = `return location.href.startsWith('qira://app/') && document.readyState === 'complete' && !!window.go`

// ---- page helpers ----
export const q = (sel) => `document.querySelector(${JSON.stringify(sel)})`
export const click = (s, sel) => s.run(`const e = ${q(sel)}; if (!e) throw new Error('missing ${sel}'); e.click(); return true`)
export const fill = (s, sel, v) =>
  s.run(`const e = ${q(sel)}; e.value = ${JSON.stringify(v)}; e.dispatchEvent(new Event('input', { bubbles: true })); return true`)

// Signs in as the demo member unless the session of an earlier app run (stored in this
// profile) is still there; ends on the home screen.
export async function signInIfNeeded(s) {
  await s.waitFor(`return !!${q('[data-testid=tab-home]')} || !!${q('#login-username')}`)
  if (await s.run(`return !!${q('#login-username')}`)) {
    await fill(s, '#login-username', 'demo')
    await fill(s, '#login-password', 'demo1234')
    await click(s, '[data-testid=login-submit]')
    await s.waitFor(`return !!${q('[data-testid=tab-home]')}`)
  }
}

const bridgeLog = () => join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'logs', 'windows-bridge.log')
export const readBridgeLog = () => (existsSync(bridgeLog()) ? readFileSync(bridgeLog(), 'utf8') : '')

// Counts results, prints TAP-like lines, and writes "<passed> <failed>" for run.sh.
export class Reporter {
  constructor(resultsFile) {
    this.resultsFile = resultsFile
    this.passed = 0
    this.failed = 0
    this.report = this.report.bind(this)
  }

  report(name, err) {
    if (err) {
      this.failed++
      console.log(`not ok - ${name}\n  ${String((err && err.stack) || err).split('\n').join('\n  ')}`)
    } else {
      this.passed++
      console.log(`ok - ${name}`)
    }
  }

  finish() {
    console.log(`# ${this.passed} passed, ${this.failed} failed`)
    writeFileSync(this.resultsFile, `${this.passed} ${this.failed}\n`)
  }
}

// Runs `body` and, when it throws, records the suite as one failure instead of losing the results.
export function runSuite(resultsFile, body) {
  body().catch((e) => {
    console.error(e)
    writeFileSync(resultsFile, '0 1\n')
    process.exit(1)
  })
}

// A suite against the stand-in: the stand-in and the app (started by WebKitWebDriver with this
// environment) meet on the test pipe, in a socket scope of this run. `tests` is a list of
// [name, async (session) => {...}]. `opts.standinLog`: a file that receives the stand-in's
// standard error (its request and profile lines).
export async function runWithStandin(resultsFile, scope, tests, opts = {}) {
  const reporter = new Reporter(resultsFile)
  process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
  process.env.SBOX_PIPE_SCOPE = `${scope}-${process.pid}`
  process.env.SBOX_CMD_PORT = String(await freePort())
  const socketName = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`
  const listening = () =>
    readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${socketName}`))

  const errFd = opts.standinLog ? openSync(opts.standinLog, 'a') : 'ignore'
  const helper = spawn(sbox, [], { stdio: ['ignore', 'ignore', errFd], env: process.env })
  if (typeof errFd === 'number') closeSync(errFd)
  try {
    await runInApp(reporter, tests, async () => {
      for (let i = 0; i < 100 && !listening(); i++) await sleep(100)
      assert.ok(listening(), `the stand-in serves ${socketName}`)
    })
  } finally {
    helper.kill('SIGTERM')
  }
  reporter.finish()
}

// Starts the app through WebKitWebDriver (after `prepare`, which may throw), waits for the page
// and runs each [name, async (session) => {...}] of `tests`, reporting each; a failure before the
// tests run fails them all. `args` are the app's command-line arguments.
export async function runInApp(reporter, tests, prepare = async () => {}, args = []) {
  const driver = new Driver()
  let s
  try {
    await prepare()
    await driver.start()
    s = await driver.newSession(app, args)
    await s.waitFor(pageReady)
    for (const [name, fn] of tests) {
      try {
        await fn(s)
        reporter.report(name)
      } catch (e) {
        reporter.report(name, e)
      }
    }
  } catch (e) {
    for (const [name] of tests) reporter.report(name, e)
  } finally {
    if (s) await s.close().catch(() => {})
    await driver.stop()
  }
}

// Starts the VPN-service stand-in (tools/service) on a free loopback port and points UPSTREAM_URL
// of this process (and so of the app that WebKitWebDriver starts) at it. Returns its `url`,
// `control(method, path, body)` for its control interface (/control/...), and `stop()`.
export async function startServiceStandin(args = []) {
  const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'service', 'service.sh')
  const child = spawn(script, ['--port', '0', '--quiet', ...args], { stdio: ['ignore', 'pipe', 'inherit'], env: process.env })
  const first = await new Promise((resolve) => {
    createInterface({ input: child.stdout }).once('line', resolve)
    child.once('exit', () => resolve(''))
  })
  assert.match(first, /^SERVICE_URL=http:\/\/127\.0\.0\.1:\d+$/, 'the service stand-in starts')
  const url = first.slice('SERVICE_URL='.length)
  process.env.UPSTREAM_URL = url
  const control = async (method, path, body) => {
    const res = await fetch(`${url}/control${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })
    return (await res.json()).data
  }
  const stop = () => new Promise((resolve) => (child.exitCode !== null ? resolve() : (child.once('exit', resolve), child.kill('SIGTERM'))))
  return { url, control, stop }
}

// ---- page helpers (a WebDriver session `s` on the app's page) ----
export const text = (s, sel) => s.run(`const e = ${q(sel)}; return e ? e.textContent.trim() : null`)
export async function waitText(s, sel, want, ms = 20000) {
  const end = Date.now() + ms
  let got
  while (Date.now() < end) {
    got = await text(s, sel)
    if (got === want) return
    await sleep(150)
  }
  throw new Error(`${sel}: expected ${JSON.stringify(want)}, last ${JSON.stringify(got)}`)
}

// Clicks the first element of `sel` whose text contains `label`.
export const clickText = (s, sel, label) =>
  s.run(`const b = [...document.querySelectorAll(${JSON.stringify(sel)})].find((x) => x.textContent.includes(${JSON.stringify(label)})); if (!b) throw new Error('missing ${label}'); b.click(); return true`)

// From the home tab: the connect button (through the authorisation explanation when it shows),
// then "安全连接中" within `ms`.
export async function connectFromHome(s, ms = 40000) {
  await clickText(s, '.qm-tab', '首页')
  await s.waitFor(`const p = ${q('[data-testid=connect-pill]')}?.textContent.trim(); return p === '点击连接' || p === '连接失败'`, 30000)
  await click(s, '[data-testid=connect-button]')
  if (await s.run(`return !!${q('[data-testid=uac-hint]')}`)) await click(s, '[data-testid=uac-continue]')
  await waitText(s, '[data-testid=status-badge]', '安全连接中', ms)
}

// The connect button while connected, then "未连接".
export async function disconnectFromHome(s) {
  await click(s, '[data-testid=connect-button]')
  await waitText(s, '[data-testid=status-badge]', '未连接', 20000)
}

// Records what the app hands to the system browser (`BrowserOpenURL`): a private XDG data and
// configuration folder under `dir` whose mimeapps.list makes a test desktop entry the https (and
// http) handler; the entry appends each address to a file. Call it before the app starts (the
// app inherits this process's environment). `opened()` lists the addresses so far, `waitFor(n)`
// waits until at least n were recorded and returns them, `clear()` forgets them.
export function recordBrowserOpens(dir) {
  const data = join(dir, 'xdg-data')
  const config = join(dir, 'xdg-config')
  const apps = join(data, 'applications')
  mkdirSync(apps, { recursive: true })
  mkdirSync(config, { recursive: true })
  const file = join(dir, 'browser-opened.txt')
  const script = join(dir, 'record-browser.sh')
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${file.replaceAll("'", "'\\''")}'\n`)
  chmodSync(script, 0o755)
  writeFileSync(join(apps, 'qm-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=QM test browser\nExec="${script}" %u\nNoDisplay=true\n` +
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;\n')
  const mimeapps = '[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n' +
    'x-scheme-handler/http=qm-test-browser.desktop\n'
  writeFileSync(join(config, 'mimeapps.list'), mimeapps)
  writeFileSync(join(apps, 'mimeapps.list'), mimeapps)
  writeFileSync(file, '')
  process.env.XDG_DATA_HOME = data
  process.env.XDG_CONFIG_HOME = config
  const opened = () => readFileSync(file, 'utf8').split('\n').filter(Boolean)
  return {
    file,
    opened,
    clear: () => writeFileSync(file, ''),
    async waitFor(n = 1, timeoutMs = 10000) {
      for (let t = 0; t < timeoutMs && opened().length < n; t += 100) await sleep(100)
      return opened()
    },
  }
}
