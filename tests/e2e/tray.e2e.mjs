// End-to-end: the tray icon and background running, against a private session bus with the
// StatusNotifierWatcher stand-in (tools/sni-watcher). Usage: node tray.e2e.mjs <results-file>;
// needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { Reporter, app, runInApp, runSuite, sbox, sleep, readBridgeLog } from './harness.mjs'
import { freePort } from './webdriver.mjs'
import { startBus, startJsonLines, tcpOpen } from './peers.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const watcherScript = join(here, '..', '..', 'tools', 'sni-watcher', 'sni_watcher.py')
const coreLog = () => join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'logs', 'singbox.log')
const readCoreLog = () => (existsSync(coreLog()) ? readFileSync(coreLog(), 'utf8') : '')
const App = 'window.go.main.App'

// A second launch: hands over to the running instance and exits 0 (or, with none running,
// becomes the app itself: killed after the wait, and reported as such).
async function secondLaunch() {
  const before = readBridgeLog()
  const code = await new Promise((resolve) => {
    const p = spawn(app, [], { stdio: 'ignore', env: process.env })
    const t = setTimeout(() => { p.kill('SIGKILL'); resolve('still running') }, 15000)
    p.on('exit', (c) => { clearTimeout(t); resolve(c) })
  })
  return { code, added: readBridgeLog().slice(before.length) }
}

async function waitForCoreLog(before, re, timeoutMs = 20000) {
  let added = ''
  for (let i = 0; i < timeoutMs / 100; i++) {
    added = readCoreLog().slice(before.length)
    if (re.test(added)) return added
    await sleep(100)
  }
  return added
}

// Whether the stand-in's command server listens: it does exactly while its tunnel is open.
const tunnelOpenAtHelper = () => tcpOpen(Number(process.env.SBOX_CMD_PORT))
async function waitTunnelAtHelper(open, timeoutMs = 10000) {
  for (let i = 0; i < timeoutMs / 100; i++) {
    if ((await tunnelOpenAtHelper()) === open) return true
    await sleep(100)
  }
  return false
}

// Opens the tunnel from the page as the connection flow does, and counts the statistics samples
// and tray-disconnect events the page hears from then on.
const openTunnel = async (s) => {
  const r = await s.run(`
    window.__tray = { stats: 0, trayDisconnect: 0 };
    window.runtime.EventsOn('statistics', () => window.__tray.stats++);
    window.runtime.EventsOn('tray-disconnect', () => window.__tray.trayDisconnect++);
    const profile = btoa(JSON.stringify({ inbounds: [{ type: 'tun', tag: 'tun-in', interface_name: 'qmvpn0' }] }));
    await window.go.main.VPNHelper.InitLibrary();
    await window.go.main.VPNHelper.RequirePermission();
    await window.go.main.VPNHelper.SetProfile(profile);
    return (await window.go.main.VPNHelper.OpenVpn()) === undefined`)
  assert.equal(r, true)
  assert.ok(await waitTunnelAtHelper(true), 'the stand-in has the tunnel open')
}

// The tray's current item once its once-a-second refresh has run.
async function layoutAfterRefresh(watcher) {
  await sleep(1500)
  watcher.send('layout')
  return watcher.next('layout')
}

