import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resumeRecalibrate } from '../shell/resume'
import { deferred, fail, logHas, native, ok, service, setup, ticketFor, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

const T0 = Date.UTC(2026, 11, 1, 8, 0, 0)

// A service that issues every ticket afresh: new session token, expiry `ttl` s ahead; `short`
// also changes an 8-character value, `same` keeps answering with the first ticket.
function freshTickets(o: { ttl?: number; short?: boolean; same?: boolean } = {}) {
  let n = 0
  let first: ReturnType<typeof ticketFor> | null = null
  service.routes.set('POST /api/connection/ticket', (b) => {
    if (o.same && first) return ok(first)
    n++
    const t = ticketFor(b.nodeId)
    const ttl = o.ttl ?? 600
    t.profiles[0].profileSession = { token: `session-token-${String(n).padStart(8, '0')}`, expiresAt: Math.floor(Date.now() / 1000) + ttl, expired: Math.floor(Date.now() / 1000) + ttl }
    t.expiresAt = new Date(Date.now() + ttl * 1000).toISOString()
    t.ttlSeconds = ttl
    ;(t.nodeConfigJson as Record<string, unknown>).shortId = o.short ? `ab12cd${String(n).padStart(2, '0')}` : 'ab12cd00'
    first ??= t
    return ok(t)
  })
}
const tickets = () => service.count('POST /api/connection/ticket')
const opens = () => native.calls.filter((c) => c === 'OpenVpn').length
const sk6Tokens = (p: Record<string, any>) => JSON.stringify(p).match(/session-token-\d{8}/g) ?? []

async function connectedAt(opts: Parameters<typeof freshTickets>[0] = {}) {
  const s = setup({ realTime: true })
  freshTickets(opts)
  await s.loadServers()
  await s.connect()
  expect(s.status).toBe('connected')
  return s
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('expiry renewal', () => {
  // ttl 600 s, refreshBefore 300 s: renewed 110 s before the local expiry, each time.
  it('swaps three renewals into the running tunnel, then a mode switch carries the newest token', async () => {
    const s = await connectedAt()
    expect(logHas(s, '[ticket-expiry] node=101 expiresInS=600 state=armed')).toBe(true)
    for (let i = 2; i <= 4; i++) {
      await vi.advanceTimersByTimeAsync(489_000)
      expect(tickets()).toBe(i - 1)
      await vi.advanceTimersByTimeAsync(1_000)
      expect(tickets()).toBe(i)
      expect(native.rebuilt.length).toBe(i - 1)
      expect(new Set(sk6Tokens(native.rebuilt[i - 2]))).toEqual(new Set([`session-token-0000000${i}`]))
    }
    expect(s.appLog.filter((l) => l.includes('state=renewed')).length).toBe(3)
    expect(logHas(s, 'ticket-renew profile 已重新套用')).toBe(true)
    expect(opens()).toBe(1)
    expect(s.status).toBe('connected')

    // The mode switch rebuilds from the connection's own rebuild function with the newest values.
    expect(await s.switchRoutingMode('smart')).toBe('applied')
    const modeProfile = native.rebuilt.at(-1)!
    expect(JSON.stringify(modeProfile)).toContain('geoip-cn')
    expect(new Set(sk6Tokens(modeProfile))).toEqual(new Set(['session-token-00000004']))
    // No credential reaches the app log.
    expect(s.appLog.some((l) => /session-token-/.test(l))).toBe(false)
  })

  it.each([
    // An 8-character value changes: refused; the tunnel is closed and opened at the expiry.
    { name: 'short value', opts: { short: true }, rebuild: null, line: '[ticket-renew-fail] node=101 code=short-string step=apply', reopenAt: 600_000 + 1_000 },
    // The native side cannot rebuild a running tunnel: closed and opened at once.
    { name: 'not implemented', opts: {}, rebuild: 'rebuild profile: not implemented', line: '[vpn554-renew-reconnect] node=101 cause=skipped result=recovered', reopenAt: 490_000 },
    { name: 'rebuild failed', opts: {}, rebuild: 'rpc error', line: '[vpn554-renew-reconnect] node=101 cause=failed result=recovered', reopenAt: 490_000 },
    // No answer within 60 s, nor in the 15 s granted after.
    { name: 'no answer', opts: {}, rebuild: 'hang', line: '[vpn554-renew-reconnect] node=101 cause=timeout result=recovered', reopenAt: 490_000 + 75_000 },
  ])('a swap that cannot be made reconnects: $name', async ({ opts, rebuild, line, reopenAt }) => {
    const s = await connectedAt(opts)
    if (rebuild === 'hang') native.rebuild = () => new Promise(() => {})
    else if (rebuild) {
      native.rebuild = async () => {
        throw new Error(rebuild)
      }
    }
    // Still the first tunnel 1 s before the reopen is due.
    await vi.advanceTimersByTimeAsync(Math.max(490_000, reopenAt - 1_000))
    expect(opens()).toBe(reopenAt > 490_000 ? 1 : 2)
    await vi.advanceTimersByTimeAsync(1_001)
    expect(logHas(s, line)).toBe(true)
    expect(opens()).toBe(2)
    expect(s.status).toBe('connected')
    if (!rebuild) expect(logHas(s, 'state=reconnected')).toBe(true)
    // The new connection armed its own renewal.
    expect(s.appLog.filter((l) => l.includes('state=armed')).length).toBe(2)
  })

  it('retries a same-ticket answer every 10 s and reconnects only 10 minutes past the expiry', async () => {
    const s = await connectedAt({ same: true })
    await vi.advanceTimersByTimeAsync(490_000)
    expect(tickets()).toBe(2)
    expect(logHas(s, '[ticket-renew-fail] node=101 code=SAME_TICKET step=same-ticket')).toBe(true)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(tickets()).toBe(5)
    // Past the expiry the service still answers "same": no reconnect before the grace ends.
    await vi.advanceTimersByTimeAsync(80_000 + 590_000)
    expect(opens()).toBe(1)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(opens()).toBe(2)
    expect(logHas(s, 'state=expired-unrenewed')).toBe(true)
  })

  it.each([
    ['rate limited (retryAfter 30 s)', fail(429, 'BACKEND_TEMPORARY_FAILURE', { reason: 'rate_limited', retryAfterSeconds: 30 }), 'MEMBER_TICKET_RATE_LIMITED', 30_000],
    ['anything else', fail(500, 'INTERNAL'), 'MEMBER_TICKET_INTERNAL', 10_000],
  ])('a failed renewal keeps the tunnel and tries again: %s', async (_n, answer, code, again) => {
    const s = await connectedAt()
    service.routes.set('POST /api/connection/ticket', () => answer)
    await vi.advanceTimersByTimeAsync(490_000)
    expect(logHas(s, `[ticket-renew-fail] node=101 code=${code} step=fetch`)).toBe(true)
    const n = tickets()
    await vi.advanceTimersByTimeAsync(again - 100)
    expect(tickets()).toBe(n)
    await vi.advanceTimersByTimeAsync(200)
    expect(tickets()).toBe(n + 1)
    expect(s.status).toBe('connected')
  })

  it('arms nothing for a ticket without an expiry', async () => {
    const s = setup({ realTime: true })
    service.routes.set('POST /api/connection/ticket', (b) => {
      const t = ticketFor(b.nodeId) as Record<string, any>
      delete t.expiresAt
      delete t.ttlSeconds
      delete t.profiles[0].profileSession.expiresAt
      delete t.profiles[0].profileSession.expired
      return ok(t)
    })
    await s.loadServers()
    await s.connect()
    expect(logHas(s, '[ticket-renew-fail] node=101 code=NO_EXPIRY step=arm')).toBe(true)
    await vi.advanceTimersByTimeAsync(3_600_000)
    expect(tickets()).toBe(1)
  })

  it('a disconnect clears the timer', async () => {
    const s = await connectedAt()
    await s.disconnect()
    expect(logHas(s, 'state=cleared')).toBe(true)
    await vi.advanceTimersByTimeAsync(700_000)
    expect(tickets()).toBe(1)
  })

  // The web view's timers stood still while the machine slept: the resume sets the timer again
  // from the local expiry, and a moment already past fires at once.
  it('re-arms after a resume and after a network reset starts', async () => {
    const s = await connectedAt()
    vi.setSystemTime(T0 + 550_000)
    resumeRecalibrate('focus')
    await vi.advanceTimersByTimeAsync(0)
    expect(tickets()).toBe(1)
    resumeRecalibrate('visible')
    await vi.advanceTimersByTimeAsync(0)
    expect(tickets()).toBe(2)
    expect(native.rebuilt.length).toBe(1)

    const renewedAt = Date.now()
    vi.setSystemTime(renewedAt + 700_000)
    native.emit('vpn-windows-network-reset', [JSON.stringify({ phase: 'result', success: true })])
    await vi.advanceTimersByTimeAsync(0)
    expect(tickets()).toBe(2)
    native.emit('vpn-windows-network-reset', [JSON.stringify({ phase: 'started' })])
    await vi.advanceTimersByTimeAsync(0)
    expect(tickets()).toBe(3)
    expect(s.status).toBe('connected')
  })

  it('a user stop while the swap is being applied ends it as stopped: no reconnect, no new timer', async () => {
    const s = await connectedAt()
    const gate = deferred()
    native.rebuild = () => gate.promise
    await vi.advanceTimersByTimeAsync(490_000)
    expect(native.rebuilt.length).toBe(1)
    expect(s.hotSwapping).toBe(true)
    await s.disconnect()
    gate.resolve()
    await vi.advanceTimersByTimeAsync(0)
    expect(s.hotSwapping).toBe(false)
    expect(s.status).toBe('disconnected')
    await vi.advanceTimersByTimeAsync(700_000)
    expect(opens()).toBe(1)
    expect(tickets()).toBe(2)
    expect(logHas(s, 'state=renewed')).toBe(false)
  })
})

describe('forced reconnect', () => {
  it('falls back to a local cleanup when the gentle close fails, then opens again', async () => {
    const s = await connectedAt()
    let first = true
    native.closeVpn = async () => {
      if (first) {
        first = false
        throw new Error('helper gone')
      }
    }
    expect(await s.forceReconnect(s.connectionControl.stopEpoch())).toBe('recovered')
    expect(logHas(s, '[resume-recover] 溫和斷線失敗（helper 可能已死），改強制本地清理: ')).toBe(true)
    expect(logHas(s, '[resume-recover] 強制本地清理（helper 已死，node=101）')).toBe(true)
    expect(s.status).toBe('connected')
    expect(opens()).toBe(2)
    expect(s.recovering).toBe(false)
  })

  it('an explicit stop during the reconnect aborts it', async () => {
    const s = await connectedAt()
    const gate = deferred()
    native.closeVpn = () => gate.promise
    const running = s.forceReconnect(s.connectionControl.stopEpoch())
    await vi.advanceTimersByTimeAsync(0)
    expect(s.recovering).toBe(true)
    void s.disconnect().catch(() => {})
    gate.resolve()
    expect(await running).toBe('aborted-explicit-stop')
    expect(opens()).toBe(1)
    expect(s.status).toBe('disconnected')
  })
})
