import { afterEach, describe, expect, it, vi } from 'vitest'
import { configureVpnStore } from '../stores/vpn'
import { defaultSeams, installSeams } from './seams'
import { deferred, fail, flush, logHas, member, native, ok, Service, service, setup, TOKEN, ticketFor, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('connect', () => {
  it('drives the native calls in order and ends connected; disconnect sends the notice', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(102, 'manual')
    await s.connect()
    expect(s.status).toBe('connected')
    expect(s.error).toBeNull()
    expect(s.connectedServerId).toBe(102)
    // Up to the open; the health checks' calls follow it.
    const upToOpen = native.calls.slice(0, native.calls.indexOf('OpenVpn') + 1)
    expect(upToOpen.filter((c) => !c.startsWith('Measure') && c !== 'LogExplicitStop')).toEqual([
      'GetDeviceID',
      'GetUpstreamHost',
      'InitLibrary',
      'RequirePermission',
      'GetSrsCacheDir',
      'SetProfile',
      'GetPublicIP',
      'OpenVpn',
    ])
    const t = service.calls.find((c) => c.key === 'POST /api/connection/ticket')!
    expect(t.body).toEqual({ deviceId: 'ha:machine-1', nodeId: 102, platform: 'Linux' })
    expect(t.headers['X-Member-Ticket-Version']).toBe('3')
    expect(t.headers['x-platform']).toBe('linux')
    expect(s.lastConnectTrace.map((x) => x.step)).toContain('connect-after-open-vpn')
    expect(logHas(s, '[srs] local dir=/home/***/.cache/qmvpn-vpn/srs nonascii=0')).toBe(true)

    native.emit('statistics', [JSON.stringify({ Uplink: 1024, Downlink: 2048 })])
    expect(s.statistics).toMatchObject({ Uplink: 1024 })

    await s.disconnect()
    await s.flushMemberDisconnectNotify()
    expect(s.status).toBe('disconnected')
    expect(s.statistics).toBeNull()
    const d = service.calls.find((c) => c.key === 'POST /api/connection/disconnect')!
    expect(d.body).toEqual({ deviceId: 'ha:machine-1', nodeId: 102, platform: 'Linux', connectionRef: 'cr_' + 'x'.repeat(32) })
    expect(logHas(s, '[VPN635] member.disconnect outcome=sent reason=user-disconnect node=102 ref=1')).toBe(true)
    expect(logHas(s, '[Disconnect] 斷線 reason=user-disconnect')).toBe(true)
  })

  it('a user disconnect while the ticket is fetched: one notice for that ticket, no OpenVpn', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(102, 'manual')
    const gate = deferred()
    service.routes.set('POST /api/connection/ticket', async (b) => {
      await gate.promise
      return ok(ticketFor(b.nodeId))
    })
    const run = s.connect()
    await vi.waitFor(() => expect(service.count('POST /api/connection/ticket')).toBe(1))
    await s.disconnect()
    gate.resolve()
    await run.catch(() => {})
    await vi.waitFor(() => expect(service.count('POST /api/connection/disconnect')).toBe(1))
    await flush()
    const d = service.calls.filter((c) => c.key === 'POST /api/connection/disconnect')
    expect(d.map((c) => c.body)).toEqual([{ deviceId: 'ha:machine-1', nodeId: 102, platform: 'Linux', connectionRef: 'cr_' + 'x'.repeat(32) }])
    expect(native.calls).not.toContain('OpenVpn')
    expect(s.status).toBe('disconnected')
  })

  it('a failure after "connecting" sets the error, closes nothing unopened and logs it', async () => {
    const s = setup()
    await s.loadServers()
    native.openVpn = async () => {
      throw new Error('open vpn failed: configure tun interface: device busy')
    }
    await expect(s.connect()).rejects.toThrow()
    expect(s.status).toBe('disconnected')
    expect(s.error).toContain('啟動 VPN 失敗:')
    expect(s.error).toContain('configure tun interface')
    expect(s.preparing).toBe(false)
    expect(logHas(s, '錯誤: 連線失敗: Error: 啟動 VPN 失敗')).toBe(true)
  })

  it('a pre-step failure writes the pre-stage line', async () => {
    const s = setup()
    await expect(s.connect()).rejects.toThrow('請選擇 VPN 線路')
    expect(s.error).toContain('請選擇 VPN 線路')
    expect(logHas(s, '連線失敗（前置階段）: Error: 請選擇 VPN 線路')).toBe(true)
    expect(native.calls).not.toContain('InitLibrary')
  })

  it('signing out while OpenVpn runs aborts at connect-after-open-vpn, closes, shows no error', async () => {
    const s = setup()
    await s.loadServers()
    const open = deferred()
    native.openVpn = () => open.promise
    const p = s.connect().catch((e) => e)
    for (let i = 0; i < 50 && !native.calls.includes('OpenVpn'); i++) await new Promise((r) => setTimeout(r, 0))
    expect(native.calls).toContain('OpenVpn')
    await s.disconnect() // sign-out disconnects with the default reason
    open.resolve()
    const e = await p
    expect(e.name).toBe('RecoveryExplicitStopError')
    expect(s.status).toBe('disconnected')
    expect(s.error).toBeNull()
    expect(native.calls.filter((c) => c === 'CloseVpn').length).toBe(1)
    expect(logHas(s, '[connect-abort] explicit-stop checkpoint=connect-after-open-vpn origin=user tunnelOpened=true close=completed epoch=0->1')).toBe(true)
  })
})

