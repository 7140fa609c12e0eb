// Connects the connection store to the rest of the UI once Pinia is active: the member session,
// the shell's connection and server-list ports, the backend's events and the legacy session's
// invalidation callback.
import { mapMemberPlatform, nativePlatform } from '../api/identity'
import { memberDeviceId } from '../api/member'
import { registerConnectionPort, registerServerListPort } from '../shell/ports'
import { registerAuthInvalidationHandler } from '../stores/auth'
import { useMemberAuthStore } from '../stores/memberAuth'
import { configureVpnStore, useVpnStore } from '../stores/vpn'
import type { MemberPort, MemberResult } from './member'
import { installReports } from '../reports/install'

export function memberPortFromSession(): MemberPort {
  const session = useMemberAuthStore()
  return {
    token: () => session.token,
    username: () => session.username,
    withMemberToken: <T>(call: (token: string) => Promise<MemberResult<T>>) =>
      session.withMemberToken(call as never) as unknown as Promise<MemberResult<T>>,
    refresh: () => session.refreshMemberSession(),
    serviceDeviceId: (raw) => memberDeviceId(raw),
    platform: async () => mapMemberPlatform(await nativePlatform()),
  }
}

export function wireConnection(): void {
  configureVpnStore({ member: memberPortFromSession() })
  const vpn = useVpnStore()
  vpn.attachEvents()
  // The tray's "连接" follows the member; a start at login may connect by itself.
  const session = useMemberAuthStore()
  vpn.attachTray(() => session.isSignedIn)
  void vpn.runConnectAtLogin()
  registerConnectionPort({
    status: () => vpn.status,
    error: () => vpn.error,
    clearError: () => vpn.clearError(),
    errorPageRequests: () => vpn.errorPageRequests,
    disconnect: () => vpn.disconnect(),
    routingMode: () => (vpn.status === 'connected' ? (vpn.routingModeEffective ?? vpn.routingModePreferred) : vpn.routingModePreferred),
    switchWouldRun: (mode) => vpn.status === 'connected' && (vpn.routingModeEffective ?? vpn.routingModePreferred) !== mode,
    switchRoutingMode: (mode) => vpn.switchRoutingMode(mode),
    resetTicketBackoff: () => vpn.resetTicketBackoff(),
  })
  registerServerListPort({
    load: () => vpn.loadServers(),
    clear: () => vpn.clearServerListForSignOut(),
  })
  installReports()
  registerAuthInvalidationHandler((message) => {
    vpn.emitLog(`[auth-invalidation-blocked] brand=member reason=legacy msg=${message}`, 'warn')
  })
}
