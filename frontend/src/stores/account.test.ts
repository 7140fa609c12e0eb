import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIdentityCache } from '../api/identity'
import { installNative } from '../test/native'
import { failure, fakeService, hang, ok, signInAs, type FakeRequest } from '../test/service'
import { accountClock, PAID_UNKNOWN_MS, useAccountStore } from './account'
import { useAppLogStore } from './appLog'
import { useMemberAuthStore } from './memberAuth'

const SUB = 'GET /api/v1/me/subscription'
const USAGE = 'GET /api/v1/me/subscription/usage'
const FREE = 'GET /api/v1/member/redeem/records'

const active = (version = 3) => ok({ status: 'ACTIVE', paidVpnAccessEnabled: true, subscriptionVersion: version, validUntil: '2027-01-01T00:00:00Z', productId: 'YEARLY' })
const usage = (availableBytes: string) =>
  ok({
    quotaPolicy: 'ACCOUNT_PERIOD_150GB_V1',
    availableBytes,
    accountUsedBytes: '150000000000',
    baseQuotaBytes: '150000000000',
    resetEligibility: { eligible: availableBytes === '0', reason: null, periodId: 'p', generationId: 'g', quotaValidUntil: null },
    resetCount: 0,
    dataStatus: 'OK',
    reasons: [],
  })
const logs = () => useAppLogStore().lines.map((l) => l.slice(l.indexOf(' ') + 1))

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative()
  accountClock.mono = () => Date.now()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  accountClock.mono = () => performance.now()
})

describe('account store', () => {
  it('fetches are single-flight, a subscription 404 is an answer, each kind logs its line', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const svc = fakeService({
      [SUB]: async () => (await gate, failure(404, 'NO_SUBSCRIPTION', 'no subscription')),
      [USAGE]: () => ok({ quotaPolicy: null, availableBytes: '0', accountUsedBytes: '0', baseQuotaBytes: '0', resetEligibility: {}, dataStatus: 'OK', reasons: [] }),
      [FREE]: () => ok({ remainingMb: 0, records: [] }),
    })
    signInAs(7)
    const account = useAccountStore()
    const both = Promise.all([account.fetchSubscription(), account.fetchSubscription()])
    await vi.waitFor(() => expect(svc.count(SUB)).toBe(1))
    expect(account.paidFlag).toBeNull()
    release()
    const [a, b] = await both
    expect(a).toBe(b)
    expect(svc.count(SUB)).toBe(1)
    expect(account.subscription?.status).toBe('absent')
    expect(account.paidFlag).toBe(false)
    await Promise.all([account.fetchUsage(), account.fetchFreeTraffic()])
    // A free member with nothing left: the home subtitle's "no traffic".
    expect(account.noTraffic).toEqual({ none: true, subscriptionExpired: false })
    expect(account.holdsPackage).toBe(false)
    const lines = logs()
    expect(lines.some((l) => /^\[qira-sub\] ok status=absent paid=false .*http=404/.test(l))).toBe(true)
    expect(lines.some((l) => l.startsWith('[q456] usage ok policy=LEGACY available=0'))).toBe(true)
    expect(lines.some((l) => l.startsWith('[qira-free-traffic] ok remainingMb=0 records=0'))).toBe(true)
  })

  it('the paid flag: unknown until an answer, false after 15 minutes of failures, then the answer', async () => {
    vi.useFakeTimers()
    let answer = () => failure(503, 'BACKEND_TEMPORARY_FAILURE')
    fakeService({ [SUB]: () => answer() })
    signInAs(7)
    const account = useAccountStore()
    await account.fetchSubscription()
    expect(account.paidFlag).toBeNull()
    expect(account.subscriptionState).toBe('failed')
    await vi.advanceTimersByTimeAsync(PAID_UNKNOWN_MS - 1000)
    await account.fetchSubscription()
    expect(account.paidFlag).toBeNull()
    await vi.advanceTimersByTimeAsync(1000)
    expect(account.paidFlag).toBe(false)
    answer = () => active()
    await account.fetchSubscription()
    expect(account.paidFlag).toBe(true)
    // After a success, failures keep the last answer.
    answer = () => failure(500, 'INTERNAL_ERROR')
    await account.fetchSubscription()
    await vi.advanceTimersByTimeAsync(PAID_UNKNOWN_MS * 2)
    expect(account.paidFlag).toBe(true)
  })

  it('a fetch past its time limit fails (5 s usage), and the next one goes out', async () => {
    vi.useFakeTimers()
    const svc = fakeService({ [USAGE]: (req: FakeRequest, n) => (n === 1 ? hang(req) : usage('0')) })
    signInAs(7)
    const account = useAccountStore()
    const first = account.fetchUsage()
    await vi.advanceTimersByTimeAsync(5000)
    expect(await first).toBeNull()
    expect(account.usageState).toBe('failed')
    expect(logs().some((l) => l.startsWith('[q456] usage fail http=0 code=NETWORK_TIMEOUT'))).toBe(true)
    expect((await account.fetchUsage())?.availableBytes).toBe(0n)
    expect(svc.count(USAGE)).toBe(2)
  })

  it('an account change forgets everything and drops answers that arrive later', async () => {
    const gates: Array<() => void> = []
    const svc = fakeService({
      [USAGE]: async () => (await new Promise<void>((r) => gates.push(r)), usage('0')),
      [SUB]: () => active(),
    })
    signInAs(7)
    const account = useAccountStore()
    await account.fetchSubscription()
    expect(account.subscription?.status).toBe('ACTIVE')
    const late = account.fetchUsage()
    await vi.waitFor(() => expect(gates.length).toBe(1))
    signInAs(8, 'other')
    expect(account.subscription).toBeNull()
    // The new account's fetch is not the old one's flight.
    const fresh = account.fetchUsage()
    await vi.waitFor(() => expect(gates.length).toBe(2))
    gates[0]!()
    expect(await late).toBeNull()
    expect(account.usage).toBeNull()
    gates[1]!()
    expect((await fresh)?.availableBytes).toBe(0n)
    expect(account.periodQuotaUsedUp).toBe(false) // used up needs the new account's "ACTIVE"
    await account.fetchSubscription()
    expect(account.periodQuotaUsedUp).toBe(true)
    expect(svc.count(USAGE)).toBe(2)
    expect(logs()).toContain('[q456] usage dropped reason=account-changed')
    // Signing out forgets too.
    useMemberAuthStore().signOutMember()
    expect(account.usage).toBeNull()
  })

  it('refreshEntitlement reads usage and subscription again and tells whether the package expired', async () => {
    fakeService({
      [USAGE]: () => ok({ quotaPolicy: 'ACCOUNT_PERIOD_150GB_V1', availableBytes: '0', resetEligibility: { eligible: false, reason: 'SUBSCRIPTION_EXPIRED' }, dataStatus: 'UNAVAILABLE', reasons: ['SUBSCRIPTION_EXPIRED'] }),
      [SUB]: () => ok({ status: 'EXPIRED', paidVpnAccessEnabled: false, subscriptionVersion: 2, validUntil: '2026-01-01T00:00:00Z' }),
    })
    signInAs(7)
    const account = useAccountStore()
    expect(await account.refreshEntitlement()).toEqual({ subscriptionExpired: true })
    expect(account.periodQuotaUsedUp).toBe(false)
    expect(account.holdsPackage).toBe(false)
  })
})
