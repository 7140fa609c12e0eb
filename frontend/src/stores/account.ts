// What the member holds: profile, subscription with the paid flag, period usage and free traffic.
// Fetches are single-flight with a time limit and are forgotten on sign-out or an account change
// (answers that arrive later are dropped). The connection flow, the home card, the settings tab
// and the health checks read the same state.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import type { AccountProfileData } from '../api/contract'
import { accountApi, type CallResult } from '../account/api'
import { memberAccountIdOf } from '../account/claims'
import {
  holdsPackage as holdsPackageOf,
  isEntitled,
  isExpired,
  periodQuotaUsedUp as usedUpOf,
  readFreeTraffic,
  readSubscription,
  readUsage,
  usageApplies as usageAppliesOf,
  type FreeTraffic,
  type SubscriptionReading,
  type UsageReading,
} from '../account/entitlement'
import { SingleFlight } from '../account/flight'
import { emitLog } from './appLog'
import { useMemberAuthStore } from './memberAuth'

/** The monotonic clock of the paid flag's 15 minutes (swapped in tests). */
export const accountClock = { mono: (): number => performance.now() }

export const FETCH_LIMITS = { subscription: 5000, usage: 5000, freeTraffic: 15_000, profile: 15_000 }
export const PAID_UNKNOWN_MS = 15 * 60_000

export type LoadState = 'idle' | 'loading' | 'ok' | 'failed'

const raw = (r: CallResult<unknown>) => ({ httpStatus: r.httpStatus, body: r.body })
const failDetail = (r: CallResult<unknown>) => (r.ok ? '' : `http=${r.httpStatus} code=${r.errorCode}`)

