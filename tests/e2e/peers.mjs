// Peers the end-to-end suites start beside the app: a private D-Bus daemon, the python3-gi
// stand-ins that speak JSON lines (tray host, notification server, login manager), loopback
// ports, and the Caddy server that plays the reachability targets.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { existsSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { sleep } from './harness.mjs'
import { freePort } from './webdriver.mjs'

const stopChild = (child) =>
  new Promise((resolve) => (child.exitCode !== null ? resolve() : (child.once('exit', resolve), child.kill('SIGTERM'))))

/**
 * A bus daemon of this run only, its socket in `dir`; its address goes into `envVar` (the session
 * bus by default, DBUS_SYSTEM_BUS_ADDRESS for a system bus of the run).
 */
export async function startBus(dir, { socket = 'bus', envVar = 'DBUS_SESSION_BUS_ADDRESS' } = {}) {
  const child = spawn('dbus-daemon', ['--config-file=/usr/share/dbus-1/session.conf', '--nofork',
    `--address=unix:path=${join(dir, socket)}`, '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] })
  const address = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve))
  process.env[envVar] = address.trim()
  return { child, stop: async () => { await stopChild(child); delete process.env[envVar] } }
}

/**
 * A stand-in script that prints one JSON object a line, each with an `event`: `next(event)` takes
 * its next line of that event (waiting up to `timeoutMs`), `all(event)` the ones not taken yet,
 * `send(cmd)` writes a command line. Resolves once the stand-in said "ready".
 */
export async function startJsonLines(script, { timeoutMs = 15000 } = {}) {
  const child = spawn('/usr/bin/python3', [script], { stdio: ['pipe', 'pipe', 'inherit'], env: process.env })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (l) => {
    const m = JSON.parse(l)
    const w = waiters.findIndex((x) => x.event === m.event)
    if (w >= 0) waiters.splice(w, 1)[0].resolve(m)
    else lines.push(m)
  })
  const name = script.split('/').pop()
  const next = (event, ms = timeoutMs) => {
    const i = lines.findIndex((m) => m.event === event)
    if (i >= 0) return Promise.resolve(lines.splice(i, 1)[0])
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`${name}: no ${event} event`)), ms)
      waiters.push({ event, resolve: (m) => { clearTimeout(t); resolve(m) } })
    })
  }
  const all = (event) => {
    const got = lines.filter((m) => m.event === event)
    for (const m of got) lines.splice(lines.indexOf(m), 1)
    return got
  }
  const send = (cmd) => child.stdin.write(cmd + '\n')
  await next('ready')
  return { next, all, send, stop: () => stopChild(child) }
}

/** True when something accepts TCP connections on 127.0.0.1:`port`. */
export const tcpOpen = (port) => new Promise((resolve) => {
  const c = connect(port, '127.0.0.1')
  c.once('connect', () => { c.destroy(); resolve(true) })
  c.once('error', () => resolve(false))
})

/** A port free for TCP (freePort) that UDP can take too, for HTTP/3. */
export async function freeTcpUdpPort() {
  for (let i = 0; i < 20; i++) {
    const port = await freePort()
    const ok = await new Promise((resolve) => {
      const s = createSocket('udp4')
      s.once('error', () => resolve(false))
      s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)))
    })
    if (ok) return port
  }
  throw new Error('no port free for TCP and UDP')
}

export const REACH_NAMES = ['www.google.test', 'www.youtube.test', 'www.instagram.test', 'static.whatsapp.test',
  'cp.cloudflare.test', 'www.gstatic.test', 'g.whatsapp.test']

/**
 * The reachability targets as a Caddy server on loopback (internal CA, HTTP/3 on) at `port`,
 * its files in `dir`: `start()` and `stop()` it (it can be stopped and started again), `file()`
 * writes the targets for QM_REACH_TARGETS (with `extraLight` added to the light checks) and
 * returns its path; `ca` is the server's root certificate.
 */
export function reachTargets(dir, port) {
  const caddyfile = `{
\tadmin off
\tskip_install_trust
\tdefault_sni ${REACH_NAMES[0]}
\tstorage file_system ${join(dir, 'data')}
\tservers {
\t\tprotocols h1 h2 h3
\t}
}
${REACH_NAMES.map((n) => `https://${n}:${port}`).join(', ')} {
\tbind 127.0.0.1
\ttls internal
\trespond /generate_204 204
\trespond "hello from loopback" 200
}
`
  writeFileSync(join(dir, 'Caddyfile'), caddyfile)
  const ca = join(dir, 'data', 'pki', 'authorities', 'local', 'root.crt')
  let proc = null
  return {
    ca,
    async start() {
      const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: join(dir, 'xdg'), XDG_CONFIG_HOME: join(dir, 'xdg') }
      proc = spawn('caddy', ['run', '--config', join(dir, 'Caddyfile'), '--adapter', 'caddyfile'], { env, stdio: 'ignore' })
      for (let i = 0; i < 150 && !(existsSync(ca) && await tcpOpen(port)); i++) await sleep(100)
      assert.ok(existsSync(ca) && await tcpOpen(port), 'caddy serves the targets')
    },
    async stop() {
      if (!proc) return
      const p = proc
      proc = null
      await stopChild(p)
    },
    file(extraLight = []) {
      const url = (name, path) => `https://${name}:${port}${path}`
      const f = join(dir, 'targets.json')
      writeFileSync(f, JSON.stringify({
        pages: [url('www.google.test', '/'), url('www.youtube.test', '/favicon.ico'), url('www.instagram.test', '/favicon.ico')],
        noSniHosts: ['www.instagram.test', 'static.whatsapp.test'],
        light: [url('cp.cloudflare.test', '/generate_204'), url('www.gstatic.test', '/generate_204'), ...extraLight],
        tlsObservation: `g.whatsapp.test:${port}`,
        quicHost: 'www.google.test',
        noSniPort: port,
        quicPort: port,
        hosts: Object.fromEntries(REACH_NAMES.map((n) => [n, '127.0.0.1'])),
        caFile: ca,
      }))
      return f
    },
  }
}
