// The routing mode ("smart" or "global"): the preferred mode (stored), the effective mode of the
// running tunnel, the switch while connected, and the profile the tunnel runs on with the
// function that rebuilds it for another mode.
import { ref } from 'vue'
import { encodeProfile, type RoutingMode } from '../profile'
import type { Profile, ProfileRebuild } from './buildProfile'
import { vpnDeps } from './deps'
import { errorText, isRebuildUnsupported } from './errors'
import { seams } from './seams'
import type { ConnectionState } from './state'

export const MODE_KEY = 'qiramorvik_connection_mode_v1'

export type SwitchResult = 'noop' | 'saved-offline' | 'busy' | 'applied' | 'restored' | 'disconnected' | 'stopped'

export interface RoutingNeeds {
  state: Pick<ConnectionState, 'status' | 'preparing' | 'stopEpoch' | 'newCorrelation' | 'emitLog' | 'onReset'>
  /** Connects under way. */
  connectsInFlight: () => number
  /** A hot swap or a recovery runs (their owners say so). */
  otherFlows: () => { hotSwapping: boolean; recovering: boolean }
  disconnect: (reason: string) => Promise<void>
}

// `applying` raced against 60 s, then up to 15 s more for the call to end.
export async function boundedApply<R>(applying: Promise<R>): Promise<R | 'timeout'> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const within = (ms: number) =>
    Promise.race([
      applying,
      new Promise<'timeout'>((r) => {
        timer = setTimeout(() => r('timeout'), ms)
      }),
    ]).finally(() => clearTimeout(timer))
  const result = await within(60000)
  return result === 'timeout' ? within(15000) : result
}

export function createRouting({ state, connectsInFlight, otherFlows, disconnect }: RoutingNeeds) {
  const { status, preparing } = state
  const log = state.emitLog
  const readMode = (): RoutingMode => (vpnDeps().storage?.getItem(MODE_KEY) === 'smart' ? 'smart' : 'global')
  const routingModePreferred = ref<RoutingMode>(readMode())
  const routingModeEffective = ref<RoutingMode | null>(null)
  const routingModeSwitchTarget = ref<RoutingMode | null>(null)
  let appliedProfile: Profile | null = null
  let rebuild: ProfileRebuild | null = null

  state.onReset(() => {
    appliedProfile = null
    rebuild = null
    routingModeEffective.value = null
  })

  /** The routing mode of a connect and where it came from. */
  function connectMode(): { mode: RoutingMode; source: 'effective' | 'preferred_fallback' } {
    return { mode: routingModeEffective.value ?? routingModePreferred.value, source: routingModeEffective.value ? 'effective' : 'preferred_fallback' }
  }

  function profileApplied(profile: Profile, fn: ProfileRebuild): void {
    appliedProfile = profile
    rebuild = fn
  }

  function modeEffective(mode: RoutingMode): void {
    routingModeEffective.value = mode
  }

  // The profile the tunnel runs on and its rebuild function, for ticket renewal.
  function currentProfile(): { profile: Profile | null; rebuild: ProfileRebuild | null } {
    return { profile: appliedProfile, rebuild }
  }

  // Applies a profile to the running tunnel: "applied", "skipped" (the native side cannot
  // rebuild a running tunnel) or "failed".
  async function rebuildProfileWithFallback(profile: Profile, label: string): Promise<'applied' | 'skipped' | 'failed'> {
    if (status.value !== 'connected') return 'skipped'
    try {
      await vpnDeps().native.RebuildProfile(encodeProfile(profile))
      appliedProfile = profile
      log(`${label} profile 已重新套用`)
      return 'applied'
    } catch (e) {
      const text = errorText(e)
      if (isRebuildUnsupported(text)) {
        log(`[rebuild] skipped label=${label} reason=unsupported err=${text}`, 'debug')
        return 'skipped'
      }
      log(`RebuildProfile 失敗，退回手動重連: ${text}`, 'warn')
      return 'failed'
    }
  }

  async function switchRoutingMode(mode: RoutingMode): Promise<SwitchResult> {
    const current = status.value === 'connected' ? (routingModeEffective.value ?? routingModePreferred.value) : routingModePreferred.value
    if (current === mode) return 'noop'
    const flows = otherFlows()
    const busy = preparing.value || connectsInFlight() > 0 || flows.hotSwapping || flows.recovering || routingModeSwitchTarget.value !== null
    if (status.value === 'disconnected' && !busy) {
      routingModePreferred.value = mode
      vpnDeps().storage?.setItem(MODE_KEY, mode)
      log(`[conn-mode] preferred-changed-offline from=${current} to=${mode}`)
      return 'saved-offline'
    }
    if (status.value !== 'connected' || busy) {
      log(
        `[conn-mode-busy] status=${status.value} preparing=${preparing.value ? 1 : 0} switching=${routingModeSwitchTarget.value ? 1 : 0} recovering=${flows.recovering ? 1 : 0} to=${mode}`,
      )
      return 'busy'
    }
    const epoch = state.stopEpoch()
    const started = vpnDeps().now()
    routingModeSwitchTarget.value = mode
    try {
      let profile: Profile | null = null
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
        log(`[conn-mode-fail] switch result=restored from=${current} to=${mode} step=build reason=${failReason} elapsed_ms=${vpnDeps().now() - started}`)
        return 'restored'
      }
      const result = await boundedApply(rebuildProfileWithFallback(profile, `mode-${mode}`))
      if (state.stopEpoch() !== epoch || status.value !== 'connected') {
        if (status.value !== 'connected') await vpnDeps().native.CloseVpn().catch(() => {})
        return 'stopped'
      }
      if (result === 'applied') {
        routingModeEffective.value = mode
        routingModePreferred.value = mode
        vpnDeps().storage?.setItem(MODE_KEY, mode)
        const corr = state.newCorrelation()
        seams.reticket('mode-switch')
        const route = (profile.route ?? {}) as Record<string, unknown>
        const rules = Array.isArray(route.rules) ? (route.rules as Array<Record<string, unknown>>) : []
        const geoipIdx = rules.findIndex((r) => JSON.stringify(r).includes('geoip'))
        log(
          `[conn-mode] switch result=applied from=${current} to=${mode} elapsed_ms=${vpnDeps().now() - started} geoip_idx=${geoipIdx} sets=${Array.isArray(route.rule_set) ? route.rule_set.length : 0} dns_final=${String(((profile.dns ?? {}) as Record<string, unknown>).final ?? '-')} corr=${corr}`,
        )
        return 'applied'
      }
      log(`[conn-mode-fail] switch result=disconnected from=${current} to=${mode} step=apply reason=${result} elapsed_ms=${vpnDeps().now() - started}`)
      await disconnect('mode-switch').catch(() => {})
      return 'disconnected'
    } finally {
      routingModeSwitchTarget.value = null
    }
  }

  return {
    routingModePreferred,
    routingModeEffective,
    routingModeSwitchTarget,
    connectMode,
    profileApplied,
    modeEffective,
    currentProfile,
    rebuildProfileWithFallback,
    switchRoutingMode,
  }
}
export type Routing = ReturnType<typeof createRouting>
