// Fakes for the connection store's tests: the native bridge, the member session and the service
// behind fetch, with `setup()` giving a store wired to them. Shared by the Vitest files beside
// each piece of the store.
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, vi } from 'vitest'
import type { MemberNode } from '../api/contract'
import type { MemberPort } from '../connection/member'
import type { NativeOps } from '../connection/native'
import { configureVpnStore, resetVpnDeps, useVpnStore } from '../stores/vpn'

type Handler = (body: any, headers: Record<string, string>, signal?: AbortSignal | null) => { status: number; body: unknown } | Promise<{ status: number; body: unknown }>

export const ok = (data: unknown) => ({ status: 200, body: { code: 0, msg: 'ok', data } })
export const fail = (status: number, errorCode: string, extra: Record<string, unknown> = {}) => ({ status, body: { code: status, msg: errorCode, data: { errorCode, ...extra } } })

export const NODES: MemberNode[] = [
  { nodeId: 101, displayName: '香港 01', region: '香港', probeIp: '127.0.0.1', probePort: 2001, health: 'healthy' },
  { nodeId: 102, displayName: '东京 01', region: '日本', probeIp: '127.0.0.1', probePort: 2002, health: 'healthy' },
  { nodeId: 104, displayName: 'Los Angeles 01', region: '美国', probeIp: '127.0.0.1', probePort: 2004, health: 'degraded' },
  { nodeId: 106, displayName: '首尔 01', region: '韩国', probeIp: null, probePort: null, health: 'healthy' },
]

const b64u = (s: string) => btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
export const TOKEN = `${b64u('{"alg":"HS256"}')}.${b64u('{"memberAccountId":1}')}.sig`

export function ticketFor(nodeId: number) {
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

export class Service {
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
    const r = h ? await h(body, headers, init.signal) : fail(404, 'NOT_FOUND')
    return new Response(JSON.stringify(r.body), { status: r.status })
  }
}

export interface Deferred<T> {
  promise: Promise<T>
  resolve: (v: T) => void
  reject: (e: unknown) => void
}
export function deferred<T = void>(): Deferred<T> {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((a, b) => {
    resolve = a
    reject = b
  })
  return { promise, resolve, reject }
}

export function fakeNative(latency: Record<number, number> = { 2001: 30, 2002: 12, 2004: 3 }) {
  const listeners = new Map<string, Array<(...a: any[]) => void>>()
  const calls: string[] = []
  const tray: string[] = []
  const n = {
    calls,
    tray,
    closeVpn: null as null | (() => Promise<void>),
    openVpn: null as null | (() => Promise<void>),
    rebuild: null as null | (() => Promise<void>),
    /** The profiles handed to RebuildProfile, decoded. */
    rebuilt: [] as Array<Record<string, any>>,
    measure: null as null | ((h: string, p: number) => Promise<number>),
    /** What GetPublicIP, GetStatus and the reachability checks answer (replaceable per test). */
    publicIp: (): string | Promise<string> => '203.0.113.9',
    status: (): string | Promise<string> => '{"generation":1,"pipeAlive":true,"sampleAgeMs":500}',
    reach: (): string | Promise<string> => 'ok|fake',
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
    RebuildProfile: async (b64: string) => {
      calls.push('RebuildProfile')
      n.rebuilt.push(JSON.parse(atob(b64)))
      if (n.rebuild) return n.rebuild()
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
    GetPublicIP: async () => {
      calls.push('GetPublicIP')
      return n.publicIp()
    },
    GetStatus: async () => {
      calls.push('GetStatus')
      return n.status()
    },
    CheckInternetReachable: async () => {
      calls.push('CheckInternetReachable')
      return n.reach()
    },
    CheckInternetReachableResume: async () => {
      calls.push('CheckInternetReachableResume')
      return n.reach()
    },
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

export function fakeMember(user = { token: TOKEN as string | null, name: 'demo' }): MemberPort & { user: typeof user } {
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

export let service: Service
export let native: ReturnType<typeof fakeNative>
export let member: ReturnType<typeof fakeMember>
/** The store's clock unless a test asks for real time. */
export const clock = { now: 1_700_000_000_000 }

export function setup(opts: { realTime?: boolean } = {}) {
  service = new Service()
  native = fakeNative()
  member = fakeMember()
  vi.stubGlobal('fetch', service.fetch)
  configureVpnStore({
    native: native.ops,
    member,
    now: () => (opts.realTime ? Date.now() : clock.now),
    // Follows the fake timers when a test uses them (cool-downs and waits of the health checks).
    mono: () => Date.now(),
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

export const logHas = (s: ReturnType<typeof useVpnStore>, part: string) => s.appLog.some((l) => l.includes(part))
export const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

// Each test starts at the same moment with the real deps restored afterwards.
export function useVpnFixtureHooks(): void {
  beforeEach(() => {
    clock.now = 1_700_000_000_000
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    resetVpnDeps()
  })
}

// A store connected to the first node.
export async function connected(arrange?: () => void) {
  const s = setup()
  arrange?.()
  await s.loadServers()
  await s.connect()
  return s
}
