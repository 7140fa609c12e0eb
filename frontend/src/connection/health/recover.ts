// Recalibration after a resume (the machine woke, the window came back, the network returned),
// the bounded automatic recovery of a tunnel that looks stopped, the native network-reset event
// and the watchdog on the engine's status samples.
import { ref, type Ref } from 'vue'
import type { Profile } from '../buildProfile'
import type { ReconnectResult } from '../renewal'
import { RecoveryExplicitStopError, type LogLevel, type VpnStatus } from '../state'
import { isDead, sameKey, type ConnectionKey, type TunnelProbe } from './probe'
import type { Verdict } from './reach'

export const RECOVER_MAX = 3
export const RECOVER_BASE_MS = 2000
export const RECOVER_COOLDOWN_MS = 20_000
export const RECOVER_PAUSE_MS = 300_000
export const RESUME_STALE_SAMPLE_MS = 15_000
export const RESUME_RELOAD_GAP_MS = 60_000
export const WATCHDOG_EVERY_MS = 30_000
export const WATCHDOG_STALL_MS = 20_000

export interface RecoveryNeeds {
  status: Ref<VpnStatus>
  softValidationState: Ref<'idle' | 'verifying' | 'verified' | 'unverified'>
  recovering: Ref<boolean>
  /** Another flow holds the connection (a node switch, a hot swap). */
  otherFlowBusy: () => boolean
  stopEpoch: () => number
  keyNow: () => ConnectionKey
  probe: () => Promise<TunnelProbe>
  checkReachability: (key: ConnectionKey, resume?: boolean) => Promise<Verdict>
  currentProfile: () => Profile | null
  rebuildProfileWithFallback: (profile: Profile, label: string) => Promise<'applied' | 'skipped' | 'failed'>
  forceReconnect: (startEpoch: number) => Promise<ReconnectResult>
  refreshStaleness: () => void
  reloadForced: () => boolean
  hasSession: () => boolean
  loadServers: () => Promise<void>
  log: (text: string, level?: LogLevel) => void
  sleep: (ms: number) => Promise<void>
  /** The page's monotonic clock. */
  mono: () => number
}

