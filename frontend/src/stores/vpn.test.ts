import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { MemberNode } from '../api/contract'
import type { MemberPort } from '../connection/member'
import type { NativeOps } from '../connection/native'
import { configureVpnStore, resetVpnDeps, useVpnStore } from './vpn'

// ---- fakes: the native bridge, the member session and the service behind fetch ----

type Handler = (body: any, headers: Record<string, string>) => { status: number; body: unknown } | Promise<{ status: number; body: unknown }>

const ok = (data: unknown) => ({ status: 200, body: { code: 0, msg: 'ok', data } })
const fail = (status: number, errorCode: string, extra: Record<string, unknown> = {}) => ({ status, body: { code: status, msg: errorCode, data: { errorCode, ...extra } } })

const NODES: MemberNode[] = [
  { nodeId: 101, displayName: '香港 01', region: '香港', probeIp: '127.0.0.1', probePort: 2001, health: 'healthy' },
  { nodeId: 102, displayName: '东京 01', region: '日本', probeIp: '127.0.0.1', probePort: 2002, health: 'healthy' },
  { nodeId: 104, displayName: 'Los Angeles 01', region: '美国', probeIp: '127.0.0.1', probePort: 2004, health: 'degraded' },
  { nodeId: 106, displayName: '首尔 01', region: '韩国', probeIp: null, probePort: null, health: 'healthy' },
]

const b64u = (s: string) => btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
const TOKEN = `${b64u('{"alg":"HS256"}')}.${b64u('{"memberAccountId":1}')}.sig`

function ticketFor(nodeId: number) {
  return {
    connectTicketVersion: 3,
    nodeId,
    profiles: [
      {
        protocol: 'sk6-direct',
        server: '127.0.0.1',
        serverPort: 9000 + nodeId,
        publicParams: {},
        auth: {},
        profileSession: { token: 'sess', expiresAt: 4_000_000_000, expired: 4_000_000_000 },
        innerEndpoint: null,
        productionProof: null,
        productionVisible: false,
      },
    ],
    fallbackPriority: ['sk6-direct'],
    nodeConfigJson: { nodeId },
    connectionRef: 'cr_' + 'x'.repeat(32),
    expiresAt: '2099-01-01T00:00:00.000Z',
    ttlSeconds: 3600,
  }
}

class Service {
  routes = new Map<string, Handler>()
  calls: Array<{ key: string; body: any; headers: Record<string, string> }> = []
  constructor() {
    this.routes.set('GET /api/v1/member/ticket-config', () =>
      ok({ connectTicketVersion: 3, nodesEndpoint: '/api/v1/member/nodes', ticketEndpoint: '/api/connection/ticket', refreshBeforeExpirySeconds: 300 }),
    )
    this.routes.set('GET /api/v1/member/nodes', () => ok({ nodes: NODES }))
    this.routes.set('POST /api/connection/ticket', (b) => ok(ticketFor(b.nodeId)))
    this.routes.set('POST /api/connection/disconnect', () => ok({ recorded: true }))
  }
  count(key: string) {
    return this.calls.filter((c) => c.key === key).length
  }
  fetch = async (url: string, init: RequestInit = {}) => {
    const key = `${init.method ?? 'GET'} ${url}`
    const body = init.body ? JSON.parse(String(init.body)) : undefined
    const headers = (init.headers ?? {}) as Record<string, string>
    this.calls.push({ key, body, headers })
    const h = this.routes.get(key)
    const r = h ? await h(body, headers) : fail(404, 'NOT_FOUND')
    return new Response(JSON.stringify(r.body), { status: r.status })
  }
}

interface Deferred<T> {
  promise: Promise<T>
  resolve: (v: T) => void
  reject: (e: unknown) => void
}
function deferred<T = void>(): Deferred<T> {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((a, b) => {
    resolve = a
    reject = b
  })
  return { promise, resolve, reject }
}