describe('ticket reuse by a recovery', () => {
  it('reuses only an offered ticket of the same node, once; never its own earlier one', async () => {
    const s = setup()
    await s.loadServers()
    await s.connect()
    const tickets = () => service.calls.filter((c) => c.key === 'POST /api/connection/ticket').length
    await s.disconnect()
    await s.connect(undefined, 'recovery')
    expect(tickets()).toBe(2)
    const offer = await s.fetchConnectTicket(s.selectedServer!, 'recovery', false, null, {})
    expect(tickets()).toBe(3)
    s.offerTicketForReuse(offer)
    await s.disconnect()
    await s.connect(undefined, 'recovery')
    expect(s.status).toBe('connected')
    expect(tickets()).toBe(3)
    await s.disconnect()
    await s.connect(undefined, 'recovery')
    expect(tickets()).toBe(4)
  })
})

describe('connect checks and lines', () => {
  it.each([
    { name: 'no address', patch: { ip: '' } },
    { name: 'port out of range', patch: { port: 0 } },
    { name: 'no configuration', patch: { config: '' } },
  ])('a selected entry that is incomplete refuses the connect: $name', async ({ patch }) => {
    const s = setup()
    await s.loadServers()
    s.servers = s.servers.map((e) => (e.id === s.selectedServerId ? { ...e, ...patch } : e))
    await expect(s.connect()).rejects.toThrow('最新節點配置不完整，暫時不能連線')
    expect(s.error).toContain('最新節點配置不完整，暫時不能連線')
    expect(service.count('POST /api/connection/ticket')).toBe(0)
  })

  it('the configuration snapshot counts host-name legs and the exclusion list', async () => {
    const s = setup()
    let profile: Record<string, any> = {}
    native.ops.SetProfile = async (b64: string) => {
      profile = JSON.parse(atob(b64))
    }
    await s.loadServers()
    await s.connect()
    const exclusions = profile.inbounds[0].route_exclude_address.length
    expect(exclusions).toBeGreaterThan(1)
    // The only leg dials the node's address (an IP): no host-name leg.
    expect(logHas(s, `[cfgsnap] vpn278-cfgsnap legs=0 exclusions=${exclusions} node_ips=1 cp_rules=1 mode=global`)).toBe(true)
  })
})

// Signing out (the shell disconnects, then clears the list) while a connect runs: whatever then
// fails belongs to the stop — no error, no reports, nothing waiting for the next member.
describe('sign-out during a connect', () => {
  afterEach(() => installSeams(defaultSeams))
  type S = ReturnType<typeof setup>
  const signOut = (s: S) => {
    member.user.token = null
    void s.disconnect()
    s.clearServerListForSignOut()
  }
  const rows: Array<{ name: string; arrange: (s: S, out: () => void) => void }> = [
    {
      name: 'before the ticket',
      // The redraw wait, before anything is asked of the service.
      arrange: (_s, out) => configureVpnStore({ frame: async () => out() }),
    },
    {
      name: 'during ticket-config (session revoked)',
      arrange: (_s, out) =>
        service.routes.set('GET /api/v1/member/ticket-config', () => {
          out()
          return fail(401, 'MEMBER_SESSION_REVOKED')
        }),
    },
    {
      name: 'inside a 409 wait',
      arrange: (_s, out) => {
        let n = 0
        service.routes.set('POST /api/connection/ticket', (b) => {
          if (++n === 1) setTimeout(out, 1000)
          return n <= 2 ? fail(409, 'CONCURRENT_CONNECTION_LIMIT') : ok(ticketFor(b.nodeId))
        })
      },
    },
    {
      name: 'during SetProfile',
      arrange: (_s, out) => {
        native.ops.SetProfile = async () => {
          out()
          throw new Error('set profile failed: pipe closed')
        }
      },
    },
    {
      name: 'during OpenVpn',
      arrange: (_s, out) => {
        native.openVpn = async () => {
          out()
          throw new Error('open vpn failed: pipe closed')
        }
      },
    },
  ]
  it.each(rows)('$name', async ({ arrange }) => {
    vi.useFakeTimers()
    const reports: string[] = []
    installSeams({ connectivityReport: (kind) => reports.push(kind), autoLogReport: (st) => reports.push(st) })
    const s = setup()
    await s.loadServers()
    arrange(s, () => signOut(s))
    const p = s.connect().catch((e) => e)
    await vi.advanceTimersByTimeAsync(5000)
    await p
    expect(s.status).toBe('disconnected')
    expect(s.error).toBeNull()
    expect(reports).toEqual([])
    expect(logHas(s, '[connect-abort] explicit-stop')).toBe(true)
    // The next member signs in (the service answers normally again): no error page waits for them.
    service.routes = new Service().routes
    member.user.token = TOKEN
    member.user.name = 'next'
    await s.loadServers()
    expect(s.error).toBeNull()
  })
})
