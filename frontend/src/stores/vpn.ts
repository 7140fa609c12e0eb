// The connection store: the tunnel as the member sees it, the server list with its latencies and
// the automatic and manual choice, the connect and disconnect flows, the backend's events and the
// app log.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'
import type { MemberPlatform } from '../api/contract'
import { TicketBackoff } from '../connection/backoff'
import { errorText } from '../connection/errors'
import {
  disconnectBase,
  getMemberNodes,
  getMemberTicketConfig,
  issueMemberTicket,
  postMemberDisconnect,
  signedOutPort,
  type MemberPort,
  type MemberResult,
} from '../connection/member'
import { nativeOps, type NativeOps } from '../connection/native'
import { seams } from '../connection/seams'
import { useAppLogStore } from './appLog'
import { checkConfigVersion, flattenMemberTicket, Repeat409, ticketVersionAccepted } from '../connection/ticket'
import { assembleLegs, buildSingBoxProfile, encodeProfile, PROXY_DNS, profileRebuilder, type RoutingMode } from '../profile'
import {
  buildServerEntries,
  chooseSmart,
  getServerUiLabel,
  isProbeTarget,
  listStaleness,
  type ServerEntry,
} from '../servers/list'

export type VpnStatus = 'disconnected' | 'connecting' | 'connected' | 'disconnecting'
export type ConnectOrigin = 'user' | 'switch' | 'recovery'
export type LogLevel = 'info' | 'warn' | 'error' | 'debug'

export const MODE_KEY = 'qiramorvik_connection_mode_v1'
export const SNAPSHOT_KEY = 'vpn.presentation.snapshot.v1'
export const UAC_ACK_KEY = 'qira_uac_hint_ack'

export class RecoveryExplicitStopError extends Error {
  constructor(public checkpoint: string) {
    super(`recovery aborted by explicit stop at ${checkpoint}`)
    this.name = 'RecoveryExplicitStopError'
  }
}

// Everything the store reaches outside itself, replaceable under test.
export interface VpnDeps {
  native: NativeOps
  member: MemberPort
  now: () => number
  sleep: (ms: number) => Promise<void>
  /** Lets the screen draw once. */
  frame: () => Promise<void>
  dispatch: (name: string) => void
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null
}

const realDeps = (): VpnDeps => ({
  native: nativeOps,
  member: signedOutPort,
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  frame: () =>
    new Promise((r) => {
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => r())
      else setTimeout(r, 0)
    }),
  dispatch: (name) => {
    if (typeof window !== 'undefined') window.dispatchEvent(new Event(name))
  },
  storage: typeof localStorage !== 'undefined' ? localStorage : null,
})

let deps: VpnDeps = realDeps()

// Replaces some of the store's outside parts (the member session when it lands, fakes in tests).
export function configureVpnStore(part: Partial<VpnDeps>): void {
  deps = { ...deps, ...part }
}
export function resetVpnDeps(): void {
  deps = realDeps()
}

const randomHex8 = (): string => {
  const b = new Uint8Array(4)
  crypto.getRandomValues(b)
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
}

const CONNECTION_REF = /^cr_[A-Za-z0-9_-]{32}$/

interface NoticeRecord {
  nodeId: number
  connectionRef: string | null
  base: string
  generation: number
}

export interface TicketDiagnostics {
  httpStatus?: number
  errorCode?: string
  action?: string
  retryAfterSeconds?: number
  emptyList?: boolean
}

export interface TicketInputs {
  server: ServerEntry
  token: string
  expired: number
  notes: Record<string, unknown>
  expiresAt: unknown
  ttlSeconds: unknown
  refreshBeforeExpirySeconds: unknown
  sessionExpiry: number
  fetchedAt: number
}

