// End-to-end: living in the tray. "连接" in the tray menu, the notifications around the
// connection, and the connect at login, against a private session bus with the tray host and the
// notification-server stand-ins (tools/sni-watcher, tools/notify-server), the VPN-service
// stand-in and the `sbox` stand-in. Usage: node notify.e2e.mjs <results-file>; needs DISPLAY,
// LOCALAPPDATA and QM_BUILD_DIR. Writes "<passed> <failed>" into the results file.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { Reporter, readBridgeLog, runInApp, runSuite, sbox, signInIfNeeded, sleep, startServiceStandin } from './harness.mjs'
import { freePort } from './webdriver.mjs'
import { startBus, startJsonLines, tcpOpen } from './peers.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const tools = join(here, '..', '..', 'tools')
const App = 'window.go.main.App'

// The stand-in's command port is open while it has the tunnel up.
const tunnelOpenAtHelper = () => tcpOpen(Number(process.env.SBOX_CMD_PORT))
async function waitTunnelAtHelper(open, timeoutMs = 30000) {
  for (let i = 0; i < timeoutMs / 100; i++) {
    if ((await tunnelOpenAtHelper()) === open) return true
    await sleep(100)
  }
  return false
}

// The tray's entries as [label, enabled, visible], once the entry shows `want` (or after 15 s).
async function trayMenu(watcher, until = () => true) {
  let item
  for (let i = 0; i < 30; i++) {
    watcher.send('layout')
    item = await watcher.next('layout')
    if (until(item)) break
    await sleep(500)
  }
  return item.menu.map((e) => [e.label, e.enabled, e.visible])
}
const entry = (menu, label) => menu.find((e) => e[0] === label)

// The page's app log (the lines of the connection flow).
const appLog = (s) => s.run(`return document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app-log').lines.join('\\n')`)


runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  const dir = mkdtempSync(join(tmpdir(), 'qm-notify-e2e-'))
  process.env.XDG_CONFIG_HOME = join(dir, 'config')
  const bus = await startBus(dir)
  let watcher = null
  let notes = null
  let svc = null
  process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
  process.env.SBOX_PIPE_SCOPE = `e2e-notify-${process.pid}`
  process.env.SBOX_CMD_PORT = String(await freePort())
  process.env.SBOX_FAULTS = JSON.stringify({ statusIntervalMs: 200 })
  const socketName = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`
  const listening = () =>
    readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${socketName}`))
  let helper = null
  const startHelper = async () => {
    helper = spawn(sbox, [], { stdio: 'ignore', env: process.env })
    for (let i = 0; i < 100 && !listening(); i++) await sleep(100)
    assert.ok(listening(), `the stand-in serves ${socketName}`)
  }
  const stopHelper = () => new Promise((resolve) => {
    if (!helper || helper.exitCode !== null) return resolve()
    helper.once('exit', resolve)
    helper.kill('SIGKILL')
  })

  try {
    svc = await startServiceStandin()
    watcher = await startJsonLines(join(tools, 'sni-watcher', 'sni_watcher.py'), { timeoutMs: 20000 })
    notes = await startJsonLines(join(tools, 'notify-server', 'notify_server.py'), { timeoutMs: 20000 })

    // ---- from the tray, with the window hidden (started as at login, the switch still off) ----
    await runInApp(reporter, [
      ['signed in: the tray offers "连接" under the state line', async (s) => {
        await signInIfNeeded(s)
        const menu = await trayMenu(watcher, (it) => it.menu.some((e) => e.label === '连接' && e.visible && e.enabled))
        assert.deepEqual(menu, [['显示主窗口', true, true], ['未连接', false, true], ['连接', true, true],
          ['断开连接', true, false], ['退出', true, true]])
      }],
      ['"连接" connects without the window and one success notification says where', async (s) => {
        // Started with --minimized: the window is hidden in the tray.
        assert.equal(await s.run(`return document.visibilityState`), 'hidden')
        assert.equal(await s.run(`return await ${App}.GetWindowState()`), 'hidden')
        watcher.send('click 连接')
        await watcher.next('clicked')
        // At once: the line says so and the entry cannot start a second connect.
        const busy = await trayMenu(watcher, (it) => it.menu.some((e) => e.label === '连接中…'))
        assert.deepEqual(busy.slice(1, 3), [['连接中…', false, true], ['连接', false, true]])
        assert.ok(await waitTunnelAtHelper(true), 'the stand-in opened the tunnel')
        const n = await notes.next('notify')
        assert.equal(n.app, 'Qira Morvik VPN')
        assert.equal(n.summary, 'Qira Morvik VPN')
        assert.match(n.body, /^已连接 · \S/)
        assert.deepEqual(n.actions, [])
        assert.equal(await s.run(`return document.visibilityState`), 'hidden')
        const menu = await trayMenu(watcher, (it) => it.menu.some((e) => e.label.startsWith('已连接')))
        assert.equal(entry(menu, '连接')[2], false)
        assert.equal(entry(menu, '断开连接')[2], true)
        const log = readBridgeLog()
        assert.match(log, /\[tray\] connect requested via=tray/)
        assert.match(log, /\[notify\] sent id=\d+ kind=connected action=none/)
        assert.match(await appLog(s), /\[conn-mode\] connect mode=\w+ source=\w+ origin=tray /)
      }],
      ['the helper drops the pipe: exactly one "连接已中断" notification with "重新连接"', async () => {
        await stopHelper()
        const n = await notes.next('notify')
        assert.equal(n.summary, 'Qira Morvik VPN')
        assert.match(n.body, /^连接已中断/)
        assert.deepEqual(n.actions, ['reconnect', '重新连接'])
        await sleep(3000)
        assert.deepEqual(notes.all('notify'), [], 'no second notification for the same drop')
        globalThis.__dropId = n.id
      }],
      ['"重新连接" connects again and says so', async () => {
        await startHelper()
        notes.send(`invoke ${globalThis.__dropId} reconnect`)
        await notes.next('invoked')
        assert.ok(await waitTunnelAtHelper(true), 'the stand-in opened the tunnel again')
        const n = await notes.next('notify')
        assert.match(n.body, /^已连接 · \S/)
        assert.match(readBridgeLog(), /\[notify\] action id=\d+ action=reconnect/)
        assert.match(readBridgeLog(), /\[tray\] connect requested via=notification/)
      }],
      ['"断开连接" from the tray is the member\'s own stop: no notification', async () => {
        watcher.send('click 断开连接')
        await watcher.next('clicked')
        assert.ok(await waitTunnelAtHelper(false), 'the stand-in closed the tunnel')
        const menu = await trayMenu(watcher, (it) => it.menu.some((e) => e.label === '连接' && e.visible && e.enabled))
        assert.deepEqual(entry(menu, '连接'), ['连接', true, true])
        await sleep(3000)
        assert.deepEqual(notes.all('notify'), [])
      }],
      ['a failed tray connect tells the error page title and brings the window up on that page, over an overlay left open', async (s) => {
        await s.run(`document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('shell').openOverlay('connSettings'); return true`)
        await svc.control('PUT', '/faults', { calls: { 'POST /api/connection/ticket': { times: 20, status: 403, errorCode: 'MEMBER_LINE_DENIED' } } })
        try {
          await trayMenu(watcher, (it) => it.menu.some((e) => e.label === '连接' && e.visible && e.enabled))
          watcher.send('click 连接')
          await watcher.next('clicked')
          const n = await notes.next('notify', 30000)
          assert.equal(n.body, '当前线路不可用')
          await s.waitFor(`return document.visibilityState === 'visible' && !!document.querySelector('[data-testid=conn-error]')`, 15000)
          assert.equal(await s.run(`return document.querySelector('[data-testid=conn-error-title]').textContent.trim()`), '当前线路不可用')
          assert.equal(await tunnelOpenAtHelper(), false)
        } finally {
          await svc.control('DELETE', '/faults')
        }
      }],
    ], startHelper, ['--minimized'])

    // ---- at login: --minimized with both switches on ----
    const settingsDir = join(process.env.XDG_CONFIG_HOME, 'Qira Morvik')
    mkdirSync(settingsDir, { recursive: true })
    writeFileSync(join(settingsDir, 'settings.json'), '{\n  "autoStart": true,\n  "minimizeToTray": true,\n  "autoConnect": true\n}')
    await runInApp(reporter, [
      ['started at login: connected without a window, one success notification, origin "autostart"', async (s) => {
        assert.ok(await waitTunnelAtHelper(true), 'the stand-in opened the tunnel')
        const n = await notes.next('notify')
        assert.match(n.body, /^已连接 · \S/)
        assert.equal(await s.run(`return document.visibilityState`), 'hidden')
        const log = await appLog(s)
        assert.match(log, /\[autostart\] network-available waited_ms=\d+/)
        assert.match(log, /\[conn-mode\] connect mode=\w+ source=\w+ origin=autostart /)
        assert.match(log, /\[tray\] connect ok origin=autostart/)
        await sleep(2000)
        assert.deepEqual(notes.all('notify'), [], 'one notification')
      }],
    ], async () => {
      await stopHelper()
      await startHelper()
    }, ['--minimized'])

    // ---- at login without a network ----
    process.env.QM_TEST_NO_NETWORK = '1'
    process.env.QM_TEST_NETWORK_WAIT_SECONDS = '3'
    const before = readBridgeLog().length
    await runInApp(reporter, [
      ['no network within the bound: "未连接：网络不可用" and no connect', async () => {
        const n = await notes.next('notify', 30000)
        assert.equal(n.body, '未连接：网络不可用')
        assert.equal(await tunnelOpenAtHelper(), false)
        await sleep(2000)
        assert.deepEqual(notes.all('notify'), [])
        assert.match(readBridgeLog().slice(before), /\[notify\] sent id=\d+ kind=no-network action=none/)
      }],
    ], async () => {
      await stopHelper()
      await startHelper()
    }, ['--minimized'])
    delete process.env.QM_TEST_NO_NETWORK
    delete process.env.QM_TEST_NETWORK_WAIT_SECONDS

    // ---- no notification service: one bridge-log line, nothing fails ----
    await notes.stop()
    notes = null
    const quiet = readBridgeLog().length
    await runInApp(reporter, [
      ['without a notification service a connect still works and the log says so once', async (s) => {
        await signInIfNeeded(s)
        await trayMenu(watcher, (it) => it.menu.some((e) => e.label === '连接' && e.visible && e.enabled))
        watcher.send('click 连接')
        await watcher.next('clicked')
        assert.ok(await waitTunnelAtHelper(true), 'the stand-in opened the tunnel')
        await sleep(1500)
        const added = readBridgeLog().slice(quiet)
        assert.equal(added.match(/\[notify\] no-service /g)?.length, 1, added)
        watcher.send('click 断开连接')
        await watcher.next('clicked')
        assert.ok(await waitTunnelAtHelper(false))
      }],
    ], async () => {
      rmSync(join(settingsDir, 'settings.json'), { force: true })
      await stopHelper()
      await startHelper()
    }, ['--minimized'])
  } finally {
    if (notes) await notes.stop()
    if (watcher) await watcher.stop()
    if (svc) await svc.stop()
    await stopHelper()
    await bus.stop()
    rmSync(dir, { recursive: true, force: true })
  }
  reporter.finish()
})