export const useAccountStore = defineStore('account', () => {
  const member = useMemberAuthStore()
  const flights = new SingleFlight()

  const profile = ref<AccountProfileData | null>(null)
  const profileState = ref<LoadState>('idle')
  const subscription = ref<SubscriptionReading | null>(null)
  const subscriptionState = ref<LoadState>('idle')
  const usage = ref<UsageReading | null>(null)
  const usageState = ref<LoadState>('idle')
  const freeTraffic = ref<FreeTraffic | null>(null)
  const freeTrafficState = ref<LoadState>('idle')

  // The paid flag is unknown until the first successful subscription answer, and false once
  // failures have lasted 15 minutes without one.
  let firstFailureAt: number | null = null
  let lapseTimer: ReturnType<typeof setTimeout> | null = null
  const paidLapsed = ref(false)

  function noteSubscriptionFailure(): void {
    if (subscription.value) return
    const now = accountClock.mono()
    if (firstFailureAt === null) {
      firstFailureAt = now
      lapseTimer = setTimeout(() => {
        lapseTimer = null
        if (!subscription.value) paidLapsed.value = true
      }, PAID_UNKNOWN_MS)
    } else if (now - firstFailureAt >= PAID_UNKNOWN_MS) {
      paidLapsed.value = true
    }
  }

  function clearLapse(): void {
    if (lapseTimer) clearTimeout(lapseTimer)
    lapseTimer = null
    firstFailureAt = null
    paidLapsed.value = false
  }

  const holdings = computed(() => ({ subscription: subscription.value, usage: usage.value }))
  const paidFlag = computed<boolean | null>(() => (subscription.value ? subscription.value.paid : paidLapsed.value ? false : null))
  const expired = computed(() => isExpired(holdings.value))
  const periodQuotaUsedUp = computed(() => usedUpOf(holdings.value))
  const holdsPackage = computed(() => holdsPackageOf(holdings.value))
  const entitled = computed(() => isEntitled(holdings.value))
  const usageApplies = computed(() => usageAppliesOf(holdings.value))
  /** Free traffic known to be used up and nothing paid for. */
  const noTraffic = computed(() => ({
    none: !!freeTraffic.value && freeTraffic.value.remainingMb <= 0 && paidFlag.value === false,
    subscriptionExpired: expired.value,
  }))

  function fetchSubscription(): Promise<SubscriptionReading | null> {
    return flights.run('subscription', async (gen) => {
      const started = accountClock.mono()
      if (!subscription.value) subscriptionState.value = 'loading'
      const r = await accountApi.subscription({ timeoutMs: FETCH_LIMITS.subscription })
      const ms = Math.round(accountClock.mono() - started)
      if (!flights.current(gen)) {
        emitLog('[qira-sub] dropped reason=account-changed')
        return null
      }
      const reading = !r.ok && r.kind === 'no-token' ? null : readSubscription(raw(r))
      if (!reading) {
        emitLog(`[qira-sub] fail ${failDetail(r)} ms=${ms}`)
        subscriptionState.value = 'failed'
        noteSubscriptionFailure()
        return null
      }
      emitLog(`[qira-sub] ok status=${reading.status} paid=${reading.paid} version=${reading.subscriptionVersion ?? ''} http=${r.httpStatus} ms=${ms}`)
      subscription.value = reading
      subscriptionState.value = 'ok'
      clearLapse()
      return reading
    })
  }

  function fetchUsage(): Promise<UsageReading | null> {
    return flights.run('usage', async (gen) => {
      const started = accountClock.mono()
      if (!usage.value) usageState.value = 'loading'
      const r = await accountApi.usage({ timeoutMs: FETCH_LIMITS.usage })
      const ms = Math.round(accountClock.mono() - started)
      if (!flights.current(gen)) {
        emitLog('[q456] usage dropped reason=account-changed')
        return null
      }
      const reading = readUsage(raw(r))
      if (!reading) {
        emitLog(`[q456] usage fail ${failDetail(r)} ms=${ms}`)
        usageState.value = 'failed'
        return null
      }
      emitLog(
        `[q456] usage ok policy=${reading.policy} available=${reading.availableBytes ?? 'unknown'} dataStatus=${reading.dataStatus ?? ''} ms=${ms}`,
      )
      usage.value = reading
      usageState.value = 'ok'
      return reading
    })
  }

  function fetchFreeTraffic(): Promise<FreeTraffic | null> {
    return flights.run('free-traffic', async (gen) => {
      const started = accountClock.mono()
      if (!freeTraffic.value) freeTrafficState.value = 'loading'
      const r = await accountApi.redeemRecords({ timeoutMs: FETCH_LIMITS.freeTraffic })
      const ms = Math.round(accountClock.mono() - started)
      if (!flights.current(gen)) {
        emitLog('[qira-free-traffic] dropped reason=account-changed')
        return null
      }
      const reading = readFreeTraffic(raw(r))
      if (!reading) {
        emitLog(`[qira-free-traffic] fail ${failDetail(r)} ms=${ms}`)
        freeTrafficState.value = 'failed'
        return null
      }
      emitLog(`[qira-free-traffic] ok remainingMb=${reading.remainingMb} records=${reading.records.length} ms=${ms}`)
      freeTraffic.value = reading
      freeTrafficState.value = 'ok'
      return reading
    })
  }

  function fetchProfile(): Promise<AccountProfileData | null> {
    return flights.run('profile', async (gen) => {
      if (!profile.value) profileState.value = 'loading'
      const r = await accountApi.profile({ timeoutMs: FETCH_LIMITS.profile })
      if (!flights.current(gen)) return null
      if (!r.ok) {
        emitLog(`[vpn589-fail] account http=${r.httpStatus}`)
        profileState.value = 'failed'
        return null
      }
      emitLog(`[vpn589] account ok http=${r.httpStatus}`)
      profile.value = r.data
      profileState.value = 'ok'
      return r.data
    })
  }

  /** The settings tab, each time it is shown. */
  async function refreshAll(): Promise<void> {
    await Promise.all([fetchProfile(), fetchFreeTraffic(), fetchSubscription(), fetchUsage()])
  }

  /** Usage and subscription again (a click blocked by a used-up quota). */
  async function refreshEntitlement(): Promise<{ subscriptionExpired: boolean }> {
    await Promise.all([fetchUsage(), fetchSubscription()])
    return { subscriptionExpired: expired.value }
  }

  function reset(): void {
    flights.reset()
    clearLapse()
    profile.value = null
    profileState.value = 'idle'
    subscription.value = null
    subscriptionState.value = 'idle'
    usage.value = null
    usageState.value = 'idle'
    freeTraffic.value = null
    freeTrafficState.value = 'idle'
  }

  // A sign-out or another account's sign-in forgets everything read so far.
  watch(
    () => memberAccountIdOf(member.token) ?? (member.token ? 'unknown' : null),
    (now, before) => {
      if (now !== before) reset()
    },
    { flush: 'sync' },
  )

  return {
    profile,
    profileState,
    subscription,
    subscriptionState,
    usage,
    usageState,
    freeTraffic,
    freeTrafficState,
    paidFlag,
    expired,
    periodQuotaUsedUp,
    holdsPackage,
    entitled,
    usageApplies,
    noTraffic,
    fetchSubscription,
    fetchUsage,
    fetchFreeTraffic,
    fetchProfile,
    refreshAll,
    refreshEntitlement,
    reset,
  }
})
