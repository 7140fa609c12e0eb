import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { configureVpnStore, useVpnStore } from '../stores/vpn'
import { useToastStore } from '../stores/toast'
import { fail, logHas, NODES, native, ok, service, setup, ticketFor, useVpnFixtureHooks } from '../test/vpnStore'
import { LINE_DENIED_ERROR, NO_ENTITLEMENT_ERROR } from './reticketWire'
import { readFetchFailure, TOAST_CONCURRENT, TOAST_DEVICE_LIMIT, TOAST_DEVICE_POLICY, TOAST_FORBIDDEN, fetchToast } from './reticketResult'

useVpnFixtureHooks()

const T0 = Date.UTC(2026, 11, 1, 8, 0, 0)

// A seeded source, so the 1-10 s delays before a fetch are the same on every run.
function seeded(seed: number): () => number {
  let x = seed >>> 0
  return () => {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0
    return x / 2 ** 32
  }
}

function freshTickets(o: { same?: boolean } = {}) {
  let n = 0
  let first: unknown = null
  service.routes.set('POST /api/connection/ticket', (b) => {
    if (o.same && first) return ok(first)
    n++
    const t = ticketFor(b.nodeId)
    t.profiles[0].profileSession = { token: `session-token-${String(n).padStart(8, '0')}`, expiresAt: Math.floor(Date.now() / 1000) + 3600, expired: Math.floor(Date.now() / 1000) + 3600 }
    t.expiresAt = new Date(Date.now() + 3_600_000).toISOString()
    first ??= t
    return ok(t)
  })
}
const tickets = () => service.count('POST /api/connection/ticket')
const deny = (up: number, id: number) => `INFO[${up}] [${id} 12ms] outbound/sk6[sk6-direct]: member-v3 entitlement denied`
const emit = (...lines: string[]) => native.emit('sing-box-log', lines)

async function connected(opts: Parameters<typeof freshTickets>[0] = {}) {
  const s = setup({ realTime: true })
  configureVpnStore({ random: seeded(7) })
  freshTickets(opts)
  await s.loadServers()
  await s.connect()
  expect(s.status).toBe('connected')
  emit('INFO[0] router: started')
  return s
}

