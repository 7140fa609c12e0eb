// Signs the demo member in through the development build (WebDriver) into the app data of this
// run, so a release build started afterwards on the same data opens on the home screen. Writes
// <out>: where the connect button sits in the window (CSS pixels from the top-left of the view)
// and the page's local storage, for the Chromium anchor. Usage: node shell_idle_pss.mjs <app> <out>
import { writeFileSync } from 'node:fs'
import { Driver } from '../tests/e2e/webdriver.mjs'
import { signInDemoToHome } from './bench_signin.mjs'

const [app, out] = process.argv.slice(2)
const q = (sel) => `document.querySelector(${JSON.stringify(sel)})`
const driver = new Driver()
let s
try {
  await driver.start()
  s = await driver.newSession(app)
  await s.waitFor(`return location.href.startsWith('qira://app/') && document.readyState === 'complete' && !!window.go`)
  await signInDemoToHome(s)
  const info = await s.run(`const r = ${q('[data-testid=connect-button]')}.getBoundingClientRect()
    const storage = {}
    for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); storage[k] = localStorage.getItem(k) }
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), path: location.pathname + location.hash, storage }`)
  writeFileSync(out, JSON.stringify(info))
  console.log(`signed in; connect button at ${info.x},${info.y}`)
} finally {
  if (s) await s.close().catch(() => {})
  await driver.stop()
}
