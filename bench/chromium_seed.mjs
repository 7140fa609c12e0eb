// The Chromium anchor of shell_idle_pss.sh: over the DevTools protocol, gives the page the local
// storage the app's page had after signing in (so it restores the same session), reloads it, and
// prints which screen it shows. Usage: node chromium_seed.mjs <devtools-port> <signin.json>
import { readFileSync } from 'node:fs'

const [port, infoFile] = process.argv.slice(2)
const info = JSON.parse(readFileSync(infoFile, 'utf8'))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

let page
for (let i = 0; i < 100 && !page; i++) {
  const list = await fetch(`http://127.0.0.1:${port}/json/list`).then((r) => r.json()).catch(() => [])
  page = list.find((t) => t.type === 'page' && t.url.startsWith('http://127.0.0.1'))
  if (!page) await sleep(100)
}
if (!page) throw new Error('no page target')
const ws = new WebSocket(page.webSocketDebuggerUrl)
await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)))
let next = 0
const pending = new Map()
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data)
  if (msg.id && pending.has(msg.id)) pending.get(msg.id)(msg)
}
const evaluate = (expression) =>
  new Promise((resolve) => {
    const id = ++next
    pending.set(id, (msg) => resolve(msg.result?.result?.value))
    ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }))
  })

await evaluate(`(() => { for (const [k, v] of Object.entries(${JSON.stringify(info.storage)})) localStorage.setItem(k, v);
  location.reload(); return true })()`)
// What the page shows once it has settled (without the app's native bridge the page may drop
// the restored session and go back to sign-in: then that is the page measured).
const which = () =>
  evaluate(`document.querySelector('[data-testid=connect-button]') ? 'home'
    : document.querySelector('#login-username') ? 'sign-in' : (location.pathname + location.hash)`)
let screen
for (let i = 0; i < 50 && screen !== 'home'; i++) {
  await sleep(200)
  screen = await which()
}
await sleep(3000)
screen = await which()
console.log(screen ?? 'unknown')
ws.close()
