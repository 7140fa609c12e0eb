// End-to-end: the VPN session from the page against the `sbox` stand-in — InitLibrary,
// RequirePermission, SetProfile, OpenVpn; `statistics` and `sing-box-log` events reach EventsOn;
// CloseVpn sends the three "[close]" texts; closing the window then skips the teardown. A second
// run opens without closing and the window's close tears the tunnel down ("teardown=ok").
// Usage: node session.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { Reporter, runInApp, runSuite, sbox, sleep } from './harness.mjs'
import { freePort } from './webdriver.mjs'

const coreLog = () => join(process.env.LOCALAPPDATA, 'qiramorvik-vpn', 'logs', 'singbox.log')
const readCore = () => (existsSync(coreLog()) ? readFileSync(coreLog(), 'utf8') : '')

const connect = `
  const profile = btoa(JSON.stringify({ inbounds: [{ type: 'tun', tag: 'tun-in', interface_name: 'qmvpn0' }] }));
  await window.go.main.VPNHelper.InitLibrary();
  await window.go.main.VPNHelper.RequirePermission();
  await window.go.main.VPNHelper.SetProfile(profile);`

// Closes the window through WebDriver and returns the app-exit line it wrote.
async function closeWindow(s) {
  const before = readCore().length
  await s.driver.request('DELETE', `/session/${s.id}/window`).catch(() => {})
  let added = ''
  for (let i = 0; i < 200 && !added.includes('app-exit'); i++) {
    await sleep(100)
    added = readCore().slice(before)
  }
  const lines = added.split('\n').filter((l) => l.includes('[LOGSESS] app-exit'))
  assert.equal(lines.length, 1, added)
  return lines[0]
}

const firstRun = [
  ['Platform and DeviceModel name this build', async (s) => {
    const r = await s.run(`return [await window.go.main.VPNHelper.Platform(), await window.go.main.VPNHelper.DeviceModel(),
      await window.go.main.VPNHelper.SetObserver()]`)
    assert.equal(r[0], 'linux')
    assert.match(r[1], /^Linux Desktop \((amd64|arm64|386|arm|riscv64)\)$/)
    assert.equal(r[2], null)
  }],
  ['OpenVpn from the page: statistics and sing-box-log events arrive, CloseVpn sends the three [close] texts', async (s) => {
    const r = await s.run(`
      window.__got = { stats: [], lines: [], drops: [] };
      window.runtime.EventsOn('statistics', (a) => window.__got.stats.push(a));
      window.runtime.EventsOn('sing-box-log', (a) => window.__got.lines.push(...a));
      window.runtime.EventsOn('vpn-native-drop', (a) => window.__got.drops.push(...a));
      ${connect}
      const opened = await window.go.main.VPNHelper.OpenVpn();
      for (let i = 0; i < 100 && (window.__got.stats.length < 2 || window.__got.lines.length < 3); i++)
        await new Promise((r) => setTimeout(r, 100));
      const closed = await window.go.main.VPNHelper.CloseVpn();
      await new Promise((r) => setTimeout(r, 300));
      return { opened: opened === undefined, closed: closed === undefined, stats: window.__got.stats.slice(0, 1),
               lines: window.__got.lines, drops: window.__got.drops }`)
    assert.equal(r.opened, true)
    assert.equal(r.closed, true)
    assert.equal(r.stats.length, 1)
    const sample = JSON.parse(r.stats[0][0])
    assert.deepEqual(Object.keys(sample), ['Memory', 'Goroutines', 'ConnectionsIn', 'ConnectionsOut',
      'TrafficAvailable', 'Uplink', 'Downlink', 'UplinkTotal', 'DownlinkTotal'])
    assert.ok(r.lines.length >= 3, JSON.stringify(r.lines))
    assert.ok(r.lines.some((l) => /^(INFO|DEBUG|WARN|ERROR)\[\d{4}\]/.test(l)), JSON.stringify(r.lines))
    assert.deepEqual(r.drops.filter((d) => d.startsWith('[close]')),
      ['[close] 開始拆除隧道', '[close] 拆除隧道完成 drainMs=400'])
    const log = readCore()
    for (const m of ['[LOGSESS] vpn375-sub-armed', '[vpn375-opened-ok]', '[vpn375-opening-withheld]',
      '[LOGSESS] 斷線收尾 stage=pre-stop', '[LOGSESS] 斷線收尾 stage=drained drainMs=400 err=none'])
      assert.ok(log.includes(m), m)
  }],
  ['a second open and close in the same window succeed', async (s) => {
    const r = await s.run(`
      const a = await window.go.main.VPNHelper.OpenVpn();
      const b = await window.go.main.VPNHelper.CloseVpn();
      return [a === undefined, b === undefined]`)
    assert.deepEqual(r, [true, true])
  }],
  ['closing the window with no tunnel open skips the teardown', async (s) => {
    const line = await closeWindow(s)
    assert.match(line, /app-exit reason=close tunnel=down teardown=skipped /)
  }],
]

const secondRun = [
  ['an open tunnel is torn down when the window closes', async (s) => {
    const r = await s.run(`${connect}
      return (await window.go.main.VPNHelper.OpenVpn()) === undefined`)
    assert.equal(r, true)
    const line = await closeWindow(s)
    assert.match(line, /app-exit reason=close tunnel=up teardown=ok teardownMs=\d+ timeoutMs=15000 err=none$/)
  }],
]

runSuite(process.argv[2], async () => {
  const reporter = new Reporter(process.argv[2])
  process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
  process.env.SBOX_PIPE_SCOPE = `e2e-session-${process.pid}`
  process.env.SBOX_CMD_PORT = String(await freePort())
  process.env.SBOX_FAULTS = JSON.stringify({ statusIntervalMs: 200, log: { batchMs: 200 } })
  const socketName = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`
  const listening = () =>
    readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${socketName}`))
  const helper = spawn(sbox, [], { stdio: 'ignore', env: process.env })
  try {
    const ready = async () => {
      for (let i = 0; i < 100 && !listening(); i++) await sleep(100)
      assert.ok(listening(), `the stand-in serves ${socketName}`)
    }
    await runInApp(reporter, firstRun, ready)
    await runInApp(reporter, secondRun, ready)
  } finally {
    helper.kill('SIGTERM')
  }
  reporter.finish()
})
