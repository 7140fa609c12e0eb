// End-to-end: the reachability check answers in the real window, its targets pointed at a Caddy
// server on loopback (internal CA, HTTP/3 on) through QM_REACH_TARGETS. Usage: node
// reach.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes
// "<passed> <failed>" into the results file.
import { spawn } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { mkdtempSync, writeFileSync, existsSync, rmSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { freePort } from './webdriver.mjs'
import { Reporter, runInApp, runSuite, sleep } from './harness.mjs'

const names = ['www.google.test', 'www.youtube.test', 'www.instagram.test', 'static.whatsapp.test',
  'cp.cloudflare.test', 'www.gstatic.test', 'g.whatsapp.test']

// A port free for TCP (freePort) that UDP can take too, for HTTP/3.
async function freeTcpUdpPort() {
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

const tcpOpen = (port) => new Promise((resolve) => {
  const c = connect(port, '127.0.0.1')
  c.once('connect', () => { c.destroy(); resolve(true) })
  c.once('error', () => resolve(false))
})

async function startCaddy(dir, port) {
  const caddyfile = `{
\tadmin off
\tskip_install_trust
\tdefault_sni ${names[0]}
\tstorage file_system ${join(dir, 'data')}
\tservers {
\t\tprotocols h1 h2 h3
\t}
}
${names.map((n) => `https://${n}:${port}`).join(', ')} {
\tbind 127.0.0.1
\ttls internal
\trespond /generate_204 204
\trespond "hello from loopback" 200
}
`
  writeFileSync(join(dir, 'Caddyfile'), caddyfile)
  const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: join(dir, 'xdg'), XDG_CONFIG_HOME: join(dir, 'xdg') }
  const proc = spawn('caddy', ['run', '--config', join(dir, 'Caddyfile'), '--adapter', 'caddyfile'],
    { env, stdio: 'ignore' })
  const ca = join(dir, 'data', 'pki', 'authorities', 'local', 'root.crt')
  for (let i = 0; i < 150 && !(existsSync(ca) && await tcpOpen(port)); i++) await sleep(100)
  assert.ok(existsSync(ca), 'caddy issued its root certificate')
  return { proc, ca }
}

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const dir = mkdtempSync(join(tmpdir(), 'qm-reach-e2e-'))
  const port = await freeTcpUdpPort()
  const { proc: caddy, ca } = await startCaddy(dir, port)
  const url = (name, path) => `https://${name}:${port}${path}`
  const closed = await freePort()
  const targets = {
    pages: [url('www.google.test', '/'), url('www.youtube.test', '/favicon.ico'), url('www.instagram.test', '/favicon.ico')],
    noSniHosts: ['www.instagram.test', 'static.whatsapp.test'],
    light: [url('cp.cloudflare.test', '/generate_204'), url('www.gstatic.test', '/generate_204'),
      `http://127.0.0.1:${closed}/generate_204`],
    tlsObservation: `g.whatsapp.test:${port}`,
    quicHost: 'www.google.test',
    noSniPort: port,
    quicPort: port,
    hosts: Object.fromEntries(names.map((n) => [n, '127.0.0.1'])),
    caFile: ca,
  }
  const targetsFile = join(dir, 'targets.json')
  writeFileSync(targetsFile, JSON.stringify(targets))
  process.env.QM_REACH_TARGETS = targetsFile

  const p = String(port)
  const reached = `static.whatsapp.test(no-sni),www.google.test:${p},www.instagram.test(no-sni),` +
    `www.instagram.test:${p},www.youtube.test:${p}`
  const tests = [
    ['CheckInternetReachable grades the loopback targets ok, with both observations', async (s) => {
      const r = await s.run(`return await window.go.main.App.CheckInternetReachable()`)
      assert.equal(r, `ok|實際服務全可達：${reached}｜觀測:g.whatsapp.test:tls=handshake-unexpected,www.google.test:udp443=resp`)
      assert.equal(r.split('|')[0], 'ok')
    }],
    ['CheckInternetReachableResume leaves the observations out', async (s) => {
      const r = await s.run(`return await window.go.main.App.CheckInternetReachableResume()`)
      assert.equal(r, `ok|實際服務全可達：${reached}`)
    }],
    ['two overlapping calls answer independently', async (s) => {
      const r = await s.run(`return await Promise.all([window.go.main.App.CheckInternetReachable(),
        window.go.main.App.CheckInternetReachableResume()])`)
      assert.ok(r[0].includes(':udp443=resp'), r[0])
      assert.ok(!r[1].includes(':udp443='), r[1])
    }],
  ]

  try {
    await runInApp(reporter, tests)
  } finally {
    caddy.kill('SIGTERM')
    await new Promise((r) => (caddy.exitCode === null ? caddy.once('exit', r) : r()))
    rmSync(dir, { recursive: true, force: true })
  }
  reporter.finish()
})
