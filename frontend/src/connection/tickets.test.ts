import { describe, expect, it, vi } from 'vitest'
import { fail, logHas, ok, service, setup, ticketFor, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('connect ticket', () => {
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
})