const closeWindow = (s) => s.driver.request('DELETE', `/session/${s.id}/window`).catch(() => {})
const visibility = (s) => s.run(`return document.visibilityState`)

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const dir = mkdtempSync(join(tmpdir(), 'qm-tray-e2e-'))
  process.env.XDG_CONFIG_HOME = join(dir, 'config')
  const bus = await startBus(dir)
  let watcher = null
  // The core-helper stand-in on a pipe and command port of this run.
  process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
  process.env.SBOX_PIPE_SCOPE = `e2e-tray-${process.pid}`
  process.env.SBOX_CMD_PORT = String(await freePort())
  process.env.SBOX_FAULTS = JSON.stringify({ statusIntervalMs: 200 })
  const socketName = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`
  const listening = () =>
    readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${socketName}`))
  const helper = spawn(sbox, [], { stdio: 'ignore', env: process.env })
  const helperReady = async () => {
    for (let i = 0; i < 100 && !listening(); i++) await sleep(100)
    assert.ok(listening(), `the stand-in serves ${socketName}`)
  }

  try {
    watcher = await startJsonLines(watcherScript)
    // ---- with a tray host ----
    await runInApp(reporter, [
      ['the item registers with its id, icon and menu', async (s) => {
        const item = await watcher.next('registered')
        assert.equal(item.id, 'qira-morvik-vpn')
        assert.equal(item.icon, 'qira-morvik-vpn')
        assert.equal(item.status, 'Active')
        assert.equal(item.title, 'Qira Morvik VPN · 未连接')
        // Nobody is signed in (this suite never signs in): no "连接".
        assert.deepEqual(item.menu.map((e) => [e.label, e.enabled, e.visible]), [
          ['显示主窗口', true, true], ['未连接', false, true], ['连接', false, false], ['断开连接', true, false], ['退出', true, true]])
        assert.equal(await s.run(`return await ${App}.IsTrayAvailable()`), true)
      }],
      ['connected: the state line names the node the page reports, as plain text, and "断开连接" shows', async (s) => {
        await openTunnel(s)
        const node = '东京_01 <b>&amp;</b>'
        await s.run(`return await ${App}.SetTrayStatus(${JSON.stringify(node)})`)
        const item = await layoutAfterRefresh(watcher)
        assert.equal(item.title, `Qira Morvik VPN · 已连接 · ${node}`)
        // A menu label reads "_" as an access-key mark: the node's underscore goes out as "__".
        assert.deepEqual(item.menu.map((e) => [e.label, e.enabled, e.visible]), [
          ['显示主窗口', true, true], ['已连接 · 东京__01 <b>&amp;</b>', false, true], ['连接', false, false], ['断开连接', true, true], ['退出', true, true]])
      }],
      ['"断开连接" in the tray closes the tunnel and the page hears tray-disconnect', async (s) => {
        watcher.send('click 断开连接')
        await watcher.next('clicked')
        assert.ok(await waitTunnelAtHelper(false), 'the stand-in closed the tunnel')
        await s.waitFor(`return window.__tray.trayDisconnect === 1`, 10000)
        assert.match(readBridgeLog(), /\[tray\] disconnect ok/)
        const item = await layoutAfterRefresh(watcher)
        assert.equal(item.title, 'Qira Morvik VPN · 未连接')
        assert.deepEqual(item.menu.map((e) => [e.label, e.visible]), [
          ['显示主窗口', true], ['未连接', true], ['连接', false], ['断开连接', false], ['退出', true]])
      }],
      ['closing the window with "minimize to tray" on hides it; the process and the open tunnel stay', async (s) => {
        await openTunnel(s)
        await s.run(`return await ${App}.SetMinimizeToTray(true)`)
        const core = readCoreLog()
        await closeWindow(s)
        await sleep(1500)
        assert.match(readBridgeLog(), /\[tray\] window-hidden reason=close minimizeToTray=true/)
        assert.ok(!readCoreLog().slice(core.length).includes('app-exit'), 'no exit line')
        assert.equal(await tunnelOpenAtHelper(), true, 'the stand-in still has the tunnel open')
        const second = await secondLaunch()
        assert.equal(second.code, 0)
        assert.match(second.added, /\[vpn555-second-instance\] blocked second launch argc=0 focus=requested/)
        assert.equal(await tunnelOpenAtHelper(), true, 'the tunnel is still open after the window came back')
      }],
      ['"退出" in the tray menu ends the process with the exit line and its teardown', async () => {
        const core = readCoreLog()
        watcher.send('click 退出')
        await watcher.next('clicked')
        const added = await waitForCoreLog(core, /app-exit/)
        assert.match(added, /\[LOGSESS\] app-exit reason=tray-quit tunnel=up teardown=ok /)
        assert.ok(await waitTunnelAtHelper(false), 'the stand-in closed the tunnel')
      }],
    ], helperReady)

    // ---- --minimized with a tray host: hidden; a second launch shows it; off: close exits ----
    await runInApp(reporter, [
      ['--minimized starts hidden and a second launch shows the window', async (s) => {
        assert.equal(await visibility(s), 'hidden')
        const second = await secondLaunch()
        assert.equal(second.code, 0)
        await s.waitFor(`return document.visibilityState === 'visible'`, 10000)
      }],
      ['with "minimize to tray" off closing the window exits and closes the open tunnel', async (s) => {
        await openTunnel(s)
        await s.run(`return await ${App}.SetMinimizeToTray(false)`)
        const core = readCoreLog()
        await closeWindow(s)
        const added = await waitForCoreLog(core, /app-exit/)
        assert.match(added, /\[LOGSESS\] app-exit reason=close tunnel=up teardown=ok /)
        assert.ok(await waitTunnelAtHelper(false), 'the stand-in closed the tunnel')
      }],
    ], helperReady, ['--minimized'])

    // ---- no tray host ----
    await watcher.stop()
    watcher = null
    await runInApp(reporter, [
      ['without a tray host the window shows even with --minimized and the UI hears "no tray"', async (s) => {
        assert.equal(await visibility(s), 'visible')
        assert.equal(await s.run(`return await ${App}.IsTrayAvailable()`), false)
        assert.match(readBridgeLog(), /\[tray\] no-host: no StatusNotifierWatcher on the session bus/)
      }],
      ['without a tray host closing the window exits even with "minimize to tray" on', async (s) => {
        await s.run(`return await ${App}.SetMinimizeToTray(true)`)
        const core = readCoreLog()
        await closeWindow(s)
        const added = await waitForCoreLog(core, /app-exit/)
        assert.match(added, /\[LOGSESS\] app-exit reason=close /)
      }],
    ], helperReady, ['--minimized'])
  } finally {
    if (watcher) await watcher.stop()
    helper.kill('SIGTERM')
    await bus.stop()
    rmSync(dir, { recursive: true, force: true })
  }
  reporter.finish()
})
