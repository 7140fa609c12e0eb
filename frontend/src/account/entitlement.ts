// What the member holds, read from the service's answers: the subscription with its paid flag,
// the period usage, free traffic from redeem codes; and what follows from them (expired, period
// quota used up, holds a package, entitled). Pure functions over plain readings.
import type { RedeemRecord } from '../api/contract'
import { parseExactBytes } from './bytes'
import { isObj } from '../api/member'

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null)
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null)

/** "absent": the service says there is no subscription (HTTP 404 or `code` 404). */
export type SubscriptionState = 'ACTIVE' | 'EXPIRED' | 'NO_SUBSCRIPTION' | 'absent' | (string & {})

export interface SubscriptionReading {
  status: SubscriptionState
  paid: boolean
  subscriptionVersion: number | null
  validUntil: string | null
}

/** A reply body as the request layer hands it over. */
export interface RawReply {
  httpStatus: number
  body: unknown
}

/** A subscription answer, or null when the read failed (the paid flag stays as it was). */
export function readSubscription(reply: RawReply): SubscriptionReading | null {
  const env = isObj(reply.body) ? reply.body : {}
  if (reply.httpStatus === 404 || env.code === 404) return { status: 'absent', paid: false, subscriptionVersion: null, validUntil: null }
  if (reply.httpStatus < 200 || reply.httpStatus >= 300 || env.code !== 0 || !isObj(env.data)) return null
  const d = env.data
  return {
    status: text(d.status) ?? 'absent',
    paid: d.paidVpnAccessEnabled === true,
    subscriptionVersion: num(d.subscriptionVersion),
    validUntil: text(d.validUntil),
  }
}

export type UsagePolicy = 'V150' | 'LEGACY' | 'UNKNOWN'

export function usagePolicy(quotaPolicy: unknown): UsagePolicy {
  if (quotaPolicy === 'ACCOUNT_PERIOD_QUOTA_V1' || quotaPolicy === 'ACCOUNT_PERIOD_150GB_V1') return 'V150'
  if (quotaPolicy === null || quotaPolicy === undefined || quotaPolicy === '' || quotaPolicy === 'RECORD_NO_DEBIT') return 'LEGACY'
  return 'UNKNOWN'
}

export interface ResetEligibilityReading {
  eligible: boolean
  reason: string | null
  periodId: string | null
  generationId: string | null
  quotaValidUntil: string | null
}

export interface UsageReading {
  policy: UsagePolicy
  /** Exact byte amounts; null when the service's text is missing or malformed. */
  availableBytes: bigint | null
  accountUsedBytes: bigint | null
  baseQuotaBytes: bigint | null
  periodQuotaBytes: bigint | null
  periodStart: string | null
  scheduledPeriodEnd: string | null
  quotaValidUntil: string | null
  nextRefreshAt: string | null
  resetEligibility: ResetEligibilityReading
  resetCount: number
  dataStatus: string | null
  reasons: string[]
}

/** `usageReading`: a usage answer (2xx and `code` 0), or null. */
export function readUsage(reply: RawReply): UsageReading | null {
  const env = isObj(reply.body) ? reply.body : {}
  if (reply.httpStatus < 200 || reply.httpStatus >= 300 || env.code !== 0 || !isObj(env.data)) return null
  const d = env.data
  const re = isObj(d.resetEligibility) ? d.resetEligibility : {}
  const next = isObj(d.nextResetPolicy) ? d.nextResetPolicy : {}
  return {
    policy: usagePolicy(d.quotaPolicy),
    availableBytes: parseExactBytes(d.availableBytes),
    accountUsedBytes: parseExactBytes(d.accountUsedBytes),
    baseQuotaBytes: parseExactBytes(d.baseQuotaBytes),
    periodQuotaBytes: parseExactBytes(next.periodQuotaBytes),
    periodStart: text(d.periodStart),
    scheduledPeriodEnd: text(d.scheduledPeriodEnd),
    quotaValidUntil: text(d.quotaValidUntil) ?? text(d.periodEnd),
    nextRefreshAt: text(d.nextRefreshAt),
    resetEligibility: {
      eligible: re.eligible === true,
      reason: text(re.reason),
      periodId: text(re.periodId),
      generationId: text(re.generationId),
      quotaValidUntil: text(re.quotaValidUntil),
    },
    resetCount: num(d.resetCount) ?? 0,
    dataStatus: text(d.dataStatus),
    reasons: Array.isArray(d.reasons) ? d.reasons.filter((r): r is string => typeof r === 'string') : [],
  }
}

export interface FreeTraffic {
  remainingMb: number
  records: RedeemRecord[]
}

/** Redeem records (2xx and `code` 0), or null. */
export function readFreeTraffic(reply: RawReply): FreeTraffic | null {
  const env = isObj(reply.body) ? reply.body : {}
  if (reply.httpStatus < 200 || reply.httpStatus >= 300 || env.code !== 0 || !isObj(env.data)) return null
  const d = env.data
  const remaining = num(d.remainingMb)
  const records = (Array.isArray(d.records) ? d.records : []).filter(isObj).map((r) => ({
    code: String(r.code ?? ''),
    grantedMb: num(r.grantedMb) ?? 0,
    usedMb: num(r.usedMb) ?? 0,
    remainingMb: Math.max(0, num(r.remainingMb) ?? 0),
    redeemedAt: String(r.redeemedAt ?? ''),
    validUntil: String(r.validUntil ?? ''),
    status: r.status as RedeemRecord['status'],
  }))
  return { remainingMb: Math.max(0, remaining ?? 0), records }
}

// ---- derived states ----

export interface Holdings {
  subscription: SubscriptionReading | null
  usage: UsageReading | null
}

export function isExpired({ subscription, usage }: Holdings): boolean {
  if (subscription?.status === 'EXPIRED') return true
  if (!usage) return false
  if (usage.resetEligibility.reason === 'SUBSCRIPTION_EXPIRED') return true
  return usage.dataStatus === 'UNAVAILABLE' && usage.reasons.includes('SUBSCRIPTION_EXPIRED')
}

/** Blocks connecting: a metered package, active, whose period quota is known to be exactly 0. */
export function periodQuotaUsedUp(h: Holdings): boolean {
  const u = h.usage
  if (!u || u.policy !== 'V150' || u.availableBytes !== 0n) return false
  if (h.subscription?.status !== 'ACTIVE' || isExpired(h)) return false
  return u.dataStatus !== 'UNAVAILABLE'
}

export function holdsPackage(h: Holdings): boolean {
  if (h.subscription?.status === 'ACTIVE') return true
  return h.usage?.policy === 'V150' && !isExpired(h)
}

export function isEntitled(h: Holdings): boolean {
  if (isExpired(h) || periodQuotaUsedUp(h)) return false
  if (h.subscription?.status === 'ACTIVE') return true
  const a = h.usage?.availableBytes
  return a !== null && a !== undefined && a > 0n
}

/** The period usage applies to what the home card and the member card show. */
export const usageApplies = (h: Holdings): boolean => h.usage?.policy === 'V150' && !isExpired(h)
