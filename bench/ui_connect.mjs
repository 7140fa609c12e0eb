// Drives the real window: signs in, then connects and disconnects from the home screen `runs`
// times with a node picked by hand and `runs` times with "最佳位置" (the automatic choice before
// each connect, against the stand-in's nodes: some answer, one refuses, one never accepts, one has
// no probe endpoint), the two kinds taking turns. Each connect's step times come from the page (ms
// since the flow started, per checkpoint); click → connected is timed in the page from the click
// itself, so the automatic choice before the flow counts. The report is the median of each step
// and of click → connected for both kinds, side by side on the SUMMARY line.
import { createServer } from 'node:http'
import { writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { join } from 'node:path'
import { runWithStandin, sleep, startServiceStandin } from '../tests/e2e/harness.mjs'
import { signInDemoToHome } from './bench_signin.mjs'
import { median } from './stats.mjs'

const runs = Number(process.argv[2] || 7)
const q = (sel) => `document.querySelector(${JSON.stringify(sel)})`
const echo = createServer((_, res) => res.end('203.0.113.77'))
await new Promise((r) => echo.listen(0, '127.0.0.1', r))
const probeConfig = join(process.env.LOCALAPPDATA, 'probe-config.json')
writeFileSync(probeConfig, JSON.stringify({ publicIpServices: [`http://127.0.0.1:${echo.address().port}/`] }))
process.env.QM_PROBE_CONFIG = probeConfig
const svc = await startServiceStandin()
const picked = []
const best = []
const results = join(process.env.LOCALAPPDATA, 'bench-results')
try {
  await runWithStandin(results, 'bench-connect', [
    ['connects', async (s) => {
      await signInDemoToHome(s)
      const tab = (name) => s.run(`[...document.querySelectorAll('.qm-tab')].find((b) => b.textContent.includes('${name}')).click(); return true`)
      // The page notes when the flow publishes its trace (the moment it marks "connected").
      await s.run(`let v = null; Object.defineProperty(window, '__qmConnectTrace', { configurable: true, get: () => v,
        set: (x) => { v = x; if (x) window.__qmConnectedAt = performance.now() } }); return true`)
      const connectOnce = async (into) => {
        await s.run(`window.__qmConnectTrace = null; window.__qmConnectedAt = null; window.__qmClickAt = performance.now();
          ${q('[data-testid=connect-button]')}.click(); return true`)
        await s.waitFor(`return !!window.__qmConnectTrace`, 30000)
        into.push(await s.run(`return { trace: window.__qmConnectTrace, total: window.__qmConnectedAt - window.__qmClickAt }`))
        await s.waitFor(`return ${q('[data-testid=status-badge]')}.textContent.trim() === '安全连接中'`)
        await s.run(`${q('[data-testid=connect-button]')}.click(); return true`)
        await s.waitFor(`return ${q('[data-testid=status-badge]')}.textContent.trim() === '未连接'`, 20000)
        await sleep(300)
      }
      for (let i = 0; i < runs; i++) {
        // By hand: node 102, so the connect measures the flow itself.
        await tab('服务器')
        await s.waitFor(`return !!${q('[data-testid=server-row][data-node="102"]')}`)
        await s.run(`${q('[data-testid=server-row][data-node="102"]')}.click(); return true`)
        await sleep(2000) // the same quiet time as before the automatic runs
        await tab('首页')
        await connectOnce(picked)
        // "最佳位置": back to the automatic choice; the card's own choice (with its measurement) is
        // left to end, so that the connect's choice starts from a quiet state.
        await tab('服务器')
        await s.waitFor(`return !${q('[data-testid=best-location]')}.disabled`)
        await s.run(`${q('[data-testid=best-location]')}.click(); return true`)
        await sleep(2000)
        await tab('首页')
        await connectOnce(best)
      }
    }],
  ])
} finally {
  await svc.stop()
  echo.close()
}
if (picked.length === 0 || best.length === 0) {
  console.log('no connect completed')
  process.exit(1)
}
const report = (title, runsOf) => {
  const steps = runsOf[0].trace.map((t) => t.step)
  console.log(`${title}, ${runsOf.length} runs (median ms since the flow started, at each step):`)
  for (const step of steps) {
    const xs = runsOf.map((r) => r.trace.find((t) => t.step === step)?.ms).filter((v) => typeof v === 'number')
    console.log(`  ${step.padEnd(38)} ${median(xs).toFixed(0).padStart(6)} ms`)
  }
  const total = runsOf.map((r) => r.total)
  const before = runsOf.map((r) => r.total - r.trace.at(-1).ms)
  console.log(`  median click → flow started: ${median(before).toFixed(0)} ms`)
  console.log(`  median click → connected: ${median(total).toFixed(0)} ms (min ${Math.min(...total).toFixed(0)}, max ${Math.max(...total).toFixed(0)})`)
  return median(total)
}
const pickedMs = report('click → connected, node picked by hand', picked)
const bestMs = report('click → connected, "最佳位置"', best)
console.log(
  `SUMMARY connect click->connected picked-by-hand ${pickedMs.toFixed(0)}ms (goal <=250ms) 最佳位置 ${bestMs.toFixed(0)}ms` +
    ` ratio ${(bestMs / pickedMs).toFixed(2)}x (goal <=1.2x) median of ${runs} each load ${loadavg()[0].toFixed(2)}`,
)