function fakeNative(latency: Record<number, number> = { 2001: 30, 2002: 12, 2004: 3 }) {
  const listeners = new Map<string, Array<(...a: any[]) => void>>()
  const calls: string[] = []
  const tray: string[] = []
  const n = {
    calls,
    tray,
    closeVpn: null as null | (() => Promise<void>),
    openVpn: null as null | (() => Promise<void>),
    measure: null as null | ((h: string, p: number) => Promise<number>),
    emit(event: string, ...args: unknown[]) {
      for (const cb of listeners.get(event) ?? []) cb(...args)
    },
    ops: {} as NativeOps,
  }
  const rec =
    <T>(name: string, v: T) =>
    async () => {
      calls.push(name)
      return v
    }
  n.ops = {
    InitLibrary: rec('InitLibrary', undefined),
    RequirePermission: rec('RequirePermission', undefined),
    SetProfile: async (b64: string) => {
      calls.push('SetProfile')
      JSON.parse(atob(b64))
    },
    OpenVpn: async () => {
      calls.push('OpenVpn')
      if (n.openVpn) return n.openVpn()
    },
    CloseVpn: async () => {
      calls.push('CloseVpn')
      if (n.closeVpn) return n.closeVpn()
    },
    LogExplicitStop: rec('LogExplicitStop', undefined),
    FlushAppLogTail: rec('FlushAppLogTail', undefined),
    GetDeviceID: rec('GetDeviceID', 'machine-1'),
    GetClientInfo: rec('GetClientInfo', { platform: 'linux', deviceId: 'machine-1' }),
    GetSrsCacheDir: rec('GetSrsCacheDir', '/home/member/.cache/qmvpn-vpn/srs'),
    GetUpstreamHost: rec('GetUpstreamHost', 'api.example.net'),
    GetPublicIP: rec('GetPublicIP', '203.0.113.9'),
    MeasureNodeLatency: async (h: string, p: number) => {
      calls.push(`Measure:${p}`)
      if (n.measure) return n.measure(h, p)
      if (!(p in latency)) throw new Error('refused')
      return latency[p]
    },
    SetTrayStatus: async (node: string) => {
      tray.push(node)
    },
    on: (event: string, cb: (...a: any[]) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), cb])
      return () => {}
    },
  }
  return n
}

function fakeMember(user = { token: TOKEN as string | null, name: 'demo' }): MemberPort & { user: typeof user } {
  return {
    user,
    token: () => user.token,
    username: () => user.name,
    withMemberToken: (call) => call(user.token ?? ''),
    refresh: async () => false,
    serviceDeviceId: async (raw) => `ha:${raw}`,
    platform: async () => 'Linux',
  }
}

let service: Service
let native: ReturnType<typeof fakeNative>
let member: ReturnType<typeof fakeMember>
let now = 1_700_000_000_000

function setup(opts: { realTime?: boolean } = {}) {
  service = new Service()
  native = fakeNative()
  member = fakeMember()
  vi.stubGlobal('fetch', service.fetch)
  configureVpnStore({
    native: native.ops,
    member,
    now: () => (opts.realTime ? Date.now() : now),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    frame: async () => {},
    dispatch: () => {},
    storage: null,
  })
  setActivePinia(createPinia())
  const s = useVpnStore()
  s.attachEvents()
  return s
}

const logHas = (s: ReturnType<typeof useVpnStore>, part: string) => s.appLog.some((l) => l.includes(part))
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

beforeEach(() => {
  now = 1_700_000_000_000
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  resetVpnDeps()
})

// ---- the list ----

