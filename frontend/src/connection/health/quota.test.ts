import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIdentityCache } from '../../api/identity'
import type { SubscriptionReading, UsageReading } from '../../account/entitlement'
import { accountClock, useAccountStore } from '../../stores/account'
import { installNative } from '../../test/native'
import { failure, fakeService, ok, signInAs, type FakeHandler } from '../../test/service'
import type { VpnStatus } from '../state'
import { createQuotaEnforcement, gainedEntitlement, QUOTA_ERROR, V150_ERROR, type QuotaAccount } from './quota'

const SUB = 'GET /api/v1/me/subscription'
const USAGE = 'GET /api/v1/me/subscription/usage'
const FREE = 'GET /api/v1/member/redeem/records'
const MIN = 60_000

const legacyUsage = () => ok({ quotaPolicy: null, availableBytes: '0', accountUsedBytes: '0', baseQuotaBytes: '0', resetEligibility: {}, dataStatus: 'OK', reasons: [] })
const sub = (paid: boolean) => ok({ status: paid ? 'ACTIVE' : 'EXPIRED', paidVpnAccessEnabled: paid, subscriptionVersion: 1, validUntil: null })
const free = (mb: number) => ok({ remainingMb: mb, records: [{ code: 'A', grantedMb: 100, usedMb: 100 - mb, remainingMb: mb, redeemedAt: '2026-12-01T00:00:00Z', validUntil: '2026-12-31T00:00:00Z', status: 'ACTIVE' }] })

// A stand-in for the connection: the status, its error and the disconnects asked for.
function connection(account: QuotaAccount) {
  const c = { status: 'disconnected' as VpnStatus, error: null as string | null, at: null as number | null, lines: [] as string[], disconnects: [] as string[] }
  const q = createQuotaEnforcement({
    account,
    status: () => c.status,
    connectedAt: () => c.at,
    vpnError: () => c.error,
    setVpnError: (t) => void (c.error = t),
    disconnect: async (reason) => {
      c.disconnects.push(reason)
      c.status = 'disconnected'
    },
    signedIn: () => true,
    reticket: () => c.lines.push('reticket'),
    log: (t) => void c.lines.push(t),
    now: () => Date.now(),
    mono: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  })
  const connect = () => {
    c.at = Date.now()
    c.status = 'connected'
    q.statusChanged('connected', 'connecting')
  }
  return { c, q, connect, has: (part: string) => c.lines.some((l) => l.includes(part)) }
}

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative()
  accountClock.mono = () => Date.now()
  signInAs(7)
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  accountClock.mono = () => performance.now()
})

describe('free traffic used up while connected', () => {
  it.each<[string, FakeHandler[], number, 'torn' | 'paid-access' | 'paid-unknown']>([
    ['the paid flag known false', [() => sub(false)], 0, 'torn'],
    ['the paid flag true', [() => sub(true)], 20 * MIN, 'paid-access'],
    ['the subscription failing for less than 15 minutes, never answered', [() => failure(503, 'DOWN')], 10 * MIN, 'paid-unknown'],
    ['the subscription never answered and failing for 15 minutes', [() => failure(503, 'DOWN')], 15 * MIN, 'torn'],
    ['paid known true, then failing for an hour', [() => sub(true), () => failure(503, 'DOWN')], 60 * MIN, 'paid-access'],
  ])('%s', async (_name, subAnswers, after, outcome) => {
    let subCalls = 0
    fakeService({
      [SUB]: (req, n) => subAnswers[Math.min(subCalls++, subAnswers.length - 1)](req, n),
      [USAGE]: legacyUsage,
      [FREE]: () => free(0),
    })
    const { c, connect, has } = connection(useAccountStore())
    connect()
    await vi.advanceTimersByTimeAsync(after + 1_000)
    if (outcome === 'torn') {
      expect(c.disconnects).toEqual(['quota-exhausted'])
      expect(c.error).toBe(QUOTA_ERROR)
      expect(has('[qira-quota-teardown] 額度耗盡拆隧道 remainingMb=0 nextExpiresAt=2026-12-31T00:00:00Z epoch=1')).toBe(true)
    } else {
      expect(c.disconnects).toEqual([])
      expect(c.status).toBe('connected')
      expect(has(`[qira-quota-teardown-skip] reason=${outcome} remainingMb=0 epoch=1`)).toBe(true)
    }
  })

  it('free traffic left never tears down; a reading of an earlier connection is not acted on', async () => {
    let mb = 5
    fakeService({ [SUB]: () => sub(false), [USAGE]: legacyUsage, [FREE]: () => free(mb) })
    const { c, q, connect } = connection(useAccountStore())
    connect()
    await vi.advanceTimersByTimeAsync(1_000)
    expect(c.disconnects).toEqual([])
    const stale = { ...q.reading()!, remainingMb: 0 }
    c.status = 'disconnected'
    q.statusChanged('disconnected', 'connected')
    connect()
    mb = 0
    await vi.advanceTimersByTimeAsync(1_000)
    expect(c.disconnects).toEqual(['quota-exhausted'])
    expect(stale.epoch).toBe(1)
    expect(q.epoch()).toBe(2)
  })
})

