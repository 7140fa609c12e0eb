// What the member holds: profile, subscription with the paid flag, period usage and free traffic.
// Fetches are single-flight with a time limit and are forgotten on sign-out or an account change
// (answers that arrive later are dropped). The connection flow, the home card, the settings tab
// and the health checks read the same state.
import { defineStore } from 'pinia'
import { computed, ref, watch, type Ref } from 'vue'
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

  // One reading fetch: single-flight, timed, logged under `tag`, dropped after an account change.
  function fetchReading<T>(
    kind: string,
    tag: string,
    value: Ref<T | null>,
    state: Ref<LoadState>,
    call: () => Promise<CallResult<unknown>>,
    read: (r: CallResult<unknown>) => T | null,
    describe: (reading: T, r: CallResult<unknown>) => string,
  ): Promise<T | null> {
    return flights.run(kind, async (gen) => {
      const started = accountClock.mono()
      if (!value.value) state.value = 'loading'
      const r = await call()
      const ms = Math.round(accountClock.mono() - started)
      if (!flights.current(gen)) {
        emitLog(`${tag} dropped reason=account-changed`)
        return null
      }
      const reading = read(r)
      if (!reading) {
        emitLog(`${tag} fail ${failDetail(r)} ms=${ms}`)
        state.value = 'failed'
        return null
      }
      emitLog(`${tag} ok ${describe(reading, r)} ms=${ms}`)
      value.value = reading
      state.value = 'ok'
      return reading
    })
  }

  async function fetchSubscription(): Promise<SubscriptionReading | null> {
    const reading = await fetchReading(
      'subscription',
      '[qira-sub]',
      subscription,
      subscriptionState,
      () => accountApi.subscription({ timeoutMs: FETCH_LIMITS.subscription }),
      (r) => (!r.ok && r.kind === 'no-token' ? null : readSubscription(raw(r))),
      (x, r) => `status=${x.status} paid=${x.paid} version=${x.subscriptionVersion ?? ''} http=${r.httpStatus}`,
    )
    if (reading) clearLapse()
    else if (subscriptionState.value === 'failed') noteSubscriptionFailure()
    return reading
  }

  const fetchUsage = (): Promise<UsageReading | null> =>
    fetchReading(
      'usage',
      '[q456] usage',
      usage,
      usageState,
      () => accountApi.usage({ timeoutMs: FETCH_LIMITS.usage }),
      (r) => readUsage(raw(r)),
      (x) => `policy=${x.policy} available=${x.availableBytes ?? 'unknown'} dataStatus=${x.dataStatus ?? ''}`,
    )

  const fetchFreeTraffic = (): Promise<FreeTraffic | null> =>
    fetchReading(
      'free-traffic',
      '[qira-free-traffic]',
      freeTraffic,
      freeTrafficState,
      () => accountApi.redeemRecords({ timeoutMs: FETCH_LIMITS.freeTraffic }),
      (r) => readFreeTraffic(raw(r)),
      (x) => `remainingMb=${x.remainingMb} records=${x.records.length}`,
    )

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