describe('server list', () => {
  it('loads entries, selects the first, measures in batches and carries latencies over', async () => {
    const s = setup()
    await s.loadServers()
    expect(s.servers.map((e) => e.id)).toEqual([101, 102, 104, 106])
    expect(s.selectedServerId).toBe(101)
    expect(logHas(s, '[member] 已載入 4 個伺服器 source=network')).toBe(true)
    await flush()
    expect(s.servers.map((e) => e.latencyMs)).toEqual([30, 12, 3, null])
    expect(logHas(s, '[latency] scope=member targets=3 ok=3')).toBe(true)
    // A second load keeps the latencies until the new measurement lands.
    native.measure = () => new Promise(() => {})
    await s.loadServers()
    expect(s.servers.map((e) => e.latencyMs)).toEqual([30, 12, 3, null])
  })

  it('is single-flight and discards answers for another user', async () => {
    const s = setup()
    const gate = deferred()
    service.routes.set('GET /api/v1/member/nodes', async () => {
      await gate.promise
      return ok({ nodes: NODES })
    })
    const a = s.loadServers()
    const b = s.loadServers()
    await flush()
    member.user.name = 'someone-else'
    gate.resolve()
    await expect(a).rejects.toThrow('登入身分已切換，忽略舊節點列表回應')
    await expect(b).rejects.toThrow('登入身分已切換，忽略舊節點列表回應')
    expect(service.count('GET /api/v1/member/nodes')).toBe(1)
    expect(s.servers).toEqual([])
    expect(s.error).toBeNull()
  })

  it('measures in batches of 6, failed targets become null, and stops when the status leaves disconnected', async () => {
    const s = setup()
    const many: MemberNode[] = Array.from({ length: 8 }, (_, i) => ({ nodeId: i + 1, displayName: `N${i}`, region: '', probeIp: '127.0.0.1', probePort: 3000 + i, health: 'healthy' as const }))
    service.routes.set('GET /api/v1/member/nodes', () => ok({ nodes: many }))
    const batch1 = deferred()
    const started: number[] = []
    native.measure = async (_h, p) => {
      started.push(p)
      if (p < 3006) await batch1.promise
      if (p === 3001) throw new Error('refused')
      return 5
    }
    await s.loadServers()
    await flush()
    expect(started).toEqual([3000, 3001, 3002, 3003, 3004, 3005]) // the second batch waits for the first
    batch1.resolve()
    await flush()
    expect(started.length).toBe(8)
    await flush()
    expect(s.servers.map((e) => e.latencyMs)).toEqual([5, null, 5, 5, 5, 5, 5, 5])

    // A measurement that sees the status change applies nothing.
    const gate = deferred()
    native.measure = async () => {
      await gate.promise
      return 99
    }
    const m = s.measureLatencies(s.scope, s.servers)
    s.status = 'connecting'
    gate.resolve()
    await m
    expect(s.servers[0].latencyMs).toBe(5)
    expect(logHas(s, '[latency] scope=member aborted reason=not-disconnected status=connecting targets=8')).toBe(true)
    await s.measureLatencies(s.scope, s.servers)
    expect(logHas(s, '[latency] scope=member skipped reason=not-disconnected status=connecting')).toBe(true)
  })

  it('profile-not-found: two retries 30 s apart, the third answer clears — deferred while connected', async () => {
    vi.useFakeTimers()
    const s = setup()
    await s.loadServers()
    await flush()
    service.routes.set('GET /api/v1/member/nodes', () => fail(404, 'MEMBER_SERVICE_PROFILE_NOT_FOUND'))
    s.status = 'connected'
    s.connectedServerId = 101
    await expect(s.loadServers()).rejects.toThrow('MEMBER_NODES:MEMBER_SERVICE_PROFILE_NOT_FOUND')
    expect(logHas(s, '[VPN594] nodes_clear_pending count=1 api_stage=nodes retry_scheduled=true vpn_connected=true')).toBe(true)
    await vi.advanceTimersByTimeAsync(30000)
    expect(logHas(s, '[VPN594] pnf_retry_fired')).toBe(true)
    expect(logHas(s, 'nodes_clear_pending count=2')).toBe(true)
    await vi.advanceTimersByTimeAsync(30000)
    expect(logHas(s, '[VPN594] nodes_clear_deferred')).toBe(true)
    expect(s.servers.length).toBe(4) // still visible while the tunnel is up
    await s.disconnect('user-disconnect')
    expect(s.servers).toEqual([])
    expect(s.memberNodesUnavailable).toBe(true)
    expect(logHas(s, 'stage=cleared_after_disconnect api_stage=nodes prev_count=4 count=0')).toBe(true)
    // No fourth retry is scheduled.
    const before = service.count('GET /api/v1/member/nodes')
    await vi.advanceTimersByTimeAsync(60000)
    expect(service.count('GET /api/v1/member/nodes')).toBe(before)
  })

  it('the third profile-not-found answer while disconnected clears at once; a good load resets', async () => {
    vi.useFakeTimers()
    const s = setup()
    service.routes.set('GET /api/v1/member/ticket-config', () => fail(404, 'MEMBER_SERVICE_PROFILE_NOT_FOUND'))
    await expect(s.loadServers()).rejects.toThrow()
    await vi.advanceTimersByTimeAsync(60000)
    expect(logHas(s, '[VPN594] nodes_cleared reason=profile_not_found stage=immediate api_stage=ticket_config prev_count=0 count=0')).toBe(true)
    expect(s.memberNodesUnavailable).toBe(true)
    expect(s.error).toBeNull() // the "no nodes" state is not an error page
    service.routes.set('GET /api/v1/member/ticket-config', () =>
      ok({ connectTicketVersion: 3, nodesEndpoint: '/api/v1/member/nodes', ticketEndpoint: '/api/connection/ticket', refreshBeforeExpirySeconds: 300 }),
    )
    await s.loadServers()
    expect(s.memberNodesUnavailable).toBe(false)
    expect(logHas(s, '[VPN594] pnf_streak_reset reason=catalogue_ok')).toBe(true)
  })

  it('any other failure with an empty list opens the error page', async () => {
    const s = setup()
    service.routes.set('GET /api/v1/member/nodes', () => fail(503, 'BACKEND_TEMPORARY_FAILURE'))
    await expect(s.loadServers()).rejects.toThrow()
    expect(s.error).toBe('MEMBER_NODES:BACKEND_TEMPORARY_FAILURE')
    expect(logHas(s, '錯誤: [member] 載入伺服器失敗: MEMBER_NODES:BACKEND_TEMPORARY_FAILURE')).toBe(true)
  })
})

