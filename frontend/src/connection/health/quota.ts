// Quota enforcement while connected: the member's free traffic and package quota are read on
// connect and every 5 minutes, and a used-up quota tears the tunnel down. Free traffic tears down
// only when nothing is known to be paid for: the paid flag must be known false (a failing
// subscription call never turns a paid member into an unpaid one).
import type { FreeTraffic, SubscriptionReading, UsageReading } from '../../account/entitlement'
import type { LogLevel, VpnStatus } from '../state'

export const QUOTA_POLL_MS = 5 * 60_000
export const FOREGROUND_GAP_MS = 60_000
export const RECHECK_GAP_MS = 60_000
export const RECHECK_MAX = 10
export const NOENT_QUIET_MS = 30_000
export const NOENT_ROUND_GAP_MS = 5 * 60_000
export const NOENT_DELAYS_MS = [0, 30_000, 60_000, 120_000]
export const NOENT_ATTEMPT_LIMIT_MS = 10_000

export const QUOTA_ERROR = 'MEMBER_TICKET:NO_ENTITLEMENT (quota exhausted while connected; tunnel closed by app)'
export const V150_ERROR = 'MEMBER_TICKET:NO_ENTITLEMENT (v150 period quota exhausted while connected; tunnel closed by app)'
const NO_ENTITLEMENT_LINE = /verify\s*failed\s*:\s*NO_ENTITLEMENT/i

export interface QuotaReading {
  remainingMb: number
  /** The earliest `validUntil` among the free-traffic records ("" when none). */
  nextExpiresAt: string
  epoch: number
}

/** What the account store holds and fetches. */
export interface QuotaAccount {
  usage: UsageReading | null
  subscription: SubscriptionReading | null
  paidFlag: boolean | null
  expired: boolean
  fetchUsage(): Promise<UsageReading | null>
  fetchFreeTraffic(): Promise<FreeTraffic | null>
  fetchSubscription(): Promise<SubscriptionReading | null>
}

export interface QuotaNeeds {
  account: QuotaAccount
  status: () => VpnStatus
  /** The wall-clock moment of the connect (null while not connected). */
  connectedAt: () => number | null
  vpnError: () => string | null
  setVpnError: (text: string) => void
  disconnect: (reason: 'quota-exhausted' | 'quota-exhausted-v150') => Promise<void>
  signedIn: () => boolean
  reticket: (reason: 'entitlement_gained') => void
  log: (text: string, level?: LogLevel) => void
  /** Wall clock (reading times are compared with the connect moment). */
  now: () => number
  /** Monotonic clock (gaps and windows). */
  mono: () => number
  setTimeout: (fn: () => void, ms: number) => unknown
  clearTimeout: (t: unknown) => void
}

export type NoEntResult = 'not-connected' | 'fetch-failed' | 'stale' | 'paid-access' | 'has-quota' | 'paid-unknown' | 'exhausted'

export function earliestValidUntil(ft: FreeTraffic): string {
  const times = ft.records.map((r) => r.validUntil).filter((v) => v && !Number.isNaN(Date.parse(v)))
  times.sort((a, b) => Date.parse(a) - Date.parse(b))
  return times[0] ?? ''
}

