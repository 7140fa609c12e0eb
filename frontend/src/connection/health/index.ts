// Connection health, put together for the connection store: after each connect the data-plane
// validation and the reachability check (with its one automatic switch); on a resume the
// recalibration and the bounded recovery; the watchdog; the line detectors. Every result is
// checked against the connection key it started on and dropped once that changed.
import { ref, watch, type Ref } from 'vue'
import type { ServerEntry } from '../../servers/list'
import type { Profile } from '../buildProfile'
import { vpnDeps } from '../deps'
import type { ReconnectResult } from '../renewal'
import { onCoreLogLine, seams, type HealthStart } from '../seams'
import type { ConnectionState } from '../state'
import { createLegTrace, createPoolDetector, createTicketStormDetector, type PoolState } from './detectors'
import { probeTunnelStatus, sameKey, type ConnectionKey } from './probe'
import { createReachability } from './reach'
import { createRecovery, createWatchdog, WATCHDOG_EVERY_MS } from './recover'
import { expectedExitIps, readUntilExit, type ValidationEntry } from './validate'

export interface HealthNeeds {
  state: ConnectionState
  servers: Ref<ServerEntry[]>
  refreshStaleness: () => void
  loadServers: () => Promise<void>
  switchNode: (id: number, origin: 'auto') => Promise<void>
  switching: Ref<boolean>
  hotSwapping: Ref<boolean>
  recovering: Ref<boolean>
  currentProfile: () => Profile | null
  rebuildProfileWithFallback: (profile: Profile, label: string) => Promise<'applied' | 'skipped' | 'failed'>
  forceReconnect: (startEpoch: number) => Promise<ReconnectResult>
  takeResumeReloadForced: () => boolean
  label: (s: ServerEntry) => string
  /** The page's monotonic clock (cool-downs and waits within one run of the page). */
  mono: () => number
}

export const UNVERIFIED_REPORT = 'connected_unverified:desktop'

export function createHealth(n: HealthNeeds) {
  const { state } = n
  const log = state.emitLog
  const native = () => vpnDeps().native
  const sleep = (ms: number) => vpnDeps().sleep(ms)
  const keyNow = (): ConnectionKey => ({ at: state.connectedAt.value, epoch: state.stopEpoch() })
  const ours = (key: ConnectionKey): boolean => state.status.value === 'connected' && sameKey(keyNow(), key)
  const probe = () => probeTunnelStatus(native())

  const reach = createReachability({
    status: state.status,
    internetReachable: state.internetReachable,
    autoSwitched: state.autoSwitched,
    servers: n.servers,
    connectedServerId: state.connectedServerId,
    probe: (resume) => (resume ? native().CheckInternetReachableResume() : native().CheckInternetReachable()),
    switchNode: n.switchNode,
    log,
    sleep,
    mono: n.mono,
    keyNow,
    label: n.label,
  })
  const recovery = createRecovery({
    status: state.status,
    softValidationState: state.softValidationState,
    recovering: n.recovering,
    otherFlowBusy: () => n.switching.value || n.hotSwapping.value,
    stopEpoch: state.stopEpoch,
    keyNow,
    probe,
    checkReachability: reach.checkReachability,
    currentProfile: n.currentProfile,
    rebuildProfileWithFallback: n.rebuildProfileWithFallback,
    forceReconnect: n.forceReconnect,
    refreshStaleness: n.refreshStaleness,
    reloadForced: n.takeResumeReloadForced,
    hasSession: () => !!vpnDeps().member.token(),
    loadServers: n.loadServers,
    log,
    sleep,
    mono: n.mono,
  })
  const watchdog = createWatchdog({ status: state.status, lastSampleAt: () => (state.statistics.value ? state.lastStatisticsAt.value : null), now: () => vpnDeps().now(), probe, log })

  const degeneratePoolState = ref<PoolState>('healthy')
  const pool = createPoolDetector({ log, now: n.mono, status: () => state.status.value })
  const storm = createTicketStormDetector({ log, now: n.mono })
  const legs = createLegTrace({ log, now: n.mono })
  watch(state.status, (st) => {
    pool.statusChanged(st)
    degeneratePoolState.value = pool.state()
  })

  async function validateDataPlane(beforeIp: string, entry: ValidationEntry, key: ConnectionKey): Promise<void> {
    const expected = expectedExitIps(entry)
    const r = await readUntilExit({ readIp: () => native().GetPublicIP(), sleep, stillOurs: () => ours(key) }, beforeIp, expected)
    if (r.kind === 'dropped' || !ours(key) || state.connectedServerId.value !== entry.id) return
    if (r.kind === 'verified') {
      state.setExitRecord({ ip: r.ip, nodeId: entry.reportNodeId })
      state.softValidationState.value = 'verified'
      return
    }
    state.softValidationState.value = 'unverified'
    log(`[soft-validation] (sk6) 背景資料面驗證未通過，保留連線並誠實標示（不 teardown）: ${r.error}`, 'warn')
    seams.autoLogReport(UNVERIFIED_REPORT, 0, r.error)
  }

  function startHealthChecks(beforeIp: string, start?: HealthStart): void {
    if (!start) return
    const key: ConnectionKey = { at: start.connectedAt, epoch: start.epoch }
    legs.start(start.server.reportNodeId, start.legTags ?? [], start.inner ?? '')
    void validateDataPlane(beforeIp, start.server, key)
    void reach.checkAfterConnect(key)
  }

  function stopHealthChecks(): void {
    legs.end(`status-${state.status.value}`)
  }

  function coreLine(line: string): void {
    pool.line(line)
    degeneratePoolState.value = pool.state()
    storm.line(line)
    legs.line(line)
  }

  /** Starts the listeners this store owns; answers the function that stops them. */
  function attach(): () => void {
    const offLine = onCoreLogLine(coreLine)
    const offResume = vpnDeps().onResume((trigger) => void recovery.resumeRecalibrate(trigger))
    const timer = setInterval(() => {
      void watchdog.tick()
      pool.tick()
      degeneratePoolState.value = pool.state()
      legs.tick()
    }, WATCHDOG_EVERY_MS)
    return () => {
      offLine()
      offResume()
      clearInterval(timer)
    }
  }

  return {
    attach,
    startHealthChecks,
    stopHealthChecks,
    clearAutoSwitchMark: reach.clearMark,
    onNetworkReset: recovery.onNetworkReset,
    resumeRecalibrate: recovery.resumeRecalibrate,
    autoRecoverTunnel: recovery.autoRecoverTunnel,
    checkReachability: reach.checkReachability,
    validateDataPlane,
    resumeEpoch: recovery.resumeEpoch,
    recoveryCounters: recovery.counters,
    degeneratePoolState,
  }
}
export type Health = ReturnType<typeof createHealth>
