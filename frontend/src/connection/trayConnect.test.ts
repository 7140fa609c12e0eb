// Connecting from outside the window and the notifications around it, on the whole connection
// store with the fakes of test/vpnStore and a fake tray port (window state, notifications).
import { afterEach, describe, expect, it } from 'vitest'
import { connected, fail, flush, logHas, native, service, setup, useVpnFixtureHooks } from '../test/vpnStore'
import type { WindowState } from './notifyRules'
import { configureTrayPort, resetTrayPort, type TrayPort } from './trayPort'

useVpnFixtureHooks()
afterEach(() => resetTrayPort())

interface FakePort {
  window: WindowState
  trayStates: string[]
  notices: Array<{ kind: string; title: string; body: string; reconnect: boolean }>
  shown: number
  emit: (event: string, ...a: unknown[]) => void
  port: TrayPort
}

function fakePort(window: WindowState = 'hidden'): FakePort {
  const listeners = new Map<string, (...a: any[]) => void>()
  const p: FakePort = {
    window,
    trayStates: [],
    notices: [],
    shown: 0,
    emit: (event: string, ...a: unknown[]) => listeners.get(event)?.(...a),
    port: {
      SetTrayConnect: async (s) => {
        p.trayStates.push(s)
      },
      GetWindowState: async () => p.window,
      Notify: async (kind, title, body, reconnect) => {
        p.notices.push({ kind, title, body, reconnect })
      },
      ShowWindow: async () => {
        p.shown++
      },
      IsNetworkAvailable: async () => true,
      GetStartInfo: async () => ({ minimized: false, networkWaitSeconds: 60 }),
      GetSettings: async () => ({ autoStart: false, autoConnect: false }),
      IsHelperRunning: async () => true,
      on: (event, cb) => {
        listeners.set(event, cb)
        return () => listeners.delete(event)
      },
    },
  }
  configureTrayPort(p.port)
  return p
}

// Lets the flow run until `done` holds (each step of the connect is a few promise turns).
async function until(done: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !done(); i++) await flush()
}

const bodies = (p: FakePort) => p.notices.map((n) => n.body)

describe('connect from the tray', () => {
  it('runs the connect with origin "tray", reports the entry busy then ready, and says so once connected', async () => {
    const p = fakePort('hidden')
    const s = setup()
    s.attachTray(() => true)
    await flush()
    expect(p.trayStates).toEqual(['ready'])
    p.emit('tray-connect', 'tray')
    expect(p.trayStates.at(-1)).toBe('connecting')
    await until(() => p.notices.length > 0)
    expect(s.status).toBe('connected')
    expect(logHas(s, '[conn-mode] connect mode=')).toBe(true)
    expect(s.appLog.some((l) => /\[conn-mode\] connect .* origin=tray /.test(l))).toBe(true)
    expect(p.notices).toEqual([{ kind: 'connected', title: 'Qira Morvik VPN', body: '已连接 · 东京 01', reconnect: false }])
    expect(p.trayStates.at(-1)).toBe('ready')
    expect([p.shown, s.errorPageRequests]).toEqual([0, 0])
    // Heard while connected (a late click): nothing more happens.
    p.emit('tray-connect', 'tray')
    await flush()
    expect(p.notices).toHaveLength(1)
    expect(logHas(s, '[tray] connect ignored origin=tray via=tray status=connected')).toBe(true)
  })

  it('a failure shows the window on the error and, hidden, tells the error page title', async () => {
    const p = fakePort('hidden')
    const s = setup()
    s.attachTray(() => true)
    await s.loadServers()
    service.routes.set('POST /api/connection/ticket', () => fail(403, 'MEMBER_LINE_DENIED'))
    expect(await s.connectFromTray('tray')).toBe(false)
    expect(s.status).toBe('disconnected')
    expect(s.error).toContain('MEMBER_LINE_DENIED')
    expect(p.shown).toBe(1)
    expect(s.errorPageRequests).toBe(1)
    expect(p.notices).toEqual([{ kind: 'connect-failed', title: 'Qira Morvik VPN', body: '当前线路不可用', reconnect: false }])
    expect(p.trayStates.at(-1)).toBe('ready')
  })

  it('before the first authorisation prompt: the window with the explanation instead of a prompt from nowhere', async () => {
    const p = fakePort('hidden')
    p.port.IsHelperRunning = async () => false
    const s = setup()
    s.attachTray(() => true)
    await s.loadServers()
    expect(await s.connectFromTray('tray')).toBe(false)
    expect([s.authHintPending, p.shown]).toEqual([true, 1])
    expect(native.calls).not.toContain('RequirePermission')
    expect(p.trayStates.at(-1)).toBe('ready')
    expect(logHas(s, '[tray] connect held origin=tray via=tray reason=auth-hint')).toBe(true)
  })

  it('not signed in: no entry, and a late request connects nothing', async () => {
    const p = fakePort('hidden')
    const s = setup()
    s.attachTray(() => false)
    await flush()
    expect(p.trayStates).toEqual(['none'])
    p.emit('tray-connect', 'notification')
    await flush()
    expect(native.calls).not.toContain('OpenVpn')
    expect(p.notices).toEqual([])
  })
})

describe('the notification when the tunnel is lost', () => {
  it('an engine drop while hidden: exactly one, with "重新连接"; its action connects again', async () => {
    const p = fakePort('hidden')
    const s = await connected()
    s.attachTray(() => true)
    native.emit('vpn-status', ['disconnected'])
    native.emit('vpn-status', ['disconnected'])
    await flush()
    expect(s.status).toBe('disconnected')
    expect(p.notices).toEqual([{ kind: 'drop', title: 'Qira Morvik VPN', body: '连接已中断', reconnect: true }])
    p.emit('tray-connect', ['notification'])
    await until(() => p.notices.length > 1)
    expect(s.status).toBe('connected')
    expect(bodies(p)).toEqual(['连接已中断', '已连接 · 东京 01'])
  })

  it('a drop with the window focused tells nothing', async () => {
    const p = fakePort('focused')
    const s = await connected()
    native.emit('vpn-status', ['disconnected'])
    await flush()
    expect(s.status).toBe('disconnected')
    expect(p.notices).toEqual([])
    expect(logHas(s, '[notify] cause=drop window=focused notify=0')).toBe(true)
  })

  it('stops the member chose tell nothing; a tear-down by the service does', async () => {
    const p = fakePort('unfocused')
    let s = await connected()
    await s.disconnect()
    await flush()
    expect(p.notices).toEqual([])

    s = await connected()
    await s.switchNode(102, 'user')
    await flush()
    expect(s.status).toBe('connected')
    expect(p.notices).toEqual([])

    await s.disconnect('quota-exhausted')
    await flush()
    expect(s.status).toBe('disconnected')
    expect(bodies(p)).toEqual(['连接已中断'])
  })
})
