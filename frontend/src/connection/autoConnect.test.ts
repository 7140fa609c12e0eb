// The connect at login, with a fake tray port and a hand-driven clock.
import { describe, expect, it } from 'vitest'
import { runAutoConnect, type AutoConnectNeeds } from './autoConnect'
import { createNotifications } from './notifications'
import type { TrayPort } from './trayPort'

function rig(opts: { minimized?: boolean; autoStart?: boolean; autoConnect?: boolean; signedIn?: boolean; networkAfterMs?: number | null; helper?: boolean } = {}) {
  const r = {
    t: 0,
    polls: 0,
    lines: [] as string[],
    notices: [] as string[],
    shown: 0,
    hint: 0,
    connects: [] as string[],
    taken: false,
  }
  const port = {
    GetStartInfo: async () => ({ minimized: opts.minimized ?? true, networkWaitSeconds: 60 }),
    GetSettings: async () => ({ autoStart: opts.autoStart ?? true, minimizeToTray: true, autoConnect: opts.autoConnect ?? true }),
    IsNetworkAvailable: async () => {
      r.polls++
      const after = opts.networkAfterMs === undefined ? 0 : opts.networkAfterMs
      return after !== null && r.t >= after
    },
    IsHelperRunning: async () => opts.helper ?? true,
    ShowWindow: async () => {
      r.shown++
    },
    GetWindowState: async () => 'hidden',
    Notify: async (_k: string, _t: string, body: string) => {
      r.notices.push(body)
    },
  } as unknown as TrayPort
  const needs: AutoConnectNeeds = {
    port: () => port,
    signedIn: () => opts.signedIn ?? true,
    connectFrom: async (trigger) => {
      r.connects.push(trigger)
      return true
    },
    notifications: createNotifications(() => port, (l) => r.lines.push(l)),
    requestAuthHint: () => {
      r.hint++
    },
    now: () => r.t,
    sleep: async (ms) => {
      r.t += ms
    },
    log: (l) => r.lines.push(l),
    once: { taken: () => r.taken, take: () => (r.taken = true) },
  }
  return { r, run: () => runAutoConnect(needs) }
}

describe('connect at login', () => {
  it('waits for the network, then connects as the tray does with its own origin', async () => {
    const { r, run } = rig({ networkAfterMs: 5000 })
    expect(await run()).toBe('connected')
    expect(r.connects).toEqual(['autostart'])
    expect(r.t).toBe(5000)
    expect(r.lines).toContain('[autostart] network-available waited_ms=5000')
    // A reloaded page of the same process does not connect again.
    expect(await run()).toBe('not-at-login')
    expect(r.connects).toHaveLength(1)
  })

  it('no network within 60 s: one notification and no connect', async () => {
    const { r, run } = rig({ networkAfterMs: null })
    expect(await run()).toBe('no-network')
    expect(r.t).toBe(60000)
    expect(r.notices).toEqual(['未连接：网络不可用'])
    expect(r.connects).toEqual([])
  })

  it('the helper not running yet: the window with the explanation, never a prompt out of nowhere', async () => {
    const { r, run } = rig({ helper: false })
    expect(await run()).toBe('auth-hint')
    expect(r.hint).toBe(1)
    expect(r.shown).toBe(1)
    expect(r.connects).toEqual([])
  })

  it.each([
    ['a start by hand (not --minimized)', { minimized: false }, 'not-at-login'],
    ['"登录后自动连接" off', { autoConnect: false }, 'off'],
    ['"开机时启动" off (the switch is disabled then)', { autoStart: false }, 'off'],
    ['nobody signed in', { signedIn: false }, 'signed-out'],
  ] as const)('%s: nothing happens', async (_name, opts, outcome) => {
    const { r, run } = rig(opts)
    expect(await run()).toBe(outcome)
    expect(r.connects).toEqual([])
    expect(r.notices).toEqual([])
    expect(r.polls).toBe(0)
  })
})