describe('choosing a node', () => {
  it('smart choice picks the lowest healthy latency and is coalesced', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    s.selectServer(104, 'manual')
    const a = s.smartSelectServer('home')
    const b = s.smartSelectServer('servers')
    await Promise.all([a, b])
    expect(s.appLog.filter((l) => l.includes('[smart-pick] reason=')).length).toBe(1)
    expect(s.selectedServerId).toBe(102) // 104 is faster but degraded
    expect(s.userPickedServer).toBe(false)
    expect(logHas(s, '[smart-pick] coalesced trigger=servers')).toBe(true)
    expect(logHas(s, '[smart-pick] reason=lowest chosen=102 ms=12 candidates=2 have_latency=3 fresh=yes status=disconnected trigger=home')).toBe(true)
  })

  it('while connected: same node changes only the pick; back to automatic defers the node in use', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(101, 'manual')
    await s.connect()
    expect(s.status).toBe('connected')
    await s.selectServer(101, 'manual')
    expect(logHas(s, '[node-pick] mode=manual same-node id=101')).toBe(true)
    s.clearManualPick('servers')
    expect(s.smartPickDeferredId).toBe(101)
    expect(logHas(s, '[node-pick] mode=smart cleared=101 status=connected trigger=servers deferred=101')).toBe(true)
    // No measurement through the tunnel: the automatic choice uses earlier latencies.
    const measured = native.calls.filter((c) => c.startsWith('Measure')).length
    await s.smartSelectServer('servers')
    expect(native.calls.filter((c) => c.startsWith('Measure')).length).toBe(measured)
  })
})

