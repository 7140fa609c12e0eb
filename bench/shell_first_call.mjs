// node shell_first_call.mjs <app> <runs>: prints every run and the median, in milliseconds.
import { Driver } from '../tests/e2e/webdriver.mjs'
import { median } from './stats.mjs'

const [app, runsText] = process.argv.slice(2)
const runs = Number(runsText || 10)
const driver = new Driver()
await driver.start()
const times = []
try {
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now()
    const s = await driver.newSession(app)
    for (;;) {
      let ok = false
      try {
        ok = (await s.run(`if (!window.go) return false;
          await window.go.main.VPNHelper.Emit('bench', []); return true`)) === true
      } catch {
        // the page is not there yet
      }
      if (ok) break
      await new Promise((r) => setTimeout(r, 5))
    }
    times.push(performance.now() - t0)
    await s.close().catch(() => {})
    await new Promise((r) => setTimeout(r, 300))
  }
} finally {
  await driver.stop()
}
console.log(`runs (ms): ${times.map((t) => t.toFixed(0)).join(' ')}`)
console.log(`exec -> first bound call answered: median ${median(times).toFixed(0)} ms over ${runs} runs`)