export function createQuotaEnforcement(n: QuotaNeeds) {
  const { account, log } = n
  const connected = (): boolean => n.status() === 'connected'
  let epoch = 0
  let reading: QuotaReading | null = null
  let pollTimer: unknown = null
  let lastForegroundAt: number | null = null
  // The package gate: when the usage reading in hand came, and the subscription version then.
  let usageSeenAt: number | null = null
  let usageSubVersion: string | null = null
  const gateFired = new Set<string>()
  // Traffic-driven rechecks.
  let lastTotal: number | null = null
  let sinceUsage = 0
  let rechecks = 0
  let lastRecheckAt: number | null = null
  const followUps = new Set<unknown>()
  // No-entitlement rechecks.
  let noentRunning = false
  let noentRound = 0
  let lastSignalAt: number | null = null
  let lastRoundEndedAt: number | null = null

  const subKey = (s: SubscriptionReading | null): string => (s ? `${s.status}/${s.subscriptionVersion ?? ''}` : 'none')

  // ---- step 1: polling ----
  async function poll(why: string): Promise<QuotaReading | null> {
    const at = epoch
    await account.fetchUsage()
    const [ft] = await Promise.all([account.fetchFreeTraffic(), account.fetchSubscription()])
    if (!ft) return null
    const r: QuotaReading = { remainingMb: ft.remainingMb, nextExpiresAt: earliestValidUntil(ft), epoch: at }
    reading = r
    log(`[q456] quota-poll why=${why} remainingMb=${r.remainingMb} epoch=${at}`, 'debug')
    await freeTrafficTeardown(r)
    return r
  }

  function refreshAll(why: string): void {
    log(`[q456] refresh why=${why}`, 'debug')
    void Promise.all([account.fetchFreeTraffic(), account.fetchSubscription(), account.fetchUsage()])
  }

  function schedulePoll(): void {
    if (pollTimer !== null) n.clearTimeout(pollTimer)
    pollTimer = n.setTimeout(() => {
      pollTimer = null
      if (!connected()) return
      void poll('interval')
      schedulePoll()
    }, QUOTA_POLL_MS)
  }

  function statusChanged(now: VpnStatus, before: VpnStatus | undefined): void {
    if (now === 'connected' && before !== 'connected') {
      epoch++
      rechecks = 0
      lastRecheckAt = null
      lastTotal = null
      sinceUsage = 0
      void poll('connected')
      schedulePoll()
      gate()
      return
    }
    if (before === 'connected' && now !== 'connected') {
      if (pollTimer !== null) n.clearTimeout(pollTimer)
      pollTimer = null
      for (const t of followUps) n.clearTimeout(t)
      followUps.clear()
      refreshAll('disconnected')
    }
  }

  /** The idle poll (every 5 minutes while the window is visible). */
  function idleTick(): void {
    if (n.status() !== 'disconnected' || !n.signedIn()) return
    log('[q456] idle-poll')
    refreshAll('idle-poll')
  }

  /** The window was focused or shown again. */
  function foreground(): void {
    if (!n.signedIn()) return
    const t = n.mono()
    if (lastForegroundAt !== null && t - lastForegroundAt < FOREGROUND_GAP_MS) return
    lastForegroundAt = t
    log('[q456] refresh why=foreground', 'debug')
    void Promise.all([account.fetchUsage(), account.fetchFreeTraffic()])
  }

  /** The connection store's error changed. */
  function errorChanged(text: string | null): void {
    if (!text) return
    if (n.status() === 'disconnected' && n.signedIn()) {
      log('[q456] refresh why=conn-failed', 'debug')
      void Promise.all([account.fetchUsage(), account.fetchFreeTraffic()])
    }
    if (text.includes('MEMBER_TICKET:NO_ENTITLEMENT') && !text.includes('tunnel closed by app') && account.usage && account.usage.policy !== 'UNKNOWN') {
      void account.fetchUsage()
    }
  }

  // ---- step 2: free traffic used up ----
  async function freeTrafficTeardown(r: QuotaReading): Promise<void> {
    if (!connected() || r.epoch !== epoch || r.remainingMb > 0) return
    const paid = account.paidFlag
    if (paid !== false) {
      log(`[qira-quota-teardown-skip] reason=${paid ? 'paid-access' : 'paid-unknown'} remainingMb=${r.remainingMb} epoch=${r.epoch}`)
      return
    }
    log(`[qira-quota-teardown] 額度耗盡拆隧道 remainingMb=${r.remainingMb} nextExpiresAt=${r.nextExpiresAt || '-'} epoch=${r.epoch}`, 'warn')
    await n.disconnect('quota-exhausted')
    if (n.status() === 'disconnected' && !n.vpnError()) n.setVpnError(QUOTA_ERROR)
  }

  // ---- step 3: the package's period quota ----
  function usageChanged(u: UsageReading | null): void {
    if (!u) return
    usageSeenAt = n.now()
    usageSubVersion = subKey(account.subscription)
    sinceUsage = 0
    gate()
  }

  function gate(): void {
    const u = account.usage
    if (!connected() || !u || u.policy !== 'V150' || u.availableBytes !== 0n) return
    const sub = account.subscription
    const re = u.resetEligibility
    const detail = `period=${re.periodId ?? '-'} gen=${re.generationId ?? '-'} sub=${sub?.status ?? 'unknown'} epoch=${epoch}`
    const at = n.connectedAt()
    if (usageSeenAt !== null && at !== null && usageSeenAt < at) {
      log(`[q456] exhausted-gate recheck cause=pre-connect-reading issued=${new Date(usageSeenAt).toISOString()} connected=${new Date(at).toISOString()} epoch=${epoch}`)
      void account.fetchUsage()
      return
    }
    if (account.expired) {
      log(`[q456] exhausted-gate skip reason=expired sub=${sub?.status ?? 'unknown'} epoch=${epoch}`)
      return
    }
    if (!re.eligible) {
      log(`[q456] exhausted-gate hold ${detail} reason=${re.reason ?? 'not-eligible'}`)
      return
    }
    if (usageSubVersion !== subKey(sub)) {
      log(`[q456] exhausted-gate recheck cause=sub-changed ${detail}`)
      void account.fetchUsage()
      return
    }
    const once = `${epoch}/${re.periodId ?? ''}/${re.generationId ?? ''}`
    if (gateFired.has(once)) return
    gateFired.add(once)
    log(`[q456] exhausted-gate teardown ${detail}`, 'warn')
    void n.disconnect('quota-exhausted-v150').then(() => {
      if (n.status() === 'disconnected' && !n.vpnError()) n.setVpnError(V150_ERROR)
    })
  }

  function subscriptionChanged(): void {
    gate()
  }

  // ---- step 4: traffic-driven usage rechecks ----
  function recheck(cause: 'traffic' | 'follow-up'): boolean {
    const avail = account.usage?.availableBytes
    if (!connected() || rechecks >= RECHECK_MAX) return false
    const t = n.mono()
    if (lastRecheckAt !== null && t - lastRecheckAt < RECHECK_GAP_MS) return false
    rechecks++
    lastRecheckAt = t
    log(`[q456] usage-recheck cause=${cause} used=${sinceUsage} avail=${avail ?? 'unknown'} n=${rechecks}`)
    void account.fetchUsage()
    return true
  }

  function statistics(sample: Record<string, unknown> | null): void {
    if (!sample || !connected()) return
    const up = Number(sample.UplinkTotal)
    const down = Number(sample.DownlinkTotal)
    if (!Number.isFinite(up) || !Number.isFinite(down)) return
    const total = up + down
    // A total lower than the last one belongs to a restarted engine: it counts in full.
    sinceUsage += lastTotal === null ? 0 : total >= lastTotal ? total - lastTotal : total
    lastTotal = total
    const avail = account.usage?.availableBytes
    if (avail === null || avail === undefined || avail <= 0n) return
    if (sinceUsage < Number(avail) * 0.9) return
    if (!recheck('traffic')) return
    for (const k of [1, 2]) {
      const timer = n.setTimeout(() => {
        followUps.delete(timer)
        recheck('follow-up')
      }, RECHECK_GAP_MS * k)
      followUps.add(timer)
    }
  }

  // ---- step 5: a node reporting no entitlement ----
  async function attempt(): Promise<NoEntResult> {
    if (!connected()) return 'not-connected'
    const at = epoch
    let timer: unknown = null
    const limit = new Promise<'timeout'>((r) => (timer = n.setTimeout(() => r('timeout'), NOENT_ATTEMPT_LIMIT_MS)))
    const r = await Promise.race([poll('no-entitlement'), limit])
    n.clearTimeout(timer)
    if (!connected()) return 'not-connected'
    if (r === 'timeout' || r === null) return 'fetch-failed'
    if (r.epoch !== at || at !== epoch) return 'stale'
    if (account.paidFlag === true) return 'paid-access'
    if (r.remainingMb > 0) return 'has-quota'
    if (account.paidFlag === null) return 'paid-unknown'
    return 'exhausted'
  }

  const sleep = (ms: number) => new Promise<void>((r) => n.setTimeout(r, ms))

  async function noEntitlementRound(): Promise<void> {
    noentRunning = true
    const round = ++noentRound
    let last: NoEntResult = 'not-connected'
    let made = 0
    try {
      for (const delay of NOENT_DELAYS_MS) {
        if (delay) await sleep(delay)
        made++
        last = await attempt()
        log(`[qira-noent-recheck] trigger=node-no-entitlement round=${round} attempt=${made} result=${last}`)
        if (last !== 'has-quota' && last !== 'fetch-failed' && last !== 'paid-unknown') return
      }
      log(`[qira-noent-giveup] trigger=node-no-entitlement round=${round} attempts=${made} lastResult=${last}`)
    } finally {
      noentRunning = false
      lastRoundEndedAt = n.mono()
    }
  }

  function coreLine(line: string): void {
    if (!NO_ENTITLEMENT_LINE.test(line) || !connected()) return
    const t = n.mono()
    if (noentRunning) return
    if (lastSignalAt !== null && t - lastSignalAt < NOENT_QUIET_MS) return
    if (lastRoundEndedAt !== null && t - lastRoundEndedAt < NOENT_ROUND_GAP_MS) return
    lastSignalAt = t
    void noEntitlementRound()
  }

  // ---- step 6: entitlement gained ----
  function entitlementGained(sub: SubscriptionReading | null): void {
    const action = connected() ? 'request' : 'skip_not_connected'
    log(`[VPN620] reticket reason=entitlement_gained action=${action} sub=${sub?.status ?? 'unknown'}`)
    if (connected()) n.reticket('entitlement_gained')
  }

  return {
    statusChanged,
    idleTick,
    foreground,
    errorChanged,
    usageChanged,
    subscriptionChanged,
    statistics,
    coreLine,
    entitlementGained,
    poll,
    reading: (): QuotaReading | null => reading,
    epoch: (): number => epoch,
    stop(): void {
      if (pollTimer !== null) n.clearTimeout(pollTimer)
      pollTimer = null
      for (const t of followUps) n.clearTimeout(t)
      followUps.clear()
    },
  }
}
export type QuotaEnforcement = ReturnType<typeof createQuotaEnforcement>

/** Did the member just become entitled? The subscription turned active, or the package quota
 * became available. */
export function gainedEntitlement(
  now: { sub: SubscriptionReading | null; usage: UsageReading | null },
  before: { sub: SubscriptionReading | null; usage: UsageReading | null },
): boolean {
  const turnedActive = !!before.sub && before.sub.status !== 'ACTIVE' && now.sub?.status === 'ACTIVE'
  const b = before.usage?.availableBytes
  const a = now.usage?.availableBytes
  const quotaBack = b === 0n && a !== null && a !== undefined && a > 0n
  return turnedActive || quotaBack
}