export const useVpnStore = defineStore('vpn', () => {
  // ---- connection state ----
  const status = ref<VpnStatus>('disconnected')
  const connectedAt = ref<number | null>(null)
  const error = ref<string | null>(null)
  const statistics = shallowRef<Record<string, unknown> | null>(null)
  const preparing = ref(false)
  const isLibraryInitialized = ref(false)
  const hasPermission = ref(false)
  const internetReachable = ref<'unknown' | 'checking' | 'ok' | 'partial' | 'blocked'>('unknown')
  const softValidationState = ref<'idle' | 'verifying' | 'verified' | 'unverified'>('idle')
  const memberLineUnavailable = ref(false)
  const memberReticketing = ref(false)
  const autoSwitched = ref(false)
  const readMode = (): RoutingMode => (deps.storage?.getItem(MODE_KEY) === 'smart' ? 'smart' : 'global')
  const routingModePreferred = ref<RoutingMode>(readMode())
  const routingModeEffective = ref<RoutingMode | null>(null)
  const routingModeSwitchTarget = ref<RoutingMode | null>(null)
  const logStore = useAppLogStore()
  const appLog = computed(() => logStore.lines)
  const lastStatisticsAt = ref<number | null>(null)
  const presentationSnapshot = ref<Record<string, unknown> | null>(readSnapshot())
  /** Checkpoint times of the last connect, in ms since its click. */
  const lastConnectTrace = ref<Array<{ step: string; ms: number }>>([])

  const isConnected = computed(() => status.value === 'connected')
  const isLoading = computed(() => preparing.value || status.value === 'connecting' || status.value === 'disconnecting')

  // internal
  let explicitStopEpoch = 0
  let connectsInFlight = 0
  let correlationId = ''
  const connectedServerId = ref<number | null>(null)
  let connectedNodeId: number | null = null
  let identity: { deviceId: string; platform: MemberPlatform } | null = null
  let appliedProfile: Record<string, unknown> | null = null
  let rebuild: ((mode: RoutingMode) => Record<string, unknown>) | null = null
  let stopExpiry: () => void = () => {}
  let exitRecord: { ip: string; nodeId: number } | null = null
  let lastTicket: TicketInputs | null = null
  let recovering = false
  let hotSwapping = false

  // ---- server list state ----
  const servers = ref<ServerEntry[]>([])
  const selectedServerId = ref<number | null>(null)
  const manualPickId = ref<number | null>(null)
  const smartPickDeferredId = ref<number | null>(null)
  const scope = ref<string | null>(null)
  const fetchedAt = ref<number | null>(null)
  const serverListIsStale = ref(false)
  const serverListHardExpired = ref(false)
  const memberNodesUnavailable = ref(false)
  const smartPicking = ref(false)
  const switching = ref(false)
  let pnfStreak = 0
  let pnfRetryTimer: ReturnType<typeof setTimeout> | null = null
  let deferredClear: { apiStage: string; prevCount: number } | null = null
  let measureGeneration = 0
  let switchCooldownUntil = 0
  let loadPending: Promise<void> | null = null
  let smartPending: Promise<void> | null = null

  const userPickedServer = computed(() => manualPickId.value !== null && manualPickId.value === selectedServerId.value)
  const selectedServer = computed(() => servers.value.find((s) => s.id === selectedServerId.value) ?? null)
  const connectedServer = computed(() => servers.value.find((s) => s.id === connectedServerId.value) ?? null)
  // The tray's state line names the node while connected; the native side only ever gets text.
  const trayNode = computed(() =>
    status.value === 'connected' && connectedServer.value ? getServerUiLabel(connectedServer.value) : '',
  )
  // Immediate: a reloaded page clears a name the previous one left.
  watch(
    trayNode,
    (node) => {
      deps.native.SetTrayStatus(node).catch(() => {})
    },
    { immediate: true },
  )

  // ---- disconnect notice state ----
  let ticketGeneration = 0
  let pendingNotice: NoticeRecord | null = null
  let noticeAbort: AbortController | null = null
  let noticeFlight: Promise<void> = Promise.resolve()
  let userDisconnectDuringTicket = false
  let noticeEpochOpen = false

  // Within one connect the upstream host and the raw device id are asked for once.
  let upstreamHostCall: Promise<string> | null = null
  let deviceIdCall: Promise<string> | null = null
  const upstreamHost = (): Promise<string> => (upstreamHostCall ??= deps.native.GetUpstreamHost())
  const rawDeviceId = (): Promise<string> => (deviceIdCall ??= deps.native.GetDeviceID().then((v) => String(v ?? '').trim()))

  const backoff = new TicketBackoff(
    () => deps.now(),
    (line) => emitLog(line, 'info'),
  )

  // ---- app log ----
  function emitLog(text: string, level: LogLevel = 'info'): void {
    const prefix = level === 'error' ? '錯誤: ' : level === 'warn' ? '警告: ' : level === 'debug' ? 'DEBUG: ' : ''
    const line = prefix + text
    try {
      if (typeof window !== 'undefined') window.runtime?.EventsEmit('log', line)
    } catch {
      /* the event channel is best effort */
    }
    logStore.append(line)
  }

  function emitVpnError(text: string): void {
    try {
      if (typeof window !== 'undefined') window.runtime?.EventsEmit('vpn-error', text)
    } catch {
      /* best effort */
    }
  }

  function readSnapshot(): Record<string, unknown> | null {
    try {
      const raw = deps.storage?.getItem(SNAPSHOT_KEY)
      const v = raw ? JSON.parse(raw) : null
      return v && typeof v === 'object' ? v : null
    } catch {
      return null
    }
  }
  function writeSnapshot(): void {
    const snap = { status: status.value, connectedAt: connectedAt.value, softValidationState: softValidationState.value, ts: deps.now() }
    try {
      deps.storage?.setItem(SNAPSHOT_KEY, JSON.stringify(snap))
    } catch {
      /* storage full or unavailable */
    }
  }

  // ---- server list ----
  function refreshStaleness(): void {
    const s = listStaleness(fetchedAt.value, deps.now())
    serverListIsStale.value = s.stale
    serverListHardExpired.value = s.hardExpired
  }

  function cancelPendingClear(): void {
    if (deferredClear || pnfRetryTimer) {
      if (deferredClear) emitLog('[VPN594] nodes_clear_cancelled')
      deferredClear = null
    }
  }

  function resetPnfStreak(reason: string): void {
    if (pnfStreak > 0 || pnfRetryTimer) emitLog(`[VPN594] pnf_streak_reset reason=${reason}`)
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
    emitLog(`[VPN594] nodes_cleared reason=profile_not_found stage=${stage} api_stage=${apiStage} prev_count=${prevCount} count=0`)
  }

  function loadServers(): Promise<void> {
    if (loadPending) return loadPending
    loadPending = doLoadServers().finally(() => {
      loadPending = null
    })
    return loadPending
  }

  async function doLoadServers(): Promise<void> {
    const m = deps.member
    if (!m.token()) {
      emitLog('[member] 未登入，無法載入伺服器列表', 'error')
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
        deps.dispatch('vpn501:recheck')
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
      fetchedAt.value = deps.now()
      serverListIsStale.value = false
      serverListHardExpired.value = false
      if (!entries.some((e) => e.id === selectedServerId.value)) selectedServerId.value = entries[0]?.id ?? null
      emitLog(`[member] 已載入 ${entries.length} 個伺服器 source=network`)
      void measureLatencies(newScope, entries).catch(() => {})
    } catch (e) {
      const code = (e as { memberCode?: string }).memberCode
      if (code === 'MEMBER_SERVICE_PROFILE_NOT_FOUND' && m.token() && (m.username() ?? '') === user) {
        pnfStreak++
        const connected = status.value !== 'disconnected'
        if (pnfStreak < 3) {
          const schedule = !pnfRetryTimer
          if (schedule) {
            pnfRetryTimer = setTimeout(() => {
              pnfRetryTimer = null
              emitLog('[VPN594] pnf_retry_fired')
              void loadServers().catch(() => {})
            }, 30000)
          }
          emitLog(`[VPN594] nodes_clear_pending count=${pnfStreak} api_stage=${apiStage} retry_scheduled=${schedule} vpn_connected=${connected}`)
        } else if (!connected) {
          clearNodesForPnf('immediate', apiStage, servers.value.length)
        } else {
          deferredClear = { apiStage, prevCount: servers.value.length }
          emitLog(`[VPN594] nodes_clear_deferred count=${pnfStreak} api_stage=${apiStage}`)
        }
        throw e
      }
      const text = e instanceof Error ? e.message : errorText(e)
      if (servers.value.length === 0 && !memberNodesUnavailable.value && text !== '登入身分已切換，忽略舊節點列表回應') error.value = text
      emitLog(`[member] 載入伺服器失敗: ${text}`, 'error')
      throw e
    }
  }

  function applyDeferredClear(reason: string | null): void {
    if (!deferredClear) return
    if (!['user-disconnect', 'quota-exhausted', 'quota-exhausted-v150', 'auth-invalidation'].includes(reason ?? '')) return
    const d = deferredClear
    deferredClear = null
    clearNodesForPnf('cleared_after_disconnect', d.apiStage, d.prevCount)
  }

  async function measureLatencies(listScope: string | null, entries: ServerEntry[]): Promise<void> {
    if (status.value !== 'disconnected') {
      emitLog(`[latency] scope=member skipped reason=not-disconnected status=${status.value}`)
      return
    }
    const gen = ++measureGeneration
    const targets = entries.filter(isProbeTarget)
    const results = new Map<number, number | null>()
    for (let i = 0; i < targets.length; i += 6) {
      const batch = targets.slice(i, i + 6)
      const got = await Promise.all(
        batch.map((t) =>
          deps.native.MeasureNodeLatency(t.probeIp as string, t.probePort as number).then(
            (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.round(v) : -1),
            () => -1,
          ),
        ),
      )
      if (gen !== measureGeneration || scope.value !== listScope) return
      if (status.value !== 'disconnected') {
        emitLog(`[latency] scope=member aborted reason=not-disconnected status=${status.value} targets=${targets.length}`)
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
    emitLog(`[latency] scope=member targets=${targets.length} ok=${ok}`)
  }

  function smartSelectServer(trigger = 'servers'): Promise<void> {
    if (smartPending) {
      emitLog(`[smart-pick] coalesced trigger=${trigger}（併入進行中的那一輪，選點結果以該輪 marker 為準）`)
      return smartPending
    }
    smartPicking.value = true
    smartPending = doSmartSelect(trigger).finally(() => {
      smartPending = null
      smartPicking.value = false
    })
    return smartPending
  }

  async function doSmartSelect(trigger: string): Promise<void> {
    if (servers.value.length === 0) {
      emitLog(`[smart-pick] reason=no-candidates chosen=- ms=- candidates=0 have_latency=0 fresh=no status=${status.value} trigger=${trigger}`, 'warn')
      return
    }
    let fresh = false
    if (status.value === 'disconnected') {
      try {
        await measureLatencies(scope.value, servers.value)
        fresh = true
      } catch (e) {
        emitLog(`[smart-pick] 現場量測失敗，改用現有的值（${e instanceof Error ? e.name : 'Error'}）`, 'warn')
      }
    }
    const c = chooseSmart(servers.value, status.value === 'disconnected')
    if (c.reason === 'skip-no-measurement') {
      emitLog(`[smart-pick] reason=skip-no-measurement chosen=- ms=- candidates=0 have_latency=${c.haveLatency} fresh=${fresh ? 'yes' : 'no'} status=${status.value} trigger=${trigger}`)
      return
    }
    if (!c.chosen) return
    emitLog(
      `[smart-pick] reason=${c.reason} chosen=${c.chosen.id} ms=${c.chosen.latencyMs ?? '-'} candidates=${c.candidates} have_latency=${c.haveLatency} fresh=${fresh ? 'yes' : 'no'} status=${status.value} trigger=${trigger}`,
    )
    await selectServer(c.chosen.id, 'smart')
  }

  async function selectServer(id: number, mode: 'manual' | 'smart'): Promise<void> {
    if (!servers.value.some((s) => s.id === id)) return
    if (switching.value) {
      emitLog('節點切換進行中，忽略點擊', 'warn')
      return
    }
    if (status.value === 'disconnected') {
      selectedServerId.value = id
      manualPickId.value = mode === 'manual' ? id : null
      return
    }
    if (status.value === 'connected') {
      if (id === connectedServerId.value) {
        if (mode === 'manual') {
          manualPickId.value = id
          emitLog(`[node-pick] mode=manual same-node id=${id}`)
        }
        return
      }
      if (deps.now() < switchCooldownUntil) {
        emitLog(`[node-pick] mode=${mode} skipped=cooldown id=${id}`)
        return
      }
      const prevPick = manualPickId.value
      manualPickId.value = mode === 'manual' ? id : null
      await switchNode(id, 'user')
      if (connectedServerId.value !== id || status.value !== 'connected') {
        manualPickId.value = prevPick
        emitLog(`[node-pick] rollback picked=${prevPick ?? '-'} id=${id} why=switch-not-landed`)
      }
      return
    }
    emitLog(`目前狀態 ${status.value}，暫不可切換節點`, 'warn')
  }

  function clearManualPick(trigger: string): void {
    if (switching.value || status.value === 'connecting' || status.value === 'disconnecting') {
      emitLog(`[node-pick] mode=smart skipped=busy status=${status.value} trigger=${trigger}`)
      return
    }
    const cleared = manualPickId.value
    let deferred = ''
    if (status.value === 'connected' && cleared !== null && connectedServerId.value !== null) {
      smartPickDeferredId.value = connectedServerId.value
      deferred = ` deferred=${connectedServerId.value}`
    }
    manualPickId.value = null
    emitLog(`[node-pick] mode=smart cleared=${cleared ?? '-'} status=${status.value} trigger=${trigger}${deferred}`)
  }

  function clearServerListForSignOut(): void {
    resetPnfStreak('logout')
    memberNodesUnavailable.value = false
    deferredClear = null
    pendingNotice = null
    servers.value = []
    selectedServerId.value = null
    manualPickId.value = null
    scope.value = null
    fetchedAt.value = null
    backoff.reset()
  }

  async function switchNode(id: number, origin: 'user' | 'auto'): Promise<void> {
    if (id === connectedServerId.value) return
    if (deps.now() < switchCooldownUntil) {
      emitLog('切換冷卻中，請稍候再切', 'warn')
      return
    }
    if (status.value !== 'connected' || switching.value) return
    switching.value = true
    const previous = selectedServerId.value
    try {
      emitLog(`切換節點 → id=${id}（斷舊→連新）`)
      selectedServerId.value = id
      try {
        await disconnect('node-switch')
      } catch {
        /* judged by the status below */
      }
      if ((status.value as VpnStatus) !== 'disconnected') {
        emitLog('切換中止：斷開舊連線未成功，維持原節點', 'warn')
        selectedServerId.value = previous
        return
      }
      const epoch = explicitStopEpoch
      await deps.sleep(800)
      if (explicitStopEpoch !== epoch) {
        emitLog('[node-switch] 中止：切換途中收到停止（登出、斷線、配額等），不連新節點', 'warn')
        return
      }
      try {
        await connect(epoch, 'switch')
        if (origin === 'user') seams.reticket('node-switch')
        else if (status.value === 'connected') seams.reticket('renewed')
      } catch (e) {
        emitLog(`切換節點失敗: ${errorText(e)}`, 'error')
      }
    } finally {
      switching.value = false
      switchCooldownUntil = deps.now() + 1500
    }
  }

  // ---- tickets ----
  async function fetchConnectTicket(
    server: ServerEntry,
    origin: ConnectOrigin,
    quick: boolean,
    nodeHint: number | null,
    diag: TicketDiagnostics,
  ): Promise<TicketInputs> {
    const m = deps.member
    const startedAt = deps.now()
    if (!m.token()) throw new Error('未登入會員')
    const t0 = deps.now()
    let raw = ''
    try {
      raw = await rawDeviceId()
    } finally {
      emitLog(`[vpn579-rt-deviceid] ms=${deps.now() - t0} origin=${origin} ok=${raw ? 1 : 0}`)
    }
    if (!raw) throw new Error('無法取得裝置 ID')
    const nodeKey = String(server.reportNodeId ?? server.id)
    const refused = backoff.refuse(nodeKey, origin, quick)
    if (refused) {
      diag.retryAfterSeconds = Math.ceil(refused.remainMs / 1000)
      throw new Error(refused.code)
    }
    const fill = (r: MemberResult<unknown>): void => {
      if (r.ok) return
      diag.httpStatus = r.httpStatus
      diag.errorCode = r.errorCode
      diag.action = r.action
      diag.retryAfterSeconds = r.retryAfterSeconds
    }
    const cfg = await m.withMemberToken((t) => getMemberTicketConfig(t))
    if (!cfg.ok) {
      fill(cfg)
      deps.dispatch('vpn501:recheck')
      throw new Error(`MEMBER_TICKET_CONFIG:${cfg.errorCode}`)
    }
    const version = checkConfigVersion(cfg.data.connectTicketVersion)
    const nodes = await m.withMemberToken((t) => getMemberNodes(t, cfg.data.nodesEndpoint, version))
    if (!nodes.ok) {
      fill(nodes)
      throw new Error(`MEMBER_NODES:${nodes.errorCode}`)
    }
    const list = Array.isArray(nodes.data.nodes) ? nodes.data.nodes : []
    if (list.length === 0) {
      diag.emptyList = true
      throw new Error('NO_MEMBER_NODE')
    }
    const want = nodeHint ?? server.reportNodeId ?? server.id
    let node = list.find((n) => n.nodeId === want)
    if (!node) {
      if (nodeHint !== null) throw new Error('NO_MEMBER_NODE')
      node = list[0]
    }
    const endpoint = nodes.data.ticketEndpoint || cfg.data.ticketEndpoint
    // A new ticket generation: a notice still being sent is aborted.
    const generation = ++ticketGeneration
    noticeAbort?.abort()
    const platform = await m.platform()
    const repeat = new Repeat409(startedAt)
    let res = await m.withMemberToken((t) => issueMemberTicket(m, t, node.nodeId, platform, raw, endpoint, version))
    while (!res.ok) {
      const next = repeat.next(res.httpStatus, res.errorCode, deps.now())
      if (!next) break
      emitLog(`[vpn635-409-retry] code=${res.errorCode} n=${next.n} wait_ms=${next.wait} node=${node.nodeId} origin=${origin}`)
      await deps.sleep(next.wait)
      res = await m.withMemberToken((t) => issueMemberTicket(m, t, node.nodeId, platform, raw, endpoint, version))
    }
    if (!res.ok) {
      const reason = res.reason ?? '-'
      emitLog(
        `[ticket-backoff-fail] code=${res.errorCode} reason=${reason} retry_after=${res.retryAfterSeconds ?? '-'} node=${node.nodeId} origin=${origin} quick=${quick ? 1 : 0}`,
      )
      let globalOpened = false
      if (res.errorCode === 'BACKEND_TEMPORARY_FAILURE' && res.reason === 'rate_limited') {
        backoff.open('rate_limit', null, res.retryAfterSeconds)
        globalOpened = true
      } else if (res.errorCode === 'MEMBER_V3_MATERIALIZATION_PENDING' && origin === 'user' && quick && node.nodeId > 0) {
        backoff.open('pending', String(node.nodeId), res.retryAfterSeconds)
      }
      fill(res)
      if (globalOpened) throw new Error('MEMBER_TICKET:RATE_LIMITED')
      deps.dispatch('vpn501:recheck')
      throw new Error(`MEMBER_TICKET:${res.errorCode}`)
    }
    if (repeat.total > 0) emitLog(`[vpn635-409-ok] n=${repeat.total} node=${node.nodeId}`)
    backoff.closePending(String(node.nodeId), 'success')
    cancelPendingClear()
    const ticket = res.data
    const ref = typeof ticket.connectionRef === 'string' && CONNECTION_REF.test(ticket.connectionRef) ? ticket.connectionRef : null
    let host = ''
    try {
      host = await upstreamHost()
    } catch {
      host = ''
    }
    pendingNotice = { nodeId: node.nodeId, connectionRef: ref, base: disconnectBase(endpoint, host), generation }
    if (userDisconnectDuringTicket) {
      userDisconnectDuringTicket = false
      void notifyMemberDisconnect('orphan_ticket')
      throw new RecoveryExplicitStopError('connect-after-ticket')
    }
    if (!ticketVersionAccepted(version, ticket)) throw new Error('MEMBER_TICKET_VERSION_MISMATCH')
    const flat = flattenMemberTicket(ticket)
    emitLog(`[member-v3] ticket 已攤平 ${JSON.stringify(flat.notes)}`)
    const listed = servers.value.find((s) => s.id === node.nodeId)
    const base = listed ?? server
    return {
      server: {
        ...base,
        id: node.nodeId,
        reportNodeId: node.nodeId,
        ip: flat.address.ip,
        port: flat.address.port,
        config: JSON.stringify(flat.nodeConfig),
      },
      token: flat.token,
      expired: flat.sessionExpiry,
      notes: flat.notes,
      expiresAt: ticket.expiresAt,
      ttlSeconds: ticket.ttlSeconds,
      refreshBeforeExpirySeconds: cfg.data.refreshBeforeExpirySeconds,
      sessionExpiry: flat.sessionExpiry,
      fetchedAt: deps.now(),
    }
  }

  // ---- disconnect notice ----
  async function notifyMemberDisconnect(reason: string): Promise<void> {
    const rec = pendingNotice
    const head = (outcome: string, node: number | null, hasRef: boolean): string =>
      `[VPN635] member.disconnect outcome=${outcome} reason=${reason} node=${node ?? '-'} ref=${hasRef ? 1 : 0}`
    if (!rec) {
      emitLog(`${head('skip', null, false)} why=no_node`)
      return
    }
    if (rec.generation !== ticketGeneration) {
      emitLog(`${head('skip', rec.nodeId, !!rec.connectionRef)} why=new_connect`)
      return
    }
    pendingNotice = null
    const m = deps.member
    const token = m.token()
    if (!token) {
      emitLog(`${head('skip', rec.nodeId, !!rec.connectionRef)} why=no_token`)
      return
    }
    const abort = new AbortController()
    noticeAbort = abort
    const started = deps.now()
    const timer = setTimeout(() => abort.abort(new Error('TIMEOUT')), 4000)
    let timedOut = false
    abort.signal.addEventListener('abort', () => {
      timedOut = deps.now() - started >= 3990
    })
    try {
      const raw = (await deps.native.GetDeviceID()).trim()
      const platform = identity?.platform ?? (await m.platform())
      let r = await postMemberDisconnect(m, token, rec.nodeId, platform, raw, rec.connectionRef, rec.base, abort.signal)
      if (!r.ok && r.httpStatus === 401 && !abort.signal.aborted && m.token() === token) {
        if (await m.refresh()) {
          const t2 = m.token()
          if (t2) r = await postMemberDisconnect(m, t2, rec.nodeId, platform, raw, rec.connectionRef, rec.base, abort.signal)
        }
      }
      const ms = deps.now() - started
      if (r.ok) emitLog(`${head('sent', rec.nodeId, !!rec.connectionRef)} ms=${ms}`)
      else emitLog(`${head('fail', rec.nodeId, !!rec.connectionRef)} ms=${ms} http=${r.httpStatus} code=${r.errorCode}`)
    } catch {
      const ms = deps.now() - started
      if (abort.signal.aborted && !timedOut) {
        emitLog(`${head('aborted', rec.nodeId, !!rec.connectionRef)} ms=${ms}`)
        if (!pendingNotice) pendingNotice = rec
      } else emitLog(`${head('fail', rec.nodeId, !!rec.connectionRef)} ms=${ms} code=${timedOut ? 'TIMEOUT' : 'EXCEPTION'}`)
    } finally {
      clearTimeout(timer)
      if (noticeAbort === abort) noticeAbort = null
    }
  }

  function flushMemberDisconnectNotify(): Promise<void> {
    return noticeFlight
  }

  // ---- explicit stop ----
  function explicitStop(reason: string): number {
    explicitStopEpoch++
    const epoch = explicitStopEpoch
    deps.native.LogExplicitStop(reason, epoch).catch(() => {})
    emitLog(`[explicit-stop] intent=${reason} epoch=${epoch}`, 'debug')
    return epoch
  }

  function resetLocal(): void {
    stopExpiry()
    stopExpiry = () => {}
    seams.stopHealthChecks()
    appliedProfile = null
    rebuild = null
    connectedServerId.value = null
    connectedNodeId = null
    exitRecord = null
    identity = null
    status.value = 'disconnected'
    internetReachable.value = 'unknown'
    softValidationState.value = 'idle'
    connectedAt.value = null
    routingModeEffective.value = null
    statistics.value = null
    smartPickDeferredId.value = null
    writeSnapshot()
  }

  // ---- connect ----
  async function connect(epoch?: number, origin: ConnectOrigin = 'user'): Promise<void> {
    const startEpoch = epoch ?? explicitStopEpoch
    const click = deps.now()
    const trace: Array<{ step: string; ms: number }> = []
    lastConnectTrace.value = trace
    const mark = (step: string): void => {
      trace.push({ step, ms: deps.now() - click })
    }
    connectsInFlight++
    upstreamHostCall = null
    deviceIdCall = null
    const fromDisconnected = status.value === 'disconnected'
    let tunnelOpened = false
    let reachedConnecting = false
    let ownsPreparing = false
    let server: ServerEntry | null = null
    const checkpoint = (name: string): void => {
      mark(name)
      if (explicitStopEpoch !== startEpoch) throw new RecoveryExplicitStopError(name)
    }
    try {
      if (fromDisconnected) {
        error.value = null
        preparing.value = true
        ownsPreparing = true
        await deps.frame()
        mark('frame')
      }
      if (!deps.member.token()) {
        emitLog('連線失敗: 未登入會員', 'error')
        throw new Error('未登入，請先登入')
      }
      if (status.value !== 'disconnected') {
        emitLog(`連線請求忽略: 目前狀態為 ${status.value}`, 'warn')
        return
      }
      refreshStaleness()
      if (!selectedServer.value) {
        emitLog('連線失敗: 未選擇伺服器', 'error')
        throw new Error(memberNodesUnavailable.value ? 'MEMBER_NODES:MEMBER_SERVICE_PROFILE_NOT_FOUND' : '請選擇 VPN 線路')
      }
      if (selectedServer.value.displayCacheOnly || serverListHardExpired.value) {
        const keep = selectedServerId.value
        const hard = serverListHardExpired.value
        try {
          await loadServers()
        } catch (e) {
          const prefix = hard ? '節點資料已超過 48 小時，刷新失敗，暫時不能連線：' : '無法取得最新節點配置，暫時不能連線：'
          throw new Error(prefix + (e instanceof Error ? e.message : errorText(e)))
        }
        checkpoint('connect-after-server-refresh')
        if (servers.value.some((s) => s.id === keep)) selectedServerId.value = keep
      }
      server = selectedServer.value
      if (!server) throw new Error('請選擇 VPN 線路')
      const mode: RoutingMode = routingModeEffective.value ?? routingModePreferred.value
      correlationId = randomHex8()
      seams.refreshReachLists()
      emitLog(
        `[conn-mode] connect mode=${mode} source=${routingModeEffective.value ? 'effective' : 'preferred_fallback'} origin=${origin} corr=${correlationId}`,
      )

      // Ticket.
      let ticket: TicketInputs
      const reuse = origin === 'recovery' && lastTicket && lastTicket.server.id === server.id && deps.now() - lastTicket.fetchedAt <= 60000
      if (reuse && lastTicket) ticket = lastTicket
      else {
        const diag: TicketDiagnostics = {}
        userDisconnectDuringTicket = false
        ticket = await fetchConnectTicket(server, origin, !userPickedServer.value, null, diag)
      }
      lastTicket = ticket
      mark('ticket')
      if (ticket.server.id !== server.id) {
        const from = server.id
        let listed = servers.value.find((s) => s.id === ticket.server.id)
        let how = 'listed=1'
        if (!listed) {
          try {
            await loadServers()
            checkpoint('connect-after-node-sync')
            listed = servers.value.find((s) => s.id === ticket.server.id)
            how = 'listed=reload'
            if (!listed) emitLog(`[vpn579-node-sync-miss] to=${ticket.server.id} origin=${origin} reason=not-in-list`)
          } catch (e) {
            if (e instanceof RecoveryExplicitStopError) throw e
            emitLog(`[vpn579-node-sync-miss] to=${ticket.server.id} origin=${origin} reason=reload-fail`)
          }
        }
        if (listed) {
          selectedServerId.value = listed.id
          emitLog(`[vpn579-node-sync] from=${from} to=${listed.id} origin=${origin} ${how}`)
        }
      }
      server = ticket.server
      const nodeConfig = JSON.parse(server.config) as Record<string, unknown>

      // Legs: the node configuration's gates apply before the status changes.
      const platformName = (await deps.member.platform()).toLowerCase()
      const nativePlatform = platformName === 'macos' ? 'darwin' : platformName
      const memberToken = deps.member.token() ?? ''
      const builderDeps = {
        random: Math.random,
        now: () => deps.now(),
        log: (level: 'debug' | 'info' | 'warn' | 'error', line: string) => emitLog(line, level),
      }
      const legs = assembleLegs({ ip: server.ip, port: server.port }, { token: ticket.token, expired: ticket.expired }, nodeConfig, nativePlatform, memberToken, builderDeps)

      emitLog(`開始連線到 ${server.name}`)
      checkpoint('connect-before-connecting')
      status.value = 'connecting'
      error.value = null
      reachedConnecting = true
      writeSnapshot()

      emitLog('[1/4] 初始化 VPN 模組')
      if (!isLibraryInitialized.value) {
        emitLog('正在初始化 VPN 模組...')
        try {
          await deps.native.InitLibrary()
        } catch (e) {
          throw new Error(`初始化 VPN 模組失敗: ${errorText(e)}`)
        }
        isLibraryInitialized.value = true
        emitLog('VPN 模組初始化成功')
      }
      checkpoint('connect-after-initialize')

      emitLog('[2/4] 請求系統權限')
      if (!hasPermission.value) {
        emitLog('正在請求系統權限 (UAC)...')
        try {
          await deps.native.RequirePermission()
        } catch (e) {
          throw new Error(`取得系統權限失敗: ${errorText(e)}`)
        }
        hasPermission.value = true
        emitLog('系統權限取得成功')
      }
      checkpoint('connect-after-permission')

      const rawDevice = await rawDeviceId()
      if (!rawDevice) throw new Error('無法取得裝置 ID')
      const platform = await deps.member.platform()
      checkpoint('connect-after-identity')
      checkpoint('connect-after-lifecycle-disconnect')
      checkpoint('connect-after-ticket')

      emitLog('[3/4] 產生連線設定')
      let srsDir = ''
      try {
        srsDir = (await deps.native.GetSrsCacheDir()).trim()
      } catch (e) {
        srsDir = ''
        emitLog(`[srs-fail] ${maskUser(errorText(e))}`)
        throw new Error(`SRS_EMBEDDED_PREPARE_FAILED: ${errorText(e)}`)
      }
      if (!srsDir) {
        emitLog('[srs-fail] empty rule-set directory')
        throw new Error('SRS_EMBEDDED_PREPARE_FAILED: empty rule-set directory')
      }
      emitLog(`[srs] local dir=${maskUser(srsDir)} nonascii=${/[^\x00-\x7f]/.test(srsDir) ? 1 : 0}`)
      const controlPlane = await controlPlaneDomains()
      const options = {
        srsCacheDir: srsDir,
        dnsTransports: legs.dnsTransports,
        urltestConfig: legs.urltestConfig,
        nodeIps: legs.relayOnly ? [] : [server.ip],
        controlPlaneDomains: controlPlane,
      }
      rebuild = profileRebuilder(legs, options, nativePlatform, () => seams.smartLists(), { random: Math.random })
      const profile =
        mode === 'smart'
          ? rebuild('smart')
          : buildSingBoxProfile(PROXY_DNS, legs.pool[0], legs.pool, legs.carriers, nativePlatform, legs.probeUrl, options, { random: Math.random })
      const route = (profile.route ?? {}) as Record<string, unknown>
      emitLog(
        `[cfgsnap] vpn278-cfgsnap legs=${legs.pool.length} exclusions=${controlPlane.length} node_ips=${options.nodeIps.length} cp_rules=${controlPlane.length} mode=${mode} rule_sets=${Array.isArray(route.rule_set) ? route.rule_set.length : 0} dns_final=${String(((profile.dns ?? {}) as Record<string, unknown>).final ?? '-')} strict_route=${String(((profile.inbounds as Array<Record<string, unknown>> | undefined)?.[0] ?? {}).strict_route ?? '-')}`,
      )

      checkpoint('connect-before-set-profile')
      try {
        await deps.native.SetProfile(encodeProfile(profile))
      } catch (e) {
        emitLog(`SetProfile 失敗: ${errorText(e)}`, 'error')
        throw new Error(`設定 VPN profile 失敗: ${errorText(e)}`)
      }
      checkpoint('connect-after-set-profile')
      emitLog('Profile 設定成功')
      appliedProfile = profile

      connectedServerId.value = server.id
      connectedNodeId = server.reportNodeId
      identity = { deviceId: rawDevice, platform }
      emitLog('[4/4] 啟動 VPN 連線')
      let beforeIp = ''
      try {
        beforeIp = await deps.native.GetPublicIP()
      } catch {
        beforeIp = ''
      }

      checkpoint('connect-before-open-vpn')
      try {
        await deps.native.OpenVpn()
      } catch (e) {
        emitLog(`OpenVpn 失敗: ${errorText(e)}`, 'error')
        throw new Error(`啟動 VPN 失敗: ${errorText(e)}`)
      }
      tunnelOpened = true
      checkpoint('connect-after-open-vpn')
      emitLog('OpenVpn 呼叫成功')

      status.value = 'connected'
      connectedAt.value = deps.now()
      routingModeEffective.value = mode
      emitLog(`[conn-mode] effective mode=${mode} corr=${correlationId}`)
      stopExpiry = seams.armTicketExpiry(ticket)
      softValidationState.value = 'verifying'
      writeSnapshot()
      seams.startHealthChecks(beforeIp)
      seams.connectivityReport('connect_success', { protocol: 'sk6' })
      seams.autoLogReport('connected', 8000)
      emitLog(`已連線到 ${server.name}`)
      if (origin === 'user' && fromDisconnected) seams.reticket('connected')
      mark('connected')
      // The step times of the last connect, for diagnostics and the benchmark.
      if (typeof window !== 'undefined') (window as unknown as { __qmConnectTrace?: unknown }).__qmConnectTrace = trace.slice()
    } catch (e) {
      await failConnect(e, { tunnelOpened, reachedConnecting, origin, startEpoch })
      throw e
    } finally {
      connectsInFlight--
      if (ownsPreparing) preparing.value = false
    }
  }

  async function failConnect(
    e: unknown,
    c: { tunnelOpened: boolean; reachedConnecting: boolean; origin: ConnectOrigin; startEpoch: number },
  ): Promise<void> {
    if (e instanceof RecoveryExplicitStopError) {
      let result = 'skipped'
      if (c.tunnelOpened) result = await closeWithin(8000)
      e.message += ` (close=${result})`
      emitLog(
        `[connect-abort] explicit-stop checkpoint=${e.checkpoint} origin=${c.origin} tunnelOpened=${c.tunnelOpened} close=${result} epoch=${c.startEpoch}->${explicitStopEpoch}`,
      )
      resetLocal()
      return
    }
    if (c.tunnelOpened) await deps.native.CloseVpn().catch(() => {})
    resetLocal()
    const text = errorText(e)
    const backoffError = /MEMBER_RATE_LIMIT_WINDOW|MEMBER_PENDING_WINDOW/.test(text)
    if (c.reachedConnecting) {
      error.value = text
      emitLog(`連線失敗: ${text}`, 'error')
      emitVpnError(text)
      seams.connectivityReport('connect_fail', { code: text })
      seams.autoLogReport('start_failed:desktop')
    } else if (!error.value) {
      error.value = text
      emitLog(`連線失敗（前置階段）: ${text}`, 'error')
      emitVpnError(text)
      if (!backoffError) {
        seams.connectivityReport('connect_fail', { code: text })
        seams.autoLogReport('start_failed:desktop-pretry')
      }
    }
  }

  async function closeWithin(ms: number): Promise<string> {
    let timer: ReturnType<typeof setTimeout> | undefined
    const timeout = new Promise<string>((r) => {
      timer = setTimeout(() => r('timed-out'), ms)
    })
    const closing = deps.native.CloseVpn().then(
      () => 'completed',
      () => 'failed',
    )
    const result = await Promise.race([closing, timeout])
    clearTimeout(timer)
    if (result === 'timed-out') emitLog('[explicit-stop] native CloseVpn cleanup timed out after 8s', 'warn')
    return result
  }

  function maskUser(path: string): string {
    return path.replace(/([\\/][Uu]sers[\\/])[^\\/]+/g, '$1***').replace(/(\/home\/)[^/]+/g, '$1***')
  }

  async function controlPlaneDomains(): Promise<string[]> {
    const out: string[] = []
    let host = ''
    try {
      host = (await upstreamHost()).trim().toLowerCase().replace(/\.$/, '')
      if (!host) emitLog('[cp-direct-skip] reason=no-host')
      else if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(':')) {
        emitLog('[cp-direct-skip] reason=ip-literal')
        host = ''
      }
    } catch {
      emitLog('[cp-direct-skip] reason=binding-error')
      host = ''
    }
    if (host) out.push(host)
    for (const h of seams.mirrorHosts()) if (!out.includes(h)) out.push(h)
    return out
  }

  // ---- disconnect ----
  // `nativeClosed`: the tunnel is already closed (the tray's "断开连接"); the flow runs the rest.
  async function disconnect(reason: string | null = 'user-disconnect', opts: { nativeClosed?: boolean } = {}): Promise<void> {
    if (reason !== null) {
      explicitStop(reason)
      if (reason !== 'node-switch') seams.reticket('user-stop')
    }
    if (reason !== 'node-switch') {
      seams.clearAutoSwitchMark()
      autoSwitched.value = false
    }
    if (status.value !== 'connected') {
      if (reason === 'user-disconnect' && connectsInFlight > 0) userDisconnectDuringTicket = true
      emitLog(`斷線請求忽略: 目前狀態為 ${status.value}`, 'warn')
      return
    }
    const notice = reason === 'user-disconnect' || reason === 'quota-exhausted' || reason === 'quota-exhausted-v150'
    noticeEpochOpen = notice
    emitLog(`正在斷開 VPN 連線...（原因=${reason ?? 'recovery-owned'}）`)
    const since = connectedAt.value
    const kept = { server: connectedServerId.value, node: connectedNodeId, identity, exit: exitRecord }
    status.value = 'disconnecting'
    error.value = null
    connectedServerId.value = null
    connectedNodeId = null
    exitRecord = null
    writeSnapshot()

    // The native close is bounded on its own side; the flow waits for its answer and says so when
    // it is slow rather than pretending the tunnel is gone.
    const started = deps.now()
    const slow = setTimeout(() => emitLog('切換較慢，正在重新連線', 'warn'), 3000)
    const late = setTimeout(() => emitLog('[closeVpn] still running after 8s, waiting for the native close to return', 'warn'), 8000)
    let failure: unknown = null
    try {
      if (!opts.nativeClosed) await deps.native.CloseVpn()
    } catch (e) {
      failure = e
    } finally {
      clearTimeout(slow)
      clearTimeout(late)
    }
    if (deps.now() - started > 3000 && failure === null) emitLog('[closeVpn] slow path (>3s) — native close eventually returned')

    if (failure !== null) {
      status.value = 'connected'
      connectedServerId.value = kept.server
      connectedNodeId = kept.node
      identity = kept.identity
      exitRecord = kept.exit
      seams.reticket('rollback')
      noticeEpochOpen = false
      const text = errorText(failure)
      error.value = text
      emitLog(`斷線失敗: ${text}`, 'error')
      emitVpnError(text)
      writeSnapshot()
      throw failure
    }
    if (notice && noticeEpochOpen) {
      noticeEpochOpen = false
      noticeFlight = notifyMemberDisconnect(reason as string)
    }
    resetLocal()
    emitLog('VPN 已斷線')
    if (['user-disconnect', 'server-forced-disconnect', 'quota-exhausted', 'quota-exhausted-v150', 'entitlement-denied'].includes(reason ?? '')) {
      emitLog(`[Disconnect] 斷線 reason=${reason} sessionMs=${since ? deps.now() - since : 0}`)
    }
    applyDeferredClear(reason)
  }

  function clearError(): void {
    error.value = null
  }

  // ---- routing mode ----
  async function rebuildProfileWithFallback(profile: Record<string, unknown>, label: string): Promise<'applied' | 'skipped' | 'failed'> {
    if (status.value !== 'connected') return 'skipped'
    try {
      await deps.native.SetProfile(encodeProfile(profile))
      appliedProfile = profile
      emitLog(`[rebuild] applied label=${label}`)
      return 'applied'
    } catch (e) {
      emitLog(`[rebuild] failed label=${label} err=${errorText(e)}`, 'warn')
      return 'failed'
    }
  }

  async function switchRoutingMode(
    mode: RoutingMode,
  ): Promise<'noop' | 'saved-offline' | 'busy' | 'applied' | 'restored' | 'disconnected' | 'stopped'> {
    const current = status.value === 'connected' ? (routingModeEffective.value ?? routingModePreferred.value) : routingModePreferred.value
    if (current === mode) return 'noop'
    const busy = preparing.value || connectsInFlight > 0 || hotSwapping || recovering || routingModeSwitchTarget.value !== null
    if (status.value === 'disconnected' && !busy) {
      routingModePreferred.value = mode
      deps.storage?.setItem(MODE_KEY, mode)
      emitLog(`[conn-mode] preferred-changed-offline from=${current} to=${mode}`)
      return 'saved-offline'
    }
    if (status.value !== 'connected' || busy) {
      emitLog(
        `[conn-mode-busy] status=${status.value} preparing=${preparing.value ? 1 : 0} switching=${routingModeSwitchTarget.value ? 1 : 0} recovering=${recovering ? 1 : 0} to=${mode}`,
      )
      return 'busy'
    }
    const epoch = explicitStopEpoch
    const started = deps.now()
    routingModeSwitchTarget.value = mode
    try {
      let profile: Record<string, unknown> | null = null
      let failReason = ''
      try {
        if (!rebuild) throw new Error('no-rebuild')
        profile = rebuild(mode)
        const hasSmartRules = JSON.stringify(profile.route ?? {}).includes('geoip-cn')
        if ((mode === 'smart') !== hasSmartRules) throw new Error(`mode-mismatch-${mode}`)
      } catch (e) {
        failReason = e instanceof Error ? e.message : String(e)
      }
      if (!profile || failReason) {
        emitLog(`[conn-mode-fail] switch result=restored from=${current} to=${mode} step=build reason=${failReason} elapsed_ms=${deps.now() - started}`)
        return 'restored'
      }
      const applying = rebuildProfileWithFallback(profile, `mode-${mode}`)
      let timer: ReturnType<typeof setTimeout> | undefined
      let result = await Promise.race([
        applying,
        new Promise<'timeout'>((r) => {
          timer = setTimeout(() => r('timeout'), 60000)
        }),
      ])
      clearTimeout(timer)
      if (result === 'timeout') {
        result = await Promise.race([
          applying,
          new Promise<'timeout'>((r) => {
            timer = setTimeout(() => r('timeout'), 15000)
          }),
        ])
        clearTimeout(timer)
      }
      if (explicitStopEpoch !== epoch || status.value !== 'connected') {
        if (status.value !== 'connected') await deps.native.CloseVpn().catch(() => {})
        return 'stopped'
      }
      if (result === 'applied') {
        routingModeEffective.value = mode
        routingModePreferred.value = mode
        deps.storage?.setItem(MODE_KEY, mode)
        correlationId = randomHex8()
        seams.reticket('mode-switch')
        const route = (profile.route ?? {}) as Record<string, unknown>
        const rules = Array.isArray(route.rules) ? (route.rules as Array<Record<string, unknown>>) : []
        const geoipIdx = rules.findIndex((r) => JSON.stringify(r).includes('geoip'))
        emitLog(
          `[conn-mode] switch result=applied from=${current} to=${mode} elapsed_ms=${deps.now() - started} geoip_idx=${geoipIdx} sets=${Array.isArray(route.rule_set) ? route.rule_set.length : 0} dns_final=${String(((profile.dns ?? {}) as Record<string, unknown>).final ?? '-')} corr=${correlationId}`,
        )
        return 'applied'
      }
      emitLog(`[conn-mode-fail] switch result=disconnected from=${current} to=${mode} step=apply reason=${result} elapsed_ms=${deps.now() - started}`)
      await disconnect('mode-switch').catch(() => {})
      return 'disconnected'
    } finally {
      routingModeSwitchTarget.value = null
    }
  }

  // ---- backend events ----
  let detach: Array<() => void> = []
  function attachEvents(): void {
    if (detach.length) return
    const n = deps.native
    // Each event carries its list of texts as the one argument.
    const first = (a: unknown): unknown => (Array.isArray(a) ? a[0] : a)
    detach = [
      n.on('statistics', (a: unknown) => {
        const raw = first(a)
        try {
          const v = typeof raw === 'string' ? JSON.parse(raw) : raw
          if (v && typeof v === 'object') {
            statistics.value = v as Record<string, unknown>
            lastStatisticsAt.value = deps.now()
          }
        } catch (e) {
          console.debug('statistics parse failed', e)
        }
      }),
      n.on('vpn-status', (a: unknown) => {
        if (first(a) !== 'disconnected' || status.value === 'disconnected') return
        const dur = connectedAt.value ? `${Math.floor((deps.now() - connectedAt.value) / 1000)}s` : '未知'
        emitLog(`[native-drop] 引擎回報連線已中止（前狀態=${status.value} node=${connectedNodeId ?? '-'} 已連線=${dur}），UI 落未連線`, 'error')
        const tail = appLog.value.slice(-120).join('\n')
        deps.native.FlushAppLogTail(tail).catch((e) => emitLog(`[APPLOG] 尾段落盤失敗: ${errorText(e)}`))
        resetLocal()
      }),
      n.on('status', (a: unknown) => {
        if (first(a) === 'permission ungranted') {
          emitLog(`[native-drop] helper 權限/程序已失（hasPermission→false，前狀態=${status.value}）`)
          hasPermission.value = false
        }
      }),
      n.on('vpn-native-drop', (a: unknown) => {
        emitLog(String(first(a) ?? '').slice(0, 400))
      }),
      // The tray's "断开连接" closed the tunnel: the rest follows as for the member's own disconnect.
      n.on('tray-disconnect', () => {
        emitLog('[tray] 托盘断开连接')
        disconnect('user-disconnect', { nativeClosed: true }).catch((e) => emitLog(`[tray] 断开后续失败: ${errorText(e)}`, 'error'))
      }),
      n.on('sing-box-log', (a: unknown) => {
        for (const l of Array.isArray(a) ? a : [a]) if (typeof l === 'string') seams.coreLogLine(l)
      }),
    ]
  }
  function detachEvents(): void {
    for (const d of detach) d()
    detach = []
  }

  // The member overrides a node's pending window from the error page and connects.
  function overridePendingWindow(nodeId: number): void {
    const key = String(nodeId)
    const remain = backoff.remainMs('pending', key)
    const w = backoff.pending.get(key)
    const attempts = w?.attempts ?? 0
    backoff.closePending(key, 'override')
    emitLog(`[ticket-backoff-override] node=${key} action=${remain > 0 ? 'override' : 'override_expired'} remain_ms=${remain} attempts=${attempts}`)
  }

  function backoffRemainMs(kind: 'rate_limit' | 'pending', nodeId?: number): number {
    backoff.expire()
    return backoff.remainMs(kind, nodeId === undefined ? undefined : String(nodeId))
  }

  // The profile the tunnel runs on and its rebuild function, for ticket renewal.
  function currentProfile(): { profile: Record<string, unknown> | null; rebuild: typeof rebuild } {
    return { profile: appliedProfile, rebuild }
  }

  function resetTicketBackoff(): void {
    backoff.reset()
  }

  function acknowledgeUacHint(): void {
    deps.storage?.setItem(UAC_ACK_KEY, '1')
  }
  function uacHintAcknowledged(): boolean {
    return deps.storage?.getItem(UAC_ACK_KEY) === '1'
  }

  return {
    // connection
    status,
    connectedAt,
    error,
    statistics,
    preparing,
    isConnected,
    isLoading,
    isLibraryInitialized,
    hasPermission,
    internetReachable,
    softValidationState,
    memberLineUnavailable,
    memberReticketing,
    autoSwitched,
    routingModePreferred,
    routingModeEffective,
    routingModeSwitchTarget,
    appLog,
    lastStatisticsAt,
    presentationSnapshot,
    lastConnectTrace,
    connectedServerId,
    connectedServer,
    // list
    servers,
    selectedServerId,
    manualPickId,
    userPickedServer,
    smartPickDeferredId,
    selectedServer,
    scope,
    fetchedAt,
    serverListIsStale,
    serverListHardExpired,
    memberNodesUnavailable,
    smartPicking,
    switching,
    // operations
    loadServers,
    measureLatencies,
    smartSelectServer,
    selectServer,
    clearManualPick,
    clearServerListForSignOut,
    switchNode,
    refreshStaleness,
    fetchConnectTicket,
    connect,
    disconnect,
    switchRoutingMode,
    clearError,
    emitLog,
    flushMemberDisconnectNotify,
    rebuildProfileWithFallback,
    attachEvents,
    detachEvents,
    overridePendingWindow,
    backoffRemainMs,
    acknowledgeUacHint,
    uacHintAcknowledged,
    resetTicketBackoff,
    currentProfile,
  }
})