// ---- connect ----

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
    expect(native.calls.filter((c) => !c.startsWith('Measure') && c !== 'LogExplicitStop')).toEqual([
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

  it('409 concurrent limit: one repeat after 3 s, then the error', async () => {
    vi.useFakeTimers()
    const s = setup()
    await s.loadServers()
    service.routes.set('POST /api/connection/ticket', () => fail(409, 'CONCURRENT_CONNECTION_LIMIT'))
    const p = s.connect().catch((e) => e)
    await vi.advanceTimersByTimeAsync(2999)
    expect(service.count('POST /api/connection/ticket')).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    await p
    expect(service.count('POST /api/connection/ticket')).toBe(2)
    expect(s.error).toContain('MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT')
    expect(logHas(s, '[vpn635-409-retry] code=CONCURRENT_CONNECTION_LIMIT n=1 wait_ms=3000 node=101 origin=user')).toBe(true)
  })

  it('policy 409s repeat after 2 and 4 s and succeed', async () => {
    vi.useFakeTimers()
    const s = setup()
    await s.loadServers()
    let n = 0
    service.routes.set('POST /api/connection/ticket', (b) => (++n <= 2 ? fail(409, 'MEMBER_NATIVE_POLICY_STALE') : ok(ticketFor(b.nodeId))))
    const p = s.connect()
    await vi.advanceTimersByTimeAsync(6000)
    await p
    expect(s.status).toBe('connected')
    expect(logHas(s, '[vpn635-409-ok] n=2 node=101')).toBe(true)
  })

  it('a pending node blocks further smart connects for 30 s but not a hand-picked one', async () => {
    vi.useFakeTimers()
    const s = setup()
    await s.loadServers()
    await vi.advanceTimersByTimeAsync(0)
    service.routes.set('POST /api/connection/ticket', () => fail(503, 'MEMBER_V3_MATERIALIZATION_PENDING'))
    await s.connect().catch(() => {})
    expect(s.error!.split('\n')[0]).toBe('Error: MEMBER_TICKET:MEMBER_V3_MATERIALIZATION_PENDING')
    expect(logHas(s, '[ticket-backoff-open] kind=pending node=101 wait_ms=30000 source=default')).toBe(true)
    s.clearError()
    const before = service.count('POST /api/connection/ticket')
    await s.connect().catch(() => {})
    expect(s.error).toContain('MEMBER_PENDING_WINDOW')
    expect(service.count('POST /api/connection/ticket')).toBe(before)
    expect(s.backoffRemainMs('pending', 101)).toBe(30000)
    // Picked by hand: the window does not apply.
    s.clearError()
    await s.selectServer(101, 'manual')
    await s.connect().catch(() => {})
    expect(service.count('POST /api/connection/ticket')).toBe(before + 1)
  })

  it('rate limit opens the global window', async () => {
    const s = setup()
    await s.loadServers()
    service.routes.set('POST /api/connection/ticket', () => fail(429, 'BACKEND_TEMPORARY_FAILURE', { reason: 'rate_limited', retryAfterSeconds: 20 }))
    await s.connect().catch(() => {})
    expect(s.error).toContain('MEMBER_TICKET:RATE_LIMITED')
    expect(s.backoffRemainMs('rate_limit')).toBe(20000)
  })

  it('a ticket of another version is refused', async () => {
    const s = setup()
    await s.loadServers()
    service.routes.set('POST /api/connection/ticket', (b) => ok({ ...ticketFor(b.nodeId), connectTicketVersion: 2 }))
    await s.connect().catch(() => {})
    expect(s.error).toContain('MEMBER_TICKET_VERSION_MISMATCH')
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

describe('disconnect', () => {
  async function connected() {
    const s = setup()
    await s.loadServers()
    await s.connect()
    return s
  }

  it('stays disconnecting while CloseVpn has not answered, and logs it truthfully', async () => {
    vi.useFakeTimers()
    const s = await connected()
    const close = deferred()
    native.closeVpn = () => close.promise
    const p = s.disconnect()
    await vi.advanceTimersByTimeAsync(9000)
    expect(s.status).toBe('disconnecting')
    expect(logHas(s, '警告: 切換較慢，正在重新連線')).toBe(true)
    expect(logHas(s, 'still running after 8s')).toBe(true)
    expect(logHas(s, 'force-killing')).toBe(false)
    now += 9000
    close.resolve()
    await p
    expect(s.status).toBe('disconnected')
    expect(logHas(s, '[closeVpn] slow path (>3s) — native close eventually returned')).toBe(true)
  })

  it('a failing CloseVpn rolls back to connected with the error', async () => {
    const s = await connected()
    native.closeVpn = async () => {
      throw new Error('sbox.close failed')
    }
    await expect(s.disconnect()).rejects.toThrow('sbox.close failed')
    expect(s.status).toBe('connected')
    expect(s.connectedServerId).toBe(101)
    expect(s.error).toContain('sbox.close failed')
    expect(logHas(s, '斷線失敗: Error: sbox.close failed')).toBe(true)
    expect(service.count('POST /api/connection/disconnect')).toBe(0)
  })

  it('the engine reporting disconnected drops to disconnected without an error', async () => {
    const s = await connected()
    native.emit('vpn-status', ['disconnected'])
    expect(s.status).toBe('disconnected')
    expect(s.error).toBeNull()
    expect(native.calls).toContain('FlushAppLogTail')
    expect(native.calls).not.toContain('CloseVpn')
    native.emit('status', ['permission ungranted'])
    expect(s.hasPermission).toBe(false)
  })

  it('node switch disconnects, waits and ends connected to the new node', async () => {
    vi.useFakeTimers()
    const s = await connected()
    const p = s.selectServer(102, 'manual')
    await vi.advanceTimersByTimeAsync(800)
    await p
    expect(s.status).toBe('connected')
    expect(s.connectedServerId).toBe(102)
    expect(s.manualPickId).toBe(102)
    expect(logHas(s, '切換節點 → id=102（斷舊→連新）')).toBe(true)
    // The cool-down refuses another switch right away.
    await s.selectServer(101, 'manual')
    expect(logHas(s, '[node-pick] mode=manual skipped=cooldown id=101')).toBe(true)
    // The tray named each node while connected to it, and none in between.
    expect(native.tray).toEqual(['', '香港 01', '', '东京 01'])
  })

  it('the tray\'s "断开连接" (tunnel already closed) runs the member\'s disconnect without a second close', async () => {
    const s = await connected()
    await flush()
    expect(native.tray).toEqual(['', '香港 01'])
    native.emit('tray-disconnect')
    await flush()
    await s.flushMemberDisconnectNotify()
    expect(s.status).toBe('disconnected')
    expect(s.connectedServerId).toBeNull()
    expect(s.error).toBeNull()
    expect(native.calls).not.toContain('CloseVpn')
    expect(native.tray).toEqual(['', '香港 01', ''])
    expect(logHas(s, '[VPN635] member.disconnect outcome=sent reason=user-disconnect node=101 ref=1')).toBe(true)
    expect(logHas(s, '[Disconnect] 斷線 reason=user-disconnect')).toBe(true)
    // Heard again once disconnected, it changes nothing.
    native.emit('tray-disconnect')
    await flush()
    expect(service.count('POST /api/connection/disconnect')).toBe(1)
  })
})

describe('routing mode', () => {
  it('offline saves the preference; connected applies a rebuilt profile', async () => {
    const s = setup()
    expect(await s.switchRoutingMode('global')).toBe('noop')
    expect(await s.switchRoutingMode('smart')).toBe('saved-offline')
    expect(s.routingModePreferred).toBe('smart')
    await s.loadServers()
    await s.connect()
    expect(s.routingModeEffective).toBe('smart')
    expect(await s.switchRoutingMode('global')).toBe('applied')
    expect(s.routingModeEffective).toBe('global')
    native.ops.SetProfile = async () => {
      throw new Error('bad profile')
    }
    expect(await s.switchRoutingMode('smart')).toBe('disconnected')
    expect(s.status).toBe('disconnected')
  })
})

describe('app log', () => {
  it('prefixes levels and keeps the last 800 lines', () => {
    const s = setup()
    s.emitLog('a', 'error')
    s.emitLog('b', 'warn')
    s.emitLog('c', 'debug')
    s.emitLog('d')
    expect(s.appLog.map((l) => l.slice(25))).toEqual(['錯誤: a', '警告: b', 'DEBUG: c', 'd'])
    for (let i = 0; i < 900; i++) s.emitLog(`x${i}`)
    expect(s.appLog.length).toBe(800)
    expect(s.appLog[799].endsWith('x899')).toBe(true)
  })
})
