// End-to-end: the reachability check answers in the real window, its targets pointed at a Caddy
// server on loopback (internal CA, HTTP/3 on) through QM_REACH_TARGETS. Usage: node
// reach.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes
// "<passed> <failed>" into the results file.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { freePort } from './webdriver.mjs'
import { Reporter, runInApp, runSuite } from './harness.mjs'
import { freeTcpUdpPort, reachTargets } from './peers.mjs'

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const dir = mkdtempSync(join(tmpdir(), 'qm-reach-e2e-'))
  const port = await freeTcpUdpPort()
  const caddy = reachTargets(dir, port)
  await caddy.start()
  const closed = await freePort()
  const targetsFile = caddy.file([`http://127.0.0.1:${closed}/generate_204`])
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
    await caddy.stop()
    rmSync(dir, { recursive: true, force: true })
  }
  reporter.finish()
})
