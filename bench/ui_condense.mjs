// condenseCoreLog in the real window: the UI's condensation module, bundled as the UI build bundles
// it, runs in the page over a generated 11 MiB core log (what a report reads: the whole current
// file and 1 MiB of the older one) of the usual mix — mostly routine connection, routing and DNS
// traces, some debug noise, urltest probes, a few failures and marker lines. Reports the median of
// several runs and the condensed size on one line, and the same log through the report path's
// worker (start, copy in, condense, copy out) with the longest stall of the page meanwhile.
//
//   node bench/ui_condense.mjs [runs]     (needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR)
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { Reporter, app, runInApp } from '../tests/e2e/harness.mjs'
import { Driver, freePort } from '../tests/e2e/webdriver.mjs'
import { median } from './stats.mjs'

const GOAL_MS = 200
const LOG_BYTES = 11 * 1024 * 1024
const runs = Number(process.argv[2] || 7)
const frontend = join(dirname(fileURLToPath(import.meta.url)), '..', 'frontend')

const viteModule = () => import(pathToFileURL(createRequire(join(frontend, 'package.json')).resolve('vite')).href)

// The module as the UI build would ship it (minified), as one script that defines QmCondense.
async function bundledModule() {
  const vite = await viteModule()
  const out = await vite.build({
    root: frontend,
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: true,
      lib: { entry: join(frontend, 'src/diagnostics/condense.ts'), formats: ['iife'], name: 'QmCondense' },
    },
  })
  return (Array.isArray(out) ? out[0] : out).output[0].code
}

// Runs in the page (passed as text): a core log of about `bytes` UTF-16 units, as the native side
// writes it, from a fixed seed.
export function generateCoreLog(bytes, seed) {
  let s = seed >>> 0
  const rnd = () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = s
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const int = (n) => Math.floor(rnd() * n)
  const pick = (xs) => xs[int(xs.length)]
  const hosts = ['www.example.com', 'api.example.net', 'cdn.example.org', 'img.example.com', 'mail.example.net', 'video.example.org']
  const ips = ['142.250.72.14:443', '93.184.216.34:443', '203.0.113.7:443', '198.51.100.4:80', '151.101.1.69:443', '104.16.132.229:443']
  const nodes = ['node-hk-02', 'node-jp-01', 'node-sg-03', 'node-us-05']
  const port = () => 40000 + int(20000)
  const id = () => 1000000000 + int(3000000000)
  // [weight, (level, up, conn) => text]
  const kinds = [
    [22, (c) => `INFO[${c.up}] [${c.id} 0ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:${port()}`],
    [6, (c) => `INFO[${c.up}] [${c.id} 0ms] inbound/tun[tun-in]: inbound connection to ${pick(ips)}`],
    [20, (c) => `INFO[${c.up}] [${c.id} ${int(400)}ms] outbound/anytls[sk6-anytls-out]: outbound connection to ${pick(ips)}`],
    [14, (c) => `INFO[${c.up}] [${c.id} ${int(90000)}ms] connection: connection ${pick(['upload', 'download'])} finished`],
    [3, (c) => `INFO[${c.up}] [${c.id} ${int(90000)}ms] connection: connection download closed: read tcp 172.19.0.1:443->172.19.0.1:${port()}: i/o timeout after ${int(30)}s`],
    [8, (c) => `INFO[${c.up}] [${c.id} 0ms] inbound/tun[tun-in]: inbound packet connection from 172.19.0.1:${port()}`],
    [8, (c) => `INFO[${c.up}] [${c.id} ${int(9000)}ms] connection: packet ${pick(['upload', 'download'])} closed`],
    [4, (c) => `DEBUG[${c.up}] dns: exchanged ${pick(hosts)} ${pick(['A', 'AAAA', 'HTTPS'])} ${pick(ips).split(':')[0]}`],
    [2, (c) => `DEBUG[${c.up}] dns: lookup domain ${pick(hosts)}`],
    [2, (c) => `DEBUG[${c.up}] dns: cached A ${pick(hosts)} ${int(600)}`],
    [3, (c) => `DEBUG[${c.up}] [${c.id} 1ms] router: match[${int(12)}] inbound=tun-in => route(proxy)`],
    [3, (c) => `DEBUG[${c.up}] [${c.id} 0ms] router: sniffed protocol: tls, domain: ${pick(hosts)}`],
    [2, (c) => `DEBUG[${c.up}] [${c.id} 0ms] outbound/anytls[sk6-anytls-out]: sk6 stream ${int(64)} window update ${int(65536)}`],
    [1, (c) => `TRACE[${c.up}] dns: new query id ${int(65536)}`],
    [3, (c) => `DEBUG[${c.up}] outbound/urltest[proxy]: outbound ${pick(nodes)} available: ${20 + int(300)}ms`],
    [0.3, (c) => `WARN[${c.up}] outbound/urltest[proxy]: outbound ${pick(nodes)} unavailable: dial tcp ${pick(ips)}: i/o timeout`],
    [0.3, (c) => `ERROR[${c.up}] [${c.id} ${int(5000)}ms] inbound/tun[tun-in]: process connection from 172.19.0.1:${port()}: handshake failed: read tcp 192.168.1.10:${port()}->${pick(ips)}: read: connection reset by peer`],
    [0.2, (c) => `INFO[${c.up}] [${c.id} ${int(5000)}ms] outbound/direct[direct]: dial tcp ${pick(ips)}: connection refused`],
    [0.1, (c) => `INFO[${c.up}] outbound/urltest[proxy]: urltest selected ${pick(nodes)} (was ${pick(nodes)}, delta -${int(80)}ms, tcp)`],
    [0.3, (c) => `INFO[${c.up}] close ${pick(['inbound', 'outbound', 'router', 'dns-router', 'service'])} completed (0.0${int(9)}s)`],
    [0.1, (c) => `INFO[${c.up}] router: reload finished`],
  ]
  const total = kinds.reduce((a, [w]) => a + w, 0)
  const markers = ['[vpn375-opened-ok] elapsedMs=812 attempt=1', '[LOGSESS] vpn375-sub-armed generation=2', '[connrate] vpn278-connrate window=1767240000 n=140/s']
  const lines = []
  let size = 0
  let sec = 0
  while (size < bytes) {
    const n = lines.length
    if (n % 40 === 0) sec++
    const stamp = `2025-01-01T${String(12 + Math.floor(sec / 3600) % 12).padStart(2, '0')}:${String(Math.floor(sec / 60) % 60).padStart(2, '0')}:${String(sec % 60).padStart(2, '0')}+08:00`
    let text
    if (n % 997 === 500) text = pick(markers)
    else {
      let r = rnd() * total
      let k = 0
      while (r >= kinds[k][0]) r -= kinds[k++][0]
      text = kinds[k][1]({ up: String(sec % 10000).padStart(4, '0'), id: id() })
    }
    const line = `${stamp} ${text}`
    lines.push(line)
    size += line.length + 1
  }
  return lines.join('\n') + '\n'
}

