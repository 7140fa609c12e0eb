// Puts quota enforcement in place for the main shell: the connection store's status, samples,
// error and core lines and the account store's readings drive it; the idle poll runs only while
// the window is visible.
import { watch } from 'vue'
import { entitlementHooks } from '../account/entitlementHooks'
import { onCoreLogLine } from '../connection/seams'
import { createQuotaEnforcement, gainedEntitlement, QUOTA_POLL_MS } from '../connection/health/quota'
import { useAccountStore } from '../stores/account'
import { useMemberAuthStore } from '../stores/memberAuth'
import { useVpnStore } from '../stores/vpn'
import { onResume } from './resume'
import { startVisibleTicker } from './visibleTicker'

export function startQuotaEnforcement(): () => void {
  const vpn = useVpnStore()
  const account = useAccountStore()
  const member = useMemberAuthStore()
  const q = createQuotaEnforcement({
    account,
    status: () => vpn.status,
    connectedAt: () => vpn.connectedAt,
    vpnError: () => vpn.error,
    setVpnError: (text) => {
      vpn.error = text
    },
    disconnect: (reason) => vpn.disconnect(reason),
    signedIn: () => member.isSignedIn,
    reticket: (reason) => entitlementHooks.reticketOnEntitlementChange(reason),
    log: (text, level) => vpn.emitLog(text, level),
    now: () => Date.now(),
    mono: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  })
  const stops = [
    watch(() => vpn.status, (now, before) => q.statusChanged(now, before), { immediate: true }),
    watch(() => account.usage, (u) => q.usageChanged(u)),
    watch(() => account.subscription, () => q.subscriptionChanged()),
    watch(
      () => ({ sub: account.subscription, usage: account.usage }),
      (now, before) => {
        if (gainedEntitlement(now, before)) q.entitlementGained(now.sub)
      },
    ),
    watch(() => vpn.statistics, (s) => q.statistics(s)),
    watch(() => vpn.error, (e) => q.errorChanged(e)),
    onCoreLogLine(q.coreLine),
    onResume((trigger) => {
      if (trigger === 'visible' || trigger === 'focus') q.foreground()
    }),
    startVisibleTicker(() => q.idleTick(), QUOTA_POLL_MS),
  ]
  return () => {
    for (const s of stops) s()
    q.stop()
  }
}
