// End-to-end: addresses the app hands to the system browser, recorded through a private XDG
// handler. Usage: node sitelists.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and
// QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { Reporter, recordBrowserOpens, runInApp, runSuite } from './harness.mjs'

const resultsFile = process.argv[2]

runSuite(resultsFile, async () => {
  const reporter = new Reporter(resultsFile)
  const browser = recordBrowserOpens(join(process.env.LOCALAPPDATA, 'browser'))
  await runInApp(reporter, [
    ['BrowserOpenURL hands https addresses to the default handler and nothing else', async (s) => {
      await s.run(`window.runtime.BrowserOpenURL('javascript:alert(1)'); window.runtime.BrowserOpenURL('https://site.example/?a=1&b=2'); return true`)
      assert.deepEqual(await browser.waitFor(1), ['https://site.example/?a=1&b=2'])
    }],
  ])
  reporter.finish()
})
