import { describe, expect, it } from 'vitest'
import {
  holdsPackage,
  isEntitled,
  isExpired,
  periodQuotaUsedUp,
  readSubscription,
  readUsage,
  usagePolicy,
  type Holdings,
} from './entitlement'

const env = (data: unknown, code = 0) => ({ code, msg: code ? 'fail' : 'ok', data })

function usageBody(over: Record<string, unknown> = {}) {
  return env({
    quotaPolicy: 'ACCOUNT_PERIOD_150GB_V1',
    availableBytes: '1000',
    accountUsedBytes: '149999999000',
    baseQuotaBytes: '150000000000',
    nextResetPolicy: { periodQuotaBytes: '150000000000' },
    resetEligibility: { eligible: false, reason: 'QUOTA_NOT_EXHAUSTED', periodId: 'p', generationId: 'g', quotaValidUntil: null },
    resetCount: 0,
    dataStatus: 'OK',
    reasons: [],
    ...over,
  })
}

function holdings(status: string | null, usage: Record<string, unknown> | null): Holdings {
  const sub = status === null ? null : readSubscription({ httpStatus: status === 'absent' ? 404 : 200, body: env({ status, paidVpnAccessEnabled: status === 'ACTIVE', subscriptionVersion: 3, validUntil: null }, status === 'absent' ? 404 : 0) })
  return { subscription: sub, usage: usage === null ? null : readUsage({ httpStatus: 200, body: usageBody(usage) }) }
}

describe('readings', () => {
  it('a subscription 404 (HTTP or envelope) is an answer: absent, not paid; other failures are no reading', () => {
    const absent = { status: 'absent', paid: false, subscriptionVersion: null, validUntil: null }
    expect(readSubscription({ httpStatus: 404, body: env({ errorCode: 'NO_SUBSCRIPTION' }, 404) })).toEqual(absent)
    expect(readSubscription({ httpStatus: 200, body: env({ errorCode: 'NO_SUBSCRIPTION' }, 404) })).toEqual(absent)
    expect(readSubscription({ httpStatus: 500, body: env({ errorCode: 'INTERNAL_ERROR' }, 500) })).toBeNull()
    expect(readSubscription({ httpStatus: 200, body: env({ errorCode: 'X' }, 1) })).toBeNull()
    expect(readSubscription({ httpStatus: 502, body: '<html>' })).toBeNull()
    expect(readSubscription({ httpStatus: 200, body: env({ status: 'ACTIVE', paidVpnAccessEnabled: true, subscriptionVersion: 4, validUntil: '2027-01-01T00:00:00Z' }) }))
      .toEqual({ status: 'ACTIVE', paid: true, subscriptionVersion: 4, validUntil: '2027-01-01T00:00:00Z' })
  })

  it.each([
    ['ACCOUNT_PERIOD_QUOTA_V1', 'V150'],
    ['ACCOUNT_PERIOD_150GB_V1', 'V150'],
    [null, 'LEGACY'],
    [undefined, 'LEGACY'],
    ['RECORD_NO_DEBIT', 'LEGACY'],
    ['ACCOUNT_PERIOD_300GB_V2', 'UNKNOWN'],
  ])('quota policy %s → %s', (q, want) => expect(usagePolicy(q)).toBe(want))

  it('usage keeps byte texts exact and unknown when malformed; periodEnd stands in for quotaValidUntil', () => {
    const u = readUsage({ httpStatus: 200, body: usageBody({ availableBytes: '9007199254740993', accountUsedBytes: '', baseQuotaBytes: 'n/a', periodEnd: '2026-12-31T00:00:00Z' }) })!
    expect(u.availableBytes).toBe(9_007_199_254_740_993n)
    expect(u.accountUsedBytes).toBeNull()
    expect(u.baseQuotaBytes).toBeNull()
    expect(u.quotaValidUntil).toBe('2026-12-31T00:00:00Z')
    expect(readUsage({ httpStatus: 200, body: env({}, 500) })).toBeNull()
  })
})

describe('derived states', () => {
  // status × policy × availableBytes text × dataStatus (and reasons) → expired, used up, holds, entitled
  it.each([
    // status, quotaPolicy, availableBytes, dataStatus / extra, expired, usedUp, holds, entitled
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', '1000', {}, false, false, true, true],
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', '0', {}, false, true, true, false],
    ['ACTIVE', 'ACCOUNT_PERIOD_QUOTA_V1', '0', { dataStatus: 'UNAVAILABLE' }, false, false, true, true],
    // a blank, malformed or missing amount is unknown, never "used up"
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', '', {}, false, false, true, true],
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', null, {}, false, false, true, true],
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', '0.0', {}, false, false, true, true],
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', '-0', {}, false, false, true, true],
    ['ACTIVE', 'ACCOUNT_PERIOD_150GB_V1', '99999999999999999999', {}, false, false, true, true],
    ['EXPIRED', 'ACCOUNT_PERIOD_150GB_V1', '0', {}, true, false, false, false],
    ['EXPIRED', 'ACCOUNT_PERIOD_150GB_V1', '5000', {}, true, false, false, false],
    // expiry told by the usage alone
    [null, 'ACCOUNT_PERIOD_150GB_V1', '0', { resetEligibility: { eligible: false, reason: 'SUBSCRIPTION_EXPIRED' } }, true, false, false, false],
    [null, 'ACCOUNT_PERIOD_150GB_V1', '0', { dataStatus: 'UNAVAILABLE', reasons: ['SUBSCRIPTION_EXPIRED'] }, true, false, false, false],
    [null, 'ACCOUNT_PERIOD_150GB_V1', '0', { dataStatus: 'OK', reasons: ['SUBSCRIPTION_EXPIRED'] }, false, false, true, false],
    // the subscription not read yet: a V150 usage still means a package; used up needs "ACTIVE"
    [null, 'ACCOUNT_PERIOD_150GB_V1', '0', {}, false, false, true, false],
    [null, 'ACCOUNT_PERIOD_150GB_V1', '2000', {}, false, false, true, true],
    ['absent', null, '0', {}, false, false, false, false],
    ['absent', 'RECORD_NO_DEBIT', '0', {}, false, false, false, false],
    ['ACTIVE', null, '0', {}, false, false, true, true],
    ['ACTIVE', 'SOMETHING_NEW', '0', {}, false, false, true, true],
  ])('%s / %s / available %j / %j → expired %s, used up %s, holds %s, entitled %s', (status, policy, available, extra, expired, usedUp, holds, entitled) => {
    const h = holdings(status as string | null, { quotaPolicy: policy, availableBytes: available, ...(extra as object) })
    expect([isExpired(h), periodQuotaUsedUp(h), holdsPackage(h), isEntitled(h)]).toEqual([expired, usedUp, holds, entitled])
  })

  it('nothing read yet: nothing is known, nothing blocks', () => {
    const h = holdings(null, null)
    expect([isExpired(h), periodQuotaUsedUp(h), holdsPackage(h), isEntitled(h)]).toEqual([false, false, false, false])
  })
})
