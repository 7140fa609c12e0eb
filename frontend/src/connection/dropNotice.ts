// The one notification per lost tunnel. A connection counts as lost when the store goes from
// connected (directly, or through a recovery or a tear-down it did not ask for) to disconnected
// without a stop the member chose since it was up (a disconnect of their own, a sign-out, a node
// or mode switch). Whatever ends the tunnel — the engine, a failed recovery, the service's
// tear-down, a refused line — lands here through the status and the stop reason alone, so a new
// cause needs no change. The reason is the error page's title when the store holds an error.
import { watch, type Ref } from 'vue'
import type { NotifyCause } from './notifyRules'
import { MEMBER_STOP_REASONS } from './notifyRules'
import type { VpnStatus } from './state'

export interface DropWatchNeeds {
  status: Ref<VpnStatus>
  /** The error page's title for the store's error now, or null without one. */
  reason: () => string | null
  /** True while a forced reconnect closes and opens the tunnel again (absent: never). */
  recovering?: Ref<boolean>
  notify: (cause: NotifyCause) => void
  log: (line: string) => void
}

export function createDropWatch({ status, reason, recovering, notify, log }: DropWatchNeeds) {
  // Up since the last connect, and no member's stop since.
  let armed = status.value === 'connected'

  // Every stop reason the store hears (null: a disconnect the recovery owns, no stop).
  function noteStop(stopReason: string | null): void {
    if (stopReason !== null && MEMBER_STOP_REASONS.has(stopReason)) armed = false
  }

  // A recovery passes through "disconnected" on its way back up: the loss is decided once it
  // has ended (still disconnected then: it failed).
  const stop = watch([status, () => recovering?.value ?? false], ([now, inRecovery]) => {
    if (now === 'connected') {
      armed = true
      return
    }
    if (now !== 'disconnected' || !armed || inRecovery) return
    armed = false
    const why = reason()
    log(`[notify] tunnel-lost reason=${why ?? '-'}`)
    notify({ kind: 'drop', reason: why })
  })

  return { noteStop, stop }
}