// The package gate reads the account's readings as they stand.
function fakeAccount(over: Partial<QuotaAccount> = {}) {
  const a: QuotaAccount & { usageFetches: number } = {
    usageFetches: 0,
    usage: null,
    subscription: { status: 'ACTIVE', paid: true, subscriptionVersion: 3, validUntil: null },
    paidFlag: true,
    expired: false,
    fetchUsage: async () => (a.usageFetches++, a.usage),
    fetchFreeTraffic: async () => ({ remainingMb: 100, records: [] }),
    fetchSubscription: async () => a.subscription,
    ...over,
  }
  return a
}
const v150 = (eligible = true): UsageReading => ({
  policy: 'V150',
  availableBytes: 0n,
  accountUsedBytes: null,
  baseQuotaBytes: null,
  periodQuotaBytes: null,
  periodStart: null,
  scheduledPeriodEnd: null,
  quotaValidUntil: null,
  nextRefreshAt: null,
  resetEligibility: { eligible, reason: eligible ? null : 'NOT_YET', periodId: 'p1', generationId: 'g1', quotaValidUntil: null },
  resetCount: 0,
  dataStatus: 'OK',
  reasons: [],
})

describe('package quota gate', () => {
  it('a reading fetched before the connect only forces a fresh fetch; a fresh one tears down once', async () => {
    const a = fakeAccount()
    const { c, q, connect, has } = connection(a)
    a.usage = v150()
    q.usageChanged(a.usage)
    await vi.advanceTimersByTimeAsync(5_000)
    connect()
    await vi.advanceTimersByTimeAsync(0)
    expect(has('[q456] exhausted-gate recheck cause=pre-connect-reading')).toBe(true)
    expect(c.disconnects).toEqual([])
    expect(a.usageFetches).toBeGreaterThan(0)
    q.usageChanged(a.usage)
    q.usageChanged(a.usage)
    await vi.advanceTimersByTimeAsync(0)
    expect(c.disconnects).toEqual(['quota-exhausted-v150'])
    expect(c.error).toBe(V150_ERROR)
    expect(has('[q456] exhausted-gate teardown period=p1 gen=g1 sub=ACTIVE epoch=1')).toBe(true)
  })

  it.each<[string, Partial<QuotaAccount>, boolean, string]>([
    ['an expired subscription skips', { expired: true, subscription: { status: 'EXPIRED', paid: false, subscriptionVersion: 3, validUntil: null } }, true, '[q456] exhausted-gate skip reason=expired sub=EXPIRED epoch=1'],
    ['a reset not eligible holds', {}, false, '[q456] exhausted-gate hold period=p1 gen=g1 sub=ACTIVE epoch=1'],
  ])('%s', async (_n, over, eligible, line) => {
    const a = fakeAccount(over)
    const { c, q, connect, has } = connection(a)
    connect()
    a.usage = v150(eligible)
    q.usageChanged(a.usage)
    await vi.advanceTimersByTimeAsync(0)
    expect(has(line)).toBe(true)
    expect(c.disconnects).toEqual([])
  })

  it('a changed subscription with the same reading fetches usage again before acting', async () => {
    const a = fakeAccount()
    const { c, q, connect, has } = connection(a)
    connect()
    a.usage = { ...v150(), availableBytes: 5n }
    q.usageChanged(a.usage)
    a.subscription = { status: 'ACTIVE', paid: true, subscriptionVersion: 4, validUntil: null }
    a.usage = v150()
    const before = a.usageFetches
    q.subscriptionChanged()
    expect(has('[q456] exhausted-gate recheck cause=sub-changed')).toBe(true)
    expect(a.usageFetches).toBe(before + 1)
    expect(c.disconnects).toEqual([])
  })
})

