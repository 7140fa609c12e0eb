// The tunnel as the member sees it: the status and its companion fields, the presentation
// snapshot, the node the tunnel runs to, the explicit-stop epoch, the correlation id and the app
// log. The other pieces of the connection store read and change the connection through this one;
// what they keep for a connection of their own they drop in an `onReset` hook.
import { computed, ref, shallowRef } from 'vue'
import type { MemberPlatform } from '../api/contract'
import { useAppLogStore } from '../stores/appLog'
import { vpnDeps } from './deps'
import { seams } from './seams'
import type { SmartLists } from '../profile'

export type VpnStatus = 'disconnected' | 'connecting' | 'connected' | 'disconnecting'
export type ConnectOrigin = 'user' | 'switch' | 'recovery' | 'tray' | 'autostart'
export type LogLevel = 'info' | 'warn' | 'error' | 'debug'

export const SNAPSHOT_KEY = 'vpn.presentation.snapshot.v1'

export class RecoveryExplicitStopError extends Error {
  constructor(public checkpoint: string) {
    super(`recovery aborted by explicit stop at ${checkpoint}`)
    this.name = 'RecoveryExplicitStopError'
  }
}

/** The connection's own record: node id, the identity it was opened with, the exit record. */
export interface ConnectionLink {
  server: number | null
  node: number | null
  identity: { deviceId: string; platform: MemberPlatform } | null
  exit: { ip: string; nodeId: number } | null
}

const randomHex8 = (): string => {
  const b = new Uint8Array(4)
  crypto.getRandomValues(b)
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
}

export function createConnectionState() {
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
  const lastStatisticsAt = ref<number | null>(null)
  const presentationSnapshot = ref<Record<string, unknown> | null>(readSnapshot())
  /** Checkpoint times of the last connect, in ms since its click. */
  const lastConnectTrace = ref<Array<{ step: string; ms: number }>>([])
  const connectedServerId = ref<number | null>(null)

  const isConnected = computed(() => status.value === 'connected')
  const isLoading = computed(() => preparing.value || status.value === 'connecting' || status.value === 'disconnecting')

  // ---- app log ----
  const logStore = useAppLogStore()
  const appLog = computed(() => logStore.lines)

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

  function clearError(): void {
    error.value = null
  }

  // ---- presentation snapshot ----
  function readSnapshot(): Record<string, unknown> | null {
    try {
      const raw = vpnDeps().storage?.getItem(SNAPSHOT_KEY)
      const v = raw ? JSON.parse(raw) : null
      return v && typeof v === 'object' ? v : null
    } catch {
      return null
    }
  }
  function writeSnapshot(): void {
    const snap = { status: status.value, connectedAt: connectedAt.value, softValidationState: softValidationState.value, ts: vpnDeps().now() }
    try {
      vpnDeps().storage?.setItem(SNAPSHOT_KEY, JSON.stringify(snap))
    } catch {
      /* storage full or unavailable */
    }
  }

  // ---- explicit stop ----
  let explicitStopEpoch = 0
  function stopEpoch(): number {
    return explicitStopEpoch
  }
  function explicitStop(reason: string): number {
    explicitStopEpoch++
    const epoch = explicitStopEpoch
    vpnDeps().native.LogExplicitStop(reason, epoch).catch(() => {})
    emitLog(`[explicit-stop] intent=${reason} epoch=${epoch}`, 'debug')
    return epoch
  }

  // ---- correlation id of the connect (logged with the routing-mode lines) ----
  let correlationId = ''
  function newCorrelation(): string {
    correlationId = randomHex8()
    return correlationId
  }

  // ---- the connection's own record ----
  let node: number | null = null
  let identity: ConnectionLink['identity'] = null
  let exit: ConnectionLink['exit'] = null
  function link(): ConnectionLink {
    return { server: connectedServerId.value, node, identity, exit }
  }
  function setLink(l: ConnectionLink): void {
    connectedServerId.value = l.server
    node = l.node
    identity = l.identity
    exit = l.exit
  }

  // ---- local reset (failure, drop, disconnect) ----
  const resetHooks: Array<() => void> = []
  function onReset(fn: () => void): void {
    resetHooks.push(fn)
  }
  // ---- for the diagnostic report: the exit record and the lists the smart build used ----
  function exitRecord(): { ip?: string; nodeId?: number } | null {
    if (!exit) return null
    const known: { ip?: string; nodeId?: number } = {}
    if (exit.ip) known.ip = exit.ip
    if (exit.nodeId >= 0) known.nodeId = exit.nodeId
    return known
  }
  /** A later value replaces only the field it carries. */
  function setExitRecord(v: { ip?: string; nodeId?: number }): void {
    const next = { ip: exit?.ip ?? '', nodeId: exit?.nodeId ?? -1 }
    if (typeof v.ip === 'string' && v.ip !== '') next.ip = v.ip
    if (typeof v.nodeId === 'number' && Number.isInteger(v.nodeId) && v.nodeId >= 0) next.nodeId = v.nodeId
    exit = next
  }
  let smartListsUsed: SmartLists | null = null
  function noteSmartLists(lists: SmartLists): void {
    smartListsUsed = lists
  }

  function resetLocal(): void {
    smartListsUsed = null
    for (const fn of resetHooks) fn()
    seams.stopHealthChecks()
    setLink({ server: null, node: null, identity: null, exit: null })
    status.value = 'disconnected'
    internetReachable.value = 'unknown'
    softValidationState.value = 'idle'
    connectedAt.value = null
    statistics.value = null
    writeSnapshot()
  }

  return {
    exitRecord,
    setExitRecord,
    noteSmartLists,
    smartListsUsed: () => smartListsUsed,
    correlationId: () => correlationId,
    status,
    connectedAt,
    error,
    statistics,
    preparing,
    isLibraryInitialized,
    hasPermission,
    internetReachable,
    softValidationState,
    memberLineUnavailable,
    memberReticketing,
    autoSwitched,
    lastStatisticsAt,
    presentationSnapshot,
    lastConnectTrace,
    connectedServerId,
    isConnected,
    isLoading,
    appLog,
    emitLog,
    emitVpnError,
    clearError,
    writeSnapshot,
    stopEpoch,
    explicitStop,
    newCorrelation,
    link,
    setLink,
    onReset,
    resetLocal,
  }
}
export type ConnectionState = ReturnType<typeof createConnectionState>
