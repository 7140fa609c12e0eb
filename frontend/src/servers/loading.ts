// The member's server list in the connection store: the load (single flight, answers for another
// member discarded), the staleness flags, the latency measurement in batches, and the streak of
// "no service profile" answers that empties the list.
import { computed, ref, type Ref } from 'vue'
import { errorText } from '../connection/errors'
import { vpnDeps } from '../connection/deps'
import { getMemberNodes, getMemberTicketConfig } from '../connection/member'
import type { LogLevel, VpnStatus } from '../connection/state'
import { buildServerEntries, isProbeTarget, listStaleness, type ServerEntry } from './list'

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
  let loadPending: Promise<void> | null = null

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

  function loadServers(): Promise<void> {
    if (loadPending) return loadPending
    loadPending = doLoadServers().finally(() => {
      loadPending = null
    })
    return loadPending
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

  async function measureLatencies(listScope: string | null, entries: ServerEntry[]): Promise<void> {
    if (status.value !== 'disconnected') {
      log(`[latency] scope=member skipped reason=not-disconnected status=${status.value}`)
      return
    }
    const gen = ++measureGeneration
    const targets = entries.filter(isProbeTarget)
    const results = new Map<number, number | null>()
    for (let i = 0; i < targets.length; i += 6) {
      const batch = targets.slice(i, i + 6)
      const got = await Promise.all(
        batch.map((t) =>
          vpnDeps()
            .native.MeasureNodeLatency(t.probeIp as string, t.probePort as number)
            .then(
              (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.round(v) : -1),
              () => -1,
            ),
        ),
      )
      if (gen !== measureGeneration || scope.value !== listScope) return
      if (status.value !== 'disconnected') {
        log(`[latency] scope=member aborted reason=not-disconnected status=${status.value} targets=${targets.length}`)
        return
      }
      batch.forEach((t, k) => results.set(t.id, got[k] >= 0 ? got[k] : null))
    }
    let ok = 0
    servers.value = servers.value.map((e) => {
      if (!results.has(e.id)) return e
      const v = results.get(e.id) ?? null
      if (v !== null) ok++
      return { ...e, latencyMs: v }
    })
    log(`[latency] scope=member targets=${targets.length} ok=${ok}`)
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
    measureLatencies,
    cancelPendingClear,
    applyDeferredClear,
    clearForSignOut,
  }
}
export type ServerList = ReturnType<typeof createServerList>