describe('usage rechecks and no-entitlement rounds', () => {
  it('traffic reaching 90 % of what is available fetches usage, then twice more 60 s apart', async () => {
    const a = fakeAccount({ usage: { ...v150(), availableBytes: 1000n } })
    const { q, connect, c } = connection(a)
    connect()
    await vi.advanceTimersByTimeAsync(0)
    const base = a.usageFetches
    q.statistics({ UplinkTotal: 0, DownlinkTotal: 0 })
    q.statistics({ UplinkTotal: 400, DownlinkTotal: 400 })
    expect(a.usageFetches).toBe(base)
    // A restarted engine's lower total counts in full.
    q.statistics({ UplinkTotal: 50, DownlinkTotal: 60 })
    expect(a.usageFetches).toBe(base + 1)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(a.usageFetches).toBe(base + 3)
    expect(c.lines.filter((l) => l.startsWith('[q456] usage-recheck'))).toEqual([
      '[q456] usage-recheck cause=traffic used=910 avail=1000 n=1',
      '[q456] usage-recheck cause=follow-up used=910 avail=1000 n=2',
      '[q456] usage-recheck cause=follow-up used=910 avail=1000 n=3',
    ])
  })

  it('a NO_ENTITLEMENT line starts a round: quota left is retried after 30, 60 and 120 s, then given up; a second line within 30 s is ignored', async () => {
    const a = fakeAccount({ paidFlag: false })
    const { q, connect, has, c } = connection(a)
    connect()
    await vi.advanceTimersByTimeAsync(0)
    const line = 'ERROR[0001] outbound/anytls[sk6-anytls-out]: verify failed: NO_ENTITLEMENT'
    q.coreLine(line)
    q.coreLine(line)
    await vi.advanceTimersByTimeAsync(210_000)
    expect(c.lines.filter((l) => l.startsWith('[qira-noent-recheck]')).map((l) => l.split(' ').slice(-2).join(' '))).toEqual([
      'attempt=1 result=has-quota',
      'attempt=2 result=has-quota',
      'attempt=3 result=has-quota',
      'attempt=4 result=has-quota',
    ])
    expect(has('[qira-noent-giveup] trigger=node-no-entitlement round=1 attempts=4 lastResult=has-quota')).toBe(true)
    // Used up meanwhile: the next round (5 minutes later) tears down through the poll.
    a.fetchFreeTraffic = async () => ({ remainingMb: 0, records: [] })
    await vi.advanceTimersByTimeAsync(5 * MIN)
    q.coreLine(line)
    await vi.advanceTimersByTimeAsync(0)
    expect(c.disconnects).toEqual(['quota-exhausted'])
  })
})

describe('entitlement gained', () => {
  const s = (status: string): SubscriptionReading => ({ status, paid: status === 'ACTIVE', subscriptionVersion: 1, validUntil: null })
  it.each([
    ['turns active', { sub: s('EXPIRED'), usage: null }, { sub: s('ACTIVE'), usage: null }, true],
    ['package quota available again', { sub: null, usage: v150() }, { sub: null, usage: { ...v150(), availableBytes: 10n } }, true],
    ['first answer only', { sub: null, usage: null }, { sub: s('ACTIVE'), usage: null }, false],
    ['still active', { sub: s('ACTIVE'), usage: null }, { sub: s('ACTIVE'), usage: null }, false],
  ])('%s', (_n, before, now, want) => expect(gainedEntitlement(now, before)).toBe(want))

  it('asks for a new ticket only while connected', () => {
    const { q, connect, c } = connection(fakeAccount())
    q.entitlementGained(s('ACTIVE'))
    connect()
    q.entitlementGained(s('ACTIVE'))
    expect(c.lines.filter((l) => l.startsWith('[VPN620]') || l === 'reticket')).toEqual([
      '[VPN620] reticket reason=entitlement_gained action=skip_not_connected sub=ACTIVE',
      '[VPN620] reticket reason=entitlement_gained action=request sub=ACTIVE',
      'reticket',
    ])
  })
})