// Two refused connections after the 30 s grace; answers the uptime reached.
async function refuse(up: number, after = 31): Promise<number> {
  await vi.advanceTimersByTimeAsync(after * 1000)
  emit(deny(up + after, up + 1), deny(up + after, up + 2))
  return up + after
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('re-ticketing in the store', () => {
  it('two triggers swap a new ticket in each; the third gives up with the line-unavailable page', async () => {
    const s = await connected()
    let up = await refuse(0)
    expect(s.memberReticketing).toBe(true)
    expect(tickets()).toBe(1)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(tickets()).toBe(2)
    expect(native.rebuilt.length).toBe(1)
    expect(s.memberReticketing).toBe(false)
    expect(logHas(s, '[vpn579-rt-wire-apply] id=1 path=swap result=applied')).toBe(true)

    up += 10
    emit(`INFO[${up}] router: reloaded`)
    up = await refuse(up, 61)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(tickets()).toBe(3)
    expect(native.rebuilt.length).toBe(2)
    expect(s.status).toBe('connected')

    up += 10
    emit(`INFO[${up}] router: reloaded`)
    await refuse(up, 61)
    await vi.advanceTimersByTimeAsync(0)
    expect(logHas(s, '[vpn579-rt-giveup]')).toBe(true)
    expect(tickets()).toBe(3)
    expect(s.status).toBe('disconnected')
    expect(s.error).toBe(LINE_DENIED_ERROR)
    expect(logHas(s, '[Disconnect] 斷線 reason=entitlement-denied')).toBe(true)
    expect(s.appLog.some((l) => /session-token-/.test(l))).toBe(false)
  })

  it('refused fetches toast once per connection and give up with the no-entitlement page', async () => {
    const s = await connected()
    service.routes.set('POST /api/connection/ticket', () => fail(403, 'DEVICE_LIMIT_EXCEEDED'))
    const toast = useToastStore()
    let up = await refuse(0)
    // The seeded delay puts the fetch 3.1 s after the trigger; the toast stays 6 s.
    await vi.advanceTimersByTimeAsync(4_000)
    expect(toast.current?.text).toBe(TOAST_DEVICE_LIMIT)
    expect(logHas(s, '[vpn579-rt-fail]')).toBe(true)
    await vi.advanceTimersByTimeAsync(6_000)
    expect(toast.current).toBeNull()
    up = await refuse(up + 10, 61)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(tickets()).toBe(3)
    expect(toast.current).toBeNull()
    await refuse(up + 10, 61)
    await vi.advanceTimersByTimeAsync(0)
    expect(s.status).toBe('disconnected')
    expect(s.error).toBe(NO_ENTITLEMENT_ERROR)
  })

  it('the second same ticket marks the line unavailable and stops re-ticketing; the tunnel stays', async () => {
    const s = await connected({ same: true })
    let up = await refuse(0)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(s.memberLineUnavailable).toBe(false)
    up = await refuse(up + 10, 61)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(s.memberLineUnavailable).toBe(true)
    const n = tickets()
    await refuse(up + 10, 61)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(tickets()).toBe(n)
    expect(s.status).toBe('connected')
    expect(native.rebuilt.length).toBe(0)
    // The next connection starts without the mark.
    await s.disconnect()
    await s.connect()
    expect(s.status).toBe('connected')
    expect(s.memberLineUnavailable).toBe(false)
  })

  // Between the "fetch-failed" mark and its release nothing is fetched; after the release the
  // failures count afresh.
  it('failing fetches light the mark after 600 s, fetch nothing until its release, then clear it', async () => {
    const s = await connected()
    service.routes.set('POST /api/connection/ticket', () => fail(503, 'BACKEND_TEMPORARY_FAILURE'))
    await refuse(0)
    const start = Date.now()
    while (!s.memberLineUnavailable && Date.now() - start < 900_000) await vi.advanceTimersByTimeAsync(1_000)
    expect(s.memberLineUnavailable).toBe(true)
    expect(Date.now() - start).toBeGreaterThan(600_000)
    expect(s.status).toBe('connected')
    const n = tickets()
    await vi.advanceTimersByTimeAsync(598_000)
    expect(tickets()).toBe(n)
    expect(s.memberLineUnavailable).toBe(true)
    await vi.advanceTimersByTimeAsync(3_000)
    expect(s.memberLineUnavailable).toBe(false)
    expect(logHas(s, 'state=available')).toBe(true)
  })

  it('a node no longer offered leads to a ticket for another node and a reconnect that reuses it', async () => {
    const s = await connected()
    service.routes.set('GET /api/v1/member/nodes', () => ok({ nodes: NODES.filter((x) => x.nodeId !== 101) }))
    await refuse(0)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(s.status).toBe('connected')
    expect(s.connectedServerId).toBe(102)
    // One ticket for the machine's fetch; the reconnect took the offered one.
    expect(tickets()).toBe(2)
    expect(logHas(s, 'result=switched node=102')).toBe(true)
    expect(logHas(s, '[vpn579-rt-wire-apply] id=1 path=reconnect result=recovered')).toBe(true)
  })

  it.each([
    ['a user stop', async () => void (await useVpnStore().disconnect())],
    ['an engine drop', async () => native.emit('vpn-status', ['disconnected'])],
  ])('%s before the fetch is due cancels it', async (_n, stop) => {
    const s = await connected()
    await refuse(0)
    await stop()
    expect(s.status).toBe('disconnected')
    await vi.advanceTimersByTimeAsync(20_000)
    expect(tickets()).toBe(1)
    // The machine itself heard of the end: its fetch never came due.
    expect(logHas(s, '[vpn579-rt-wire-fetch]')).toBe(false)
    expect(s.memberReticketing).toBe(false)
  })

  // A disconnect whose close fails rolls back to connected; the machine goes on with the tunnel.
  it('after a rolled-back disconnect refusals still lead to a new ticket', async () => {
    const s = await connected()
    native.closeVpn = async () => {
      throw new Error('close refused')
    }
    await expect(s.disconnect()).rejects.toThrow('close refused')
    expect(s.status).toBe('connected')
    native.closeVpn = null
    emit('INFO[5] router: started')
    await refuse(5)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(tickets()).toBe(2)
    expect(native.rebuilt.length).toBe(1)
  })
})

describe('fetch results', () => {
  const now = 1_000_000
  it.each([
    ['MEMBER_RATE_LIMIT_WINDOW', { retryAfterSeconds: 7 }, { result: 'throttled', until: now + 7000 }],
    ['MEMBER_RATE_LIMIT_WINDOW', {}, { result: 'throttled', until: now + 1000 }],
    ['MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT', { httpStatus: 409 }, { result: 'throttled', until: now + 1_800_000 }],
    ['RETICKET_WALL_TIMEOUT', {}, { result: 'timeout' }],
    ['MEMBER_TICKET_CONFIG:NETWORK_TIMEOUT', {}, { result: 'timeout' }],
    ['MEMBER_NODES:NETWORK_ERROR', {}, { result: 'network' }],
    ['MEMBER_TICKET:SOMETHING', { action: 'retry_later', httpStatus: 200, retryAfterSeconds: 20 }, { result: 'retry-later', retryAfter: 20 }],
    ['MEMBER_TICKET:SOMETHING', { action: 'retry_later', httpStatus: 503 }, { result: '5xx' }],
    ['MEMBER_TICKET:MEMBER_ENTITLEMENT_UNAVAILABLE', { httpStatus: 403 }, { result: 'unavailable' }],
    ['MEMBER_NODES:MEMBER_SERVICE_PROFILE_NOT_FOUND', {}, { result: 'not-found' }],
    ['MEMBER_TICKET:NO_ENTITLEMENT', { httpStatus: 403 }, { result: 'no-entitlement' }],
    ['MEMBER_TICKET:MEMBER_NO_ENTITLEMENT', {}, { result: 'no-entitlement' }],
    ['NO_ENTITLEMENT', {}, { result: 'no-entitlement' }],
    ['MEMBER_TICKET:NO_ENTITLEMENT_YET', { httpStatus: 500 }, { result: '5xx' }],
    ['MEMBER_TICKET:DEVICE_LIMIT_EXCEEDED', { httpStatus: 403 }, { result: 'forbidden' }],
    ['MEMBER_TICKET:BACKEND_TEMPORARY_FAILURE', { httpStatus: 503 }, { result: '5xx' }],
    ['NO_MEMBER_NODE', { emptyList: true }, { result: '5xx' }],
    ['MEMBER_PENDING_WINDOW', {}, { result: '5xx' }],
    ['whatever', {}, { result: '5xx' }],
  ] as const)('%s %j', (message, diag, want) => {
    expect(readFetchFailure(message, diag, now)).toEqual(want)
  })

  it.each([
    ['MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT', undefined, TOAST_CONCURRENT],
    ['MEMBER_TICKET:DEVICE_LIMIT_EXCEEDED', 'DEVICE_LIMIT_EXCEEDED', TOAST_DEVICE_LIMIT],
    ['MEMBER_TICKET:DEVICE_POLICY_RESTRICTED', 'DEVICE_POLICY_RESTRICTED', TOAST_DEVICE_POLICY],
    ['MEMBER_TICKET:APP_VERSION_TOO_OLD', 'APP_VERSION_TOO_OLD', null],
    ['MEMBER_TICKET:NODE_DENIED', 'NODE_DENIED', TOAST_FORBIDDEN],
  ])('toast for %s', (message, code, want) => {
    const diag = { httpStatus: message.includes('CONCURRENT') ? 409 : 403, errorCode: code }
    expect(fetchToast(message, readFetchFailure(message, diag, now), code)).toBe(want)
  })
})
