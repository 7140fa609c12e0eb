// The member's server list in the connection store: the load (single flight, answers for another
// member discarded), the staleness flags, the latency measurement (a pool of probes), and the
// streak of "no service profile" answers that empties the list.
import { computed, ref, type Ref } from 'vue'
import { errorText } from '../connection/errors'
import { vpnDeps } from '../connection/deps'
import { getMemberNodes, getMemberTicketConfig } from '../connection/member'
import type { LogLevel, VpnStatus } from '../connection/state'
import { runLatencyPool, type LatencyRun } from './latencyPool'
import { buildServerEntries, listStaleness, type ServerEntry } from './list'

export interface ServerListNeeds {
  status: Ref<VpnStatus>
  /** The connection store's error: a failed load with nothing to show opens the error page. */
  error: Ref<string | null>
  log: (text: string, level?: LogLevel) => void
}

// The disconnect reasons after which a clear deferred while connected takes place.
const CLEAR_AFTER = ['user-disconnect', 'quota-exhausted', 'quota-exhausted-v150', 'auth-invalidation']

export function createServerList({ status, error, log }: ServerListNeeds) {
  const servers = ref<ServerEntry[]>([])
  const selectedServerId = ref<number | null>(null)
  const scope = ref<string | null>(null)
  const fetchedAt = ref<number | null>(null)
  const serverListIsStale = ref(false)
  const serverListHardExpired = ref(false)
  const memberNodesUnavailable = ref(false)
  let pnfStreak = 0
  let pnfRetryTimer: ReturnType<typeof setTimeout> | null = null
  let deferredClear: { apiStage: string; prevCount: number } | null = null
  let measureGeneration = 0
  // The load under way and the member it was started for.
  let loadPending: { user: string; promise: Promise<void> } | null = null

  const selectedServer = computed(() => servers.value.find((s) => s.id === selectedServerId.value) ?? null)

  function refreshStaleness(): void {
    const s = listStaleness(fetchedAt.value, vpnDeps().now())
    serverListIsStale.value = s.stale
    serverListHardExpired.value = s.hardExpired
  }

  function cancelPendingClear(): void {
    if (deferredClear || pnfRetryTimer) {
      if (deferredClear) log('[VPN594] nodes_clear_cancelled')
      deferredClear = null
    }
  }

  function resetPnfStreak(reason: string): void {
    if (pnfStreak > 0 || pnfRetryTimer) log(`[VPN594] pnf_streak_reset reason=${reason}`)
    pnfStreak = 0
    if (pnfRetryTimer) clearTimeout(pnfRetryTimer)
    pnfRetryTimer = null
  }

  function clearNodesForPnf(stage: 'immediate' | 'cleared_after_disconnect', apiStage: string, prevCount: number): void {
    servers.value = []
    selectedServerId.value = null
    memberNodesUnavailable.value = true
    serverListIsStale.value = false
    serverListHardExpired.value = false
    log(`[VPN594] nodes_cleared reason=profile_not_found stage=${stage} api_stage=${apiStage} prev_count=${prevCount} count=0`)
  }

  // Single flight per member: a load still running for another member (signed out meanwhile)
  // never serves a new caller; it ends discarded on its own.
  function loadServers(): Promise<void> {
    const m = vpnDeps().member
    const user = m.token() ? (m.username() ?? '') : null
    if (loadPending && user !== null && loadPending.user === user) return loadPending.promise
    const mine = {
      user: user ?? '',
      promise: doLoadServers().finally(() => {
        if (loadPending === mine) loadPending = null
      }),
    }
    loadPending = mine
    return mine.promise
  }

  async function doLoadServers(): Promise<void> {
    const m = vpnDeps().member
    if (!m.token()) {
      log('[member] 未登入，無法載入伺服器列表', 'error')
      throw new Error('未登入，請先登入')
    }
    const user = m.username() ?? ''
    const stillSame = (): void => {
      if (!m.token() || (m.username() ?? '') !== user) throw new Error('登入身分已切換，忽略舊節點列表回應')
    }
    let apiStage = 'ticket_config'
    try {
      const cfg = await m.withMemberToken((t) => getMemberTicketConfig(t))
      stillSame()
      if (!cfg.ok) {
        vpnDeps().dispatch('vpn501:recheck')
        throw Object.assign(new Error(`MEMBER_TICKET_CONFIG:${cfg.errorCode}`), { memberCode: cfg.errorCode })
      }
      const v = cfg.data.connectTicketVersion === 2 || cfg.data.connectTicketVersion === 3 ? cfg.data.connectTicketVersion : 3
      apiStage = 'nodes'
      const nodes = await m.withMemberToken((t) => getMemberNodes(t, cfg.data.nodesEndpoint, v))
      stillSame()
      if (!nodes.ok) throw Object.assign(new Error(`MEMBER_NODES:${nodes.errorCode}`), { memberCode: nodes.errorCode })
      const list = Array.isArray(nodes.data.nodes) ? nodes.data.nodes : []
      if (list.length === 0) throw new Error('伺服器列表為空')
      const newScope = `member:${user}`
      const entries = buildServerEntries(list, scope.value === newScope ? servers.value : undefined)
      servers.value = entries
      memberNodesUnavailable.value = false
      if (pnfStreak > 0 || pnfRetryTimer) resetPnfStreak('catalogue_ok')
      cancelPendingClear()
      scope.value = newScope
      fetchedAt.value = vpnDeps().now()
      serverListIsStale.value = false
      serverListHardExpired.value = false
      if (!entries.some((e) => e.id === selectedServerId.value)) selectedServerId.value = entries[0]?.id ?? null
      log(`[member] 已載入 ${entries.length} 個伺服器 source=network`)
      void measureLatencies(newScope, entries).catch(() => {})
    } catch (e) {
      const code = (e as { memberCode?: string }).memberCode
      if (code === 'MEMBER_SERVICE_PROFILE_NOT_FOUND' && m.token() && (m.username() ?? '') === user) {
        notFoundAgain(apiStage)
        throw e
      }
      const text = e instanceof Error ? e.message : errorText(e)
      if (servers.value.length === 0 && !memberNodesUnavailable.value && text !== '登入身分已切換，忽略舊節點列表回應') error.value = text
      log(`[member] 載入伺服器失敗: ${text}`, 'error')
      throw e
    }
  }

  // One more "no service profile" answer: retry twice 30 s apart, then clear the list (once
  // disconnected).
  function notFoundAgain(apiStage: string): void {
    pnfStreak++
    const connected = status.value !== 'disconnected'
    if (pnfStreak < 3) {
      const schedule = !pnfRetryTimer
      if (schedule) {
        pnfRetryTimer = setTimeout(() => {
          pnfRetryTimer = null
          log('[VPN594] pnf_retry_fired')
          void loadServers().catch(() => {})
        }, 30000)
      }
      log(`[VPN594] nodes_clear_pending count=${pnfStreak} api_stage=${apiStage} retry_scheduled=${schedule} vpn_connected=${connected}`)
    } else if (!connected) {
      clearNodesForPnf('immediate', apiStage, servers.value.length)
    } else {
      deferredClear = { apiStage, prevCount: servers.value.length }
      log(`[VPN594] nodes_clear_deferred count=${pnfStreak} api_stage=${apiStage}`)
    }
  }

  function applyDeferredClear(reason: string | null): void {
    if (!deferredClear) return
    if (!CLEAR_AFTER.includes(reason ?? '')) return
    const d = deferredClear
    deferredClear = null
    clearNodesForPnf('cleared_after_disconnect', d.apiStage, d.prevCount)
  }

  // One latency measurement of the list (none while a tunnel is up: it would measure the tunnel).
  // Results reach the list as they arrive, while this is the newest measurement of the same list
  // and the status stays "disconnected".
  function startMeasurement(listScope: string | null, entries: ServerEntry[]): LatencyRun | null {
    if (status.value !== 'disconnected') {
      log(`[latency] scope=member skipped reason=not-disconnected status=${status.value}`)
      return null
    }
    const gen = ++measureGeneration
    const run = runLatencyPool(entries, {
      measure: (host, port) => vpnDeps().native.MeasureNodeLatency(host, port),
      now: () => performance.now(),
      current: () => gen === measureGeneration && scope.value === listScope,
      status: () => status.value,
      apply: (id, ms) => {
        servers.value = servers.value.map((e) => (e.id === id ? { ...e, latencyMs: ms } : e))
      },
    })
    void run.done.then((end) => {
      if (end.kind === 'complete') log(`[latency] scope=member targets=${end.targets} ok=${end.ok}`)
      else if (end.kind === 'aborted') log(`[latency] scope=member aborted reason=not-disconnected status=${end.status} targets=${end.targets}`)
    })
    return run
  }

  async function measureLatencies(listScope: string | null, entries: ServerEntry[]): Promise<void> {
    await startMeasurement(listScope, entries)?.done
  }

  // Sign-out: the streak, a deferred clear, the list and its scope are forgotten.
  function clearForSignOut(): void {
    resetPnfStreak('logout')
    memberNodesUnavailable.value = false
    deferredClear = null
    servers.value = []
    selectedServerId.value = null
    scope.value = null
    fetchedAt.value = null
  }

  return {
    servers,
    selectedServerId,
    selectedServer,
    scope,
    fetchedAt,
    serverListIsStale,
    serverListHardExpired,
    memberNodesUnavailable,
    refreshStaleness,
    loadServers,
    /** The list load under way, if any. */
    loadInFlight: (): Promise<void> | null => loadPending?.promise ?? null,
    measureLatencies,
    startMeasurement,
    cancelPendingClear,
    applyDeferredClear,
    clearForSignOut,
  }
}
export type ServerList = ReturnType<typeof createServerList>
