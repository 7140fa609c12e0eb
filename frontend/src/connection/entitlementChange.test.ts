import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { entitlementHooks } from '../account/entitlementHooks'
import { deferred, fail, logHas, native, ok, NODES, service, setup, ticketFor, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

const T0 = Date.UTC(2026, 11, 1, 8, 0, 0)

function freshTickets(o: { short?: boolean } = {}) {
  let n = 0
  service.routes.set('POST /api/connection/ticket', (b) => {
    n++
    const t = ticketFor(b.nodeId)
    t.profiles[0].profileSession = { token: `session-token-${String(n).padStart(8, '0')}`, expiresAt: Math.floor(Date.now() / 1000) + 3600, expired: Math.floor(Date.now() / 1000) + 3600 }
    t.expiresAt = new Date(Date.now() + 3_600_000).toISOString()
    ;(t.nodeConfigJson as Record<string, unknown>).shortId = o.short ? `ab12cd${String(n).padStart(2, '0')}` : 'ab12cd00'
    return ok(t)
  })
}
const opens = () => native.calls.filter((c) => c === 'OpenVpn').length

async function connected(o: Parameters<typeof freshTickets>[0] = {}) {
  const s = setup({ realTime: true })
  freshTickets(o)
  await s.loadServers()
  await s.connect()
  return s
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('re-ticketing on an entitlement change', () => {
  it('swaps a new ticket in; the same reason within 60 s and anything while disconnected are skipped', async () => {
    const s = await connected()
    await vi.advanceTimersByTimeAsync(1_000)
    await s.reticketOnEntitlementChange('redeem')
    expect(s.appLog.some((l) => /\[VPN620\] reticket why=redeem outcome=renewed node=101 ms=\d+ swap=applied$/.test(l))).toBe(true)
    expect(native.rebuilt.length).toBe(1)
    await s.reticketOnEntitlementChange('redeem')
    expect(logHas(s, '[VPN620] reticket why=redeem outcome=skip reason=recent')).toBe(true)
    // Another reason is not held back by the first; "entitlement_gained" waits 120 s after any.
    await s.reticketOnEntitlementChange('entitlement_gained')
    expect(logHas(s, '[VPN620] reticket why=entitlement_gained outcome=skip reason=recent')).toBe(true)
    await s.reticketOnEntitlementChange('purchase')
    expect(logHas(s, '[VPN620] reticket why=purchase outcome=renewed')).toBe(true)
    expect(native.rebuilt.length).toBe(2)
    await s.disconnect()
    await vi.advanceTimersByTimeAsync(200_000)
    await s.reticketOnEntitlementChange('purchase')
    expect(logHas(s, '[VPN620] reticket why=purchase outcome=skip reason=not-connected')).toBe(true)
  })

  it('a refused swap reconnects; a changed connection during the fetch fails with STOPPED', async () => {
    const s = await connected({ short: true })
    await s.reticketOnEntitlementChange('purchase')
    expect(logHas(s, '[VPN620] reticket why=purchase outcome=renewed')).toBe(true)
    expect(logHas(s, ' swap=reconnect')).toBe(true)
    expect(opens()).toBe(2)

    const gate = deferred()
    const issue = service.routes.get('POST /api/connection/ticket')!
    service.routes.set('POST /api/connection/ticket', async (b, h) => {
      await gate.promise
      return issue(b, h)
    })
    const running = s.reticketOnEntitlementChange('redeem')
    await vi.advanceTimersByTimeAsync(0)
    await s.disconnect()
    gate.resolve()
    await running
    expect(logHas(s, '[VPN620] reticket why=redeem outcome=fail')).toBe(true)
    expect(logHas(s, 'code=STOPPED')).toBe(true)
    expect(s.status).toBe('disconnected')
  })

  it('the account hooks reach the store, and the forced list reload waits for a load in flight', async () => {
    const s = await connected()
    const gate = deferred()
    service.routes.set('GET /api/v1/member/nodes', async () => {
      await gate.promise
      return ok({ nodes: NODES })
    })
    const inFlight = s.loadServers()
    entitlementHooks.refreshServersAfterEntitlementChange('purchase')
    gate.resolve()
    await inFlight
    await vi.advanceTimersByTimeAsync(0)
    expect(logHas(s, '[node-refresh-forced] reason=purchase outcome=ok waited=1')).toBe(true)
    expect(s.connectionControl.takeResumeReloadForced()).toBe(true)
    expect(s.connectionControl.takeResumeReloadForced()).toBe(false)

    service.routes.set('GET /api/v1/member/nodes', () => fail(500, 'DOWN'))
    await s.refreshServersAfterEntitlementChange('redeem')
    expect(logHas(s, '[node-refresh-forced-fail] reason=redeem pending=1')).toBe(true)

    entitlementHooks.reticketOnEntitlementChange('redeem')
    await vi.advanceTimersByTimeAsync(0)
    expect(logHas(s, '[VPN620] reticket why=redeem outcome=')).toBe(true)
  })
})
