// Drives the real window: signs in, then connects and disconnects from the home screen `runs`
// times. Each connect's step times come from the page (ms since the click, per checkpoint of the
// flow); the report is the median of each step and of click → connected.
import { createServer } from 'node:http'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { runWithStandin, sleep, startServiceStandin } from '../tests/e2e/harness.mjs'
import { signInDemoToHome } from './bench_signin.mjs'

const runs = Number(process.argv[2] || 7)
const q = (sel) => `document.querySelector(${JSON.stringify(sel)})`
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

const echo = createServer((_, res) => res.end('203.0.113.77'))
await new Promise((r) => echo.listen(0, '127.0.0.1', r))
const probeConfig = join(process.env.LOCALAPPDATA, 'probe-config.json')
writeFileSync(probeConfig, JSON.stringify({ publicIpServices: [`http://127.0.0.1:${echo.address().port}/`] }))
process.env.QM_PROBE_CONFIG = probeConfig
const svc = await startServiceStandin()
const traces = []
const results = join(process.env.LOCALAPPDATA, 'bench-results')
try {
  await runWithStandin(results, 'bench-connect', [
    ['connects', async (s) => {
      await signInDemoToHome(s)
      // Pick a node by hand so each connect measures the flow itself, not the latency probes.
      await s.run(`[...document.querySelectorAll('.qm-tab')].find((b) => b.textContent.includes('服务器')).click(); return true`)
      await s.waitFor(`return !!${q('[data-testid=server-row][data-node="102"]')}`)
      await s.run(`${q('[data-testid=server-row][data-node="102"]')}.click();
        [...document.querySelectorAll('.qm-tab')].find((b) => b.textContent.includes('首页')).click(); return true`)
      for (let i = 0; i < runs; i++) {
        await s.run(`window.__qmConnectTrace = null; ${q('[data-testid=connect-button]')}.click(); return true`)
        await s.waitFor(`return !!window.__qmConnectTrace`, 30000)
        traces.push(await s.run(`return window.__qmConnectTrace`))
        await s.waitFor(`return ${q('[data-testid=status-badge]')}.textContent.trim() === '安全连接中'`)
        await s.run(`${q('[data-testid=connect-button]')}.click(); return true`)
        await s.waitFor(`return ${q('[data-testid=status-badge]')}.textContent.trim() === '未连接'`, 20000)
        await sleep(300)
      }
    }],
  ])
} finally {
  await svc.stop()
  echo.close()
}
if (traces.length === 0) {
  console.log('no connect completed')
  process.exit(1)
}
const steps = traces[0].map((t) => t.step)
console.log(`click → connected, ${traces.length} runs (median ms since the click at each step):`)
for (const step of steps) {
  const xs = traces.map((tr) => tr.find((t) => t.step === step)?.ms).filter((v) => typeof v === 'number')
  console.log(`  ${step.padEnd(38)} ${median(xs).toFixed(0).padStart(6)} ms`)
}
const total = traces.map((tr) => tr.at(-1).ms)
console.log(`  median click → connected: ${median(total).toFixed(0)} ms (min ${Math.min(...total)}, max ${Math.max(...total)}; goal ≤ 250 ms)`)