// In the page: the log is generated once; each run condenses it on the page's own clock.
const inPage = (module, runsInPage) => `
  ${module}
  const text = (${generateCoreLog.toString()})(${LOG_BYTES}, 20250101);
  const times = [];
  let condensed = '';
  for (let n = 0; n < ${runsInPage}; n++) {
    const t0 = performance.now();
    condensed = QmCondense.condenseCoreLog(text);
    times.push(performance.now() - t0);
  }
  return { times, inputBytes: new TextEncoder().encode(text).length, inputLines: text.split('\\n').length - 1,
           outputBytes: new TextEncoder().encode(condensed).length, outputLines: condensed.split('\\n').length }`

// In a page served by Vite's dev server (the same window, with --dev-url): the report path's
// worker. Each run condenses the log in a fresh worker (start, copy in, condense, copy out); a 10 ms
// timer on the page measures its longest stall meanwhile.
const inWorker = (runsInPage) => `
  const { condenseCoreLogOffThread } = await import('/src/diagnostics/offThread.ts');
  const text = (${generateCoreLog.toString()})(${LOG_BYTES}, 20250101);
  const times = [];
  let stall = 0;
  for (let n = 0; n < ${runsInPage}; n++) {
    let last = performance.now();
    const timer = setInterval(() => { const t = performance.now(); stall = Math.max(stall, t - last); last = t }, 10);
    const t0 = performance.now();
    await condenseCoreLogOffThread(text);
    times.push(performance.now() - t0);
    clearInterval(timer);
  }
  return { times, stall }`

async function workerFigures(vite, driver) {
  const port = await freePort()
  const server = await vite.createServer({
    root: frontend,
    configFile: join(frontend, 'vite.config.ts'),
    logLevel: 'silent',
    server: { host: '127.0.0.1', port, strictPort: true },
  })
  await server.listen()
  try {
    const s = await driver.newSession(app, ['--dev-url', `http://127.0.0.1:${port}/`])
    try {
      await s.waitFor(`return location.href.startsWith('http://127.0.0.1:${port}/') && document.readyState === 'complete'`, 60000)
      return await s.run(inWorker(runs + 1))
    } finally {
      await s.close().catch(() => {})
    }
  } finally {
    await server.close()
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  let result
  const reporter = new Reporter(join(process.env.LOCALAPPDATA, 'bench-results'))
  await runInApp(reporter, [
    ['condense', async (s) => {
      // One warm-up run, then the measured ones.
      const r = await s.run(inPage(await bundledModule(), runs + 1))
      if (!r || r.__error) throw new Error(JSON.stringify(r))
      result = r
    }],
  ])
  if (!result) {
    console.log('condense: no result')
    process.exit(1)
  }
  const times = result.times.slice(1)
  const mib = (n) => (n / 1024 / 1024).toFixed(1)
  let worker = 'worker: not measured'
  const driver = new Driver()
  try {
    await driver.start()
    const w = await workerFigures(await viteModule(), driver)
    if (!w || w.__error) throw new Error(JSON.stringify(w))
    const wt = w.times.slice(1)
    worker = `worker (dev server page) median ${median(wt).toFixed(0)} ms, longest page stall ${w.stall.toFixed(0)} ms`
  } catch (e) {
    worker = `worker: failed (${String(e.message || e).slice(0, 200)})`
  } finally {
    await driver.stop()
  }
  console.log(
    `SUMMARY condenseCoreLog in the window ${mib(result.inputBytes)} MiB / ${result.inputLines} lines: ` +
      `median ${median(times).toFixed(0)} ms on the page's thread (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}; ${times.length} runs; goal <= ${GOAL_MS} ms); ` +
      `${worker}; condensed ${(result.outputBytes / 1024).toFixed(1)} KiB / ${result.outputLines} lines`,
  )
}