export function createRecovery(n: RecoveryNeeds) {
  const { status, softValidationState: sv, log } = n
  const resumeEpoch = ref(0)
  /** The recovery counters: the attempt number, the moment before which no attempt starts, the
   * moment of the last recalibration's list reload. */
  const counters = ref({ attempt: 0, notBefore: 0, lastReloadAt: null as number | null })
  let recalibrating = false
  let lastResetOkAt: number | null = null

  const connected = (): boolean => status.value === 'connected'
  const ours = (key: ConnectionKey): boolean => connected() && sameKey(n.keyNow(), key)

  // `_probe`: the probe that found the tunnel dead (the attempt probes again after its wait).
  async function autoRecoverTunnel(_probe: TunnelProbe): Promise<'skipped' | 'success' | 'failure' | 'stopped'> {
    if (!connected() || n.recovering.value || n.otherFlowBusy() || n.mono() < counters.value.notBefore) return 'skipped'
    const attempt = counters.value.attempt + 1
    counters.value = { ...counters.value, attempt }
    const waitMs = RECOVER_BASE_MS * 2 ** (attempt - 1)
    const epoch = n.stopEpoch()
    const key = n.keyNow()
    log(`[resume-recover] 偵測到隧道疑似已停，${waitMs / 1000}s 後嘗試自動恢復（第 ${attempt}/${RECOVER_MAX} 次，優先溫和重建）`)
    const checkpoint = (name: string): void => {
      if (n.stopEpoch() !== epoch) throw new RecoveryExplicitStopError(name)
    }
    let success = false
    n.recovering.value = true
    try {
      await n.sleep(waitMs)
      checkpoint('after-backoff')
      // The connection ended or was replaced meanwhile: this attempt is no longer about it.
      if (!ours(key)) return 'skipped'
      const again = await n.probe()
      checkpoint('after-native-recheck')
      if (!ours(key)) return 'skipped'
      if (!isDead(again)) {
        log('[resume-recover] 退避期間隧道已自行恢復，取消本次自動重連')
        sv.value = 'verifying'
        success = true
      } else {
        sv.value = 'verifying'
        const profile = n.currentProfile()
        let rebuild = 'no-config'
        let fallback = false
        if (profile) {
          checkpoint('before-rebuild')
          rebuild = await n.rebuildProfileWithFallback(profile, 'resume-recover')
          checkpoint('after-rebuild')
          success = rebuild === 'applied'
        }
        if (!success) {
          fallback = true
          checkpoint('before-force-reconnect')
          // forceReconnect clears the flag when it ends; the attempt holds it again after.
          const r = await n.forceReconnect(epoch)
          n.recovering.value = true
          if (r === 'aborted-explicit-stop') throw new RecoveryExplicitStopError('during-force-reconnect')
          checkpoint('after-force-reconnect')
          success = r === 'recovered'
        }
        log(`[resume-recover] 自動恢復結果：rebuild=${rebuild} fallback=${fallback} 成功=${success}（第 ${attempt} 次）`)
        if (!fallback && ours(key)) {
          const p = await n.probe()
          const v = await n.checkReachability(key)
          success = !isDead(p) && v !== 'unknown' && v !== 'blocked'
          if (ours(key)) sv.value = success ? 'verified' : 'unverified'
        }
      }
      if (success) counters.value = { ...counters.value, attempt: 0, notBefore: n.mono() + RECOVER_COOLDOWN_MS }
      else if (attempt >= RECOVER_MAX) {
        counters.value = { ...counters.value, attempt: 0, notBefore: n.mono() + RECOVER_PAUSE_MS }
        if (connected()) sv.value = 'unverified'
        log(`[resume-recover] 自動恢復連續 ${RECOVER_MAX} 次未成功，暫停 ${RECOVER_PAUSE_MS / 1000}s，可手動切換節點`)
      } else counters.value = { ...counters.value, notBefore: n.mono() + RECOVER_COOLDOWN_MS }
      return success ? 'success' : 'failure'
    } catch (e) {
      if (e instanceof RecoveryExplicitStopError) {
        log(`[resume-recover] explicit-stop checkpoint=${e.checkpoint} attempt=${attempt}`)
        counters.value = { ...counters.value, attempt: 0, notBefore: 0 }
        return 'stopped'
      }
      log(`[resume-recover] 自動恢復未預期例外: ${e instanceof Error ? e.message : String(e)}`)
      if (connected()) sv.value = 'unverified'
      return 'failure'
    } finally {
      n.recovering.value = false
    }
  }

  async function resumeRecalibrate(trigger: string): Promise<void> {
    if (recalibrating) return
    recalibrating = true
    const began = n.mono()
    try {
      n.refreshStaleness()
      resumeEpoch.value++
      if (connected()) {
        const key = n.keyNow()
        sv.value = 'verifying'
        log(`[intl-reach-batch] lite=1 trigger=resume`)
        const verdict = await n.checkReachability(key, true)
        if (ours(key)) {
          const resetConfirmed = lastResetOkAt !== null && lastResetOkAt >= began
          sv.value = verdict === 'unknown' && !resetConfirmed ? 'unverified' : 'verified'
        }
        const p = await n.probe()
        if (ours(key) && p.probed && (!p.pipeAlive || p.sampleAgeMs > RESUME_STALE_SAMPLE_MS)) {
          sv.value = 'unverified'
          log(`[resume] native 回報隧道疑似已停（pipeAlive=${p.pipeAlive} sampleAgeMs=${p.sampleAgeMs}），保留連線顯示並誠實標示，將嘗試自動恢復`, 'warn')
          if (isDead(p) && (verdict === 'blocked' || verdict === 'unknown')) void autoRecoverTunnel(p)
        }
      }
      const last = counters.value.lastReloadAt
      const forced = n.reloadForced()
      if ((forced || last === null || n.mono() - last >= RESUME_RELOAD_GAP_MS) && n.hasSession()) {
        counters.value = { ...counters.value, lastReloadAt: n.mono() }
        await n.loadServers().catch((e) => log(`[resume] 節點列表重載失敗 trigger=${trigger}: ${e instanceof Error ? e.message : String(e)}`, 'debug'))
      }
    } finally {
      recalibrating = false
    }
  }

  /** The native side's network reset after a wake ("vpn-windows-network-reset"). */
  function onNetworkReset(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return
    const p = payload as Record<string, unknown>
    if (p.phase === 'started') {
      log('[resume] 偵測到系統喚醒，開始重校正')
      void resumeRecalibrate('network-reset')
    } else if (p.phase === 'result' && p.success === true && connected()) {
      lastResetOkAt = n.mono()
      sv.value = 'verified'
      log('[resume] Windows ResetNetwork 局部修復已產生新鮮引擎樣本，保護狀態已確認')
    } else if (p.phase === 'result') {
      const reason = typeof p.reason === 'string' && p.reason ? p.reason : 'unknown'
      log(`[resume] Windows ResetNetwork 結果尚未確認（reason=${reason}），交由既有驗證/有界修復流程續查`, 'debug')
    }
  }

  return { resumeEpoch, counters, autoRecoverTunnel, resumeRecalibrate, onNetworkReset }
}
export type Recovery = ReturnType<typeof createRecovery>

export interface WatchdogNeeds {
  status: Ref<VpnStatus>
  /** When the last status sample came (null before the first of this connection). */
  lastSampleAt: () => number | null
  now: () => number
  probe: () => Promise<TunnelProbe>
  log: (text: string, level?: LogLevel) => void
}

/** One watchdog tick (every 30 s): reports a stall once and the first fresh sample after it. */
export function createWatchdog(n: WatchdogNeeds) {
  let stalled = false
  async function tick(): Promise<void> {
    const at = n.lastSampleAt()
    if (n.status.value !== 'connected' || at === null) {
      stalled = false
      return
    }
    const age = n.now() - at
    if (age > WATCHDOG_STALL_MS) {
      if (stalled) return
      stalled = true
      const p = await n.probe()
      n.log(`[tunnel-watchdog] 引擎樣本停滯 ${Math.round(age / 1000)}s（pipeAlive=${p.pipeAlive} sampleAgeMs=${p.sampleAgeMs} generation=${p.generation || '-'}）`, 'warn')
    } else if (stalled) {
      stalled = false
      n.log('[tunnel-watchdog] 引擎樣本已恢復')
    }
  }
  return { tick }
}
