// The connection store (id "vpn"): the tunnel as the member sees it and the server list. This file
// only wires the pieces together and exposes them; each piece owns its state:
//   connection/state.ts      status and companions, snapshot, explicit stop, app log
//   servers/loading.ts       the list: load, staleness, latency, the "no service profile" streak
//   servers/choice.ts        automatic and manual choice, node switch
//   connection/notice.ts     the disconnect notice and the ticket generation
//   connection/tickets.ts    ticket fetching with its back-off windows
//   connection/connect.ts    the connect sequence (profile step: connection/buildProfile.ts)
//   connection/disconnect.ts disconnect
//   connection/routing.ts    routing mode, its switch, the applied profile and its rebuild
//   connection/events.ts     the backend's events
//   connection/publicIp.ts   the public address of the status card
//   connection/renewal.ts    the ticket's expiry timer, hot swap, forced reconnect, busy flags
//   connection/reticketWire.ts  the re-ticketing machine: core lines in, fetch/apply/give-up out
//   connection/entitlementChange.ts  a new ticket and a list reload after an entitlement change
//   connection/trayConnect.ts connecting from the tray, a notification or at login (autoConnect.ts)
//   connection/dropNotice.ts the notification when the tunnel is lost (notifications.ts, notifyRules.ts)
//   connection/health/       exit validation, reachability and auto switch, resume recovery,
//                            watchdog, line detectors
import { defineStore } from 'pinia'
import { computed, watch } from 'vue'
import { createConnectFlow } from '../connection/connect'
import { perConnectCalls, vpnDeps } from '../connection/deps'
import { createDisconnect } from '../connection/disconnect'
import { createDropWatch } from '../connection/dropNotice'
import { createNativeEvents } from '../connection/events'
import { createNotifications } from '../connection/notifications'
import { createDisconnectNotice } from '../connection/notice'
import { createPublicIp } from '../connection/publicIp'
import { createRouting } from '../connection/routing'
import { createConnectionState } from '../connection/state'
import { createTicketFetch } from '../connection/tickets'
import { createRenewal } from '../connection/renewal'
import { createReticketWire } from '../connection/reticketWire'
import { createEntitlementChange } from '../connection/entitlementChange'
import { installSeams } from '../connection/seams'
import { createHealth } from '../connection/health'
import { installEntitlementHooks } from '../account/entitlementHooks'
import { createTrayConnect, errorTitle } from '../connection/trayConnect'
import { trayPort } from '../connection/trayPort'
import { connModeHeaderLine } from '../reports/modeHeader'
import { createServerChoice } from '../servers/choice'
import { getServerUiLabel } from '../servers/list'
import { createServerList } from '../servers/loading'

export { configureVpnStore, resetVpnDeps, type VpnDeps } from '../connection/deps'
export { MODE_KEY } from '../connection/routing'
export { RecoveryExplicitStopError, SNAPSHOT_KEY, type ConnectOrigin, type LogLevel, type VpnStatus } from '../connection/state'
export type { TicketDiagnostics, TicketInputs } from '../connection/tickets'

export const UAC_ACK_KEY = 'qira_uac_hint_ack'

// Only the newest store re-arms on a resume and runs the health listeners (a test builds many).
let stopResumeRearm: (() => void) | null = null
let stopHealth: (() => void) | null = null

export const useVpnStore = defineStore('vpn', () => {
  const state = createConnectionState()
  const log = state.emitLog
  const list = createServerList({ status: state.status, error: state.error, log })
  const notice = createDisconnectNotice({ log, platform: () => state.link().identity?.platform ?? null })
  const calls = perConnectCalls()
  const tickets = createTicketFetch({ log, notice, list, calls })
  // The pieces below call each other (a node switch disconnects and connects; a failed mode switch
  // disconnects); the calls are made only after all exist.
  const choice = createServerChoice({
    state,
    list,
    connect: (epoch, origin) => flow.connect(epoch, origin),
    disconnect: (reason) => disconnect(reason),
  })
  const routing = createRouting({
    state,
    connectsInFlight: () => flow.inFlight(),
    otherFlows: () => ({ hotSwapping: renewal.hotSwapping.value, recovering: renewal.recovering.value }),
    disconnect: (reason) => disconnect(reason),
  })
  const flow = createConnectFlow({
    state,
    list,
    choice,
    tickets,
    notice,
    calls,
    mode: routing.connectMode,
    profileApplied: routing.profileApplied,
    modeEffective: routing.modeEffective,
  })
  const down = createDisconnect({ state, notice, connectsInFlight: flow.inFlight, afterDisconnect: list.applyDeferredClear })
  const renewal = createRenewal({
    state,
    list,
    tickets,
    routing,
    connect: (epoch, origin) => flow.connect(epoch, origin),
    connectsInFlight: flow.inFlight,
    switching: choice.switching,
    disconnect: (reason) => disconnect(reason),
    offerTicketForReuse: flow.offerTicketForReuse,
    renewed: () => reticket.signal('renewed'),
  })
  const reticket = createReticketWire({
    state,
    renewal,
    list,
    tickets,
    routing,
    disconnect: (reason) => disconnect(reason),
    offerTicketForReuse: flow.offerTicketForReuse,
  })
  const entitlement = createEntitlementChange({ state, renewal, list, tickets })
  // Every stop passes the drop watch first: a stop the member chose is no lost tunnel.
  const notifications = createNotifications(trayPort, (line) => log(line))
  const drops = createDropWatch({
    status: state.status,
    reason: () => (state.error.value ? errorTitle(state.error.value) : null),
    // A forced reconnect passes through "disconnected": only its failure is a lost tunnel.
    recovering: renewal.recovering,
    notify: (cause) => void notifications.notify(cause),
    log: (line) => log(line),
  })
  function disconnect(reason: string | null = 'user-disconnect', opts: { nativeClosed?: boolean } = {}): Promise<void> {
    drops.noteStop(reason)
    return down.disconnect(reason, opts)
  }
  const health = createHealth({
    state,
    servers: list.servers,
    refreshStaleness: list.refreshStaleness,
    loadServers: list.loadServers,
    switchNode: choice.switchNode,
    switching: choice.switching,
    hotSwapping: renewal.hotSwapping,
    recovering: renewal.recovering,
    currentProfile: () => routing.currentProfile().profile,
    rebuildProfileWithFallback: routing.rebuildProfileWithFallback,
    forceReconnect: (epoch) => renewal.forceReconnect(epoch),
    takeResumeReloadForced: entitlement.takeResumeReloadForced,
    label: getServerUiLabel,
    mono: () => vpnDeps().mono(),
  })
  installSeams({
    armTicketExpiry: renewal.armTicketExpiry,
    reticket: reticket.signal,
    startHealthChecks: health.startHealthChecks,
    stopHealthChecks: health.stopHealthChecks,
    clearAutoSwitchMark: health.clearAutoSwitchMark,
  })
  stopHealth?.()
  stopHealth = health.attach()
  installEntitlementHooks({
    reticketOnEntitlementChange: (reason) => void entitlement.reticketOnEntitlementChange(reason),
    refreshServersAfterEntitlementChange: (reason) => void entitlement.refreshServersAfterEntitlementChange(reason),
  })
  // Web-view timers may stand still while the machine sleeps: after the window shows again, or
  // when the native side starts a network reset, the expiry timer is set again from the local
  // expiry and the machine is ticked.
  const rearmAfterSleep = (): void => {
    renewal.rearm()
    reticket.tick()
  }
  stopResumeRearm?.()
  stopResumeRearm = vpnDeps().onResume((trigger) => {
    if (trigger === 'visible') rearmAfterSleep()
  })
  const events = createNativeEvents({
    state,
    disconnect,
    networkReset: (phase, payload) => {
      if (phase === 'started') rearmAfterSleep()
      health.onNetworkReset(payload)
    },
  })
  const ip = createPublicIp({ status: state.status, resumeEpoch: health.resumeEpoch })

  const connectedServer = computed(() => list.servers.value.find((s) => s.id === state.connectedServerId.value) ?? null)
  // The tray's state line names the node while connected; the native side only ever gets text.
  const trayNode = computed(() =>
    state.status.value === 'connected' && connectedServer.value ? getServerUiLabel(connectedServer.value) : '',
  )
  // Immediate: a reloaded page clears a name the previous one left.
  watch(
    trayNode,
    (node) => {
      vpnDeps().native.SetTrayStatus(node).catch(() => {})
    },
    { immediate: true },
  )

  const tray = createTrayConnect({
    status: state.status,
    preparing: state.preparing,
    error: state.error,
    list,
    choice,
    connect: flow.connect,
    node: trayNode,
    notifications,
    authHintAcknowledged: () => uacHintAcknowledged(),
    port: trayPort,
    now: () => vpnDeps().now(),
    sleep: (ms) => vpnDeps().sleep(ms),
    log: (line) => log(line),
  })

  // Sign-out: the list, the manual pick, the pending notice, the back-off windows and the error
  // of an earlier connect go (the next member must not meet it).
  function clearServerListForSignOut(): void {
    list.clearForSignOut()
    state.clearError()
    notice.forget()
    choice.manualPickId.value = null
    tickets.resetTicketBackoff()
  }

  function acknowledgeUacHint(): void {
    vpnDeps().storage?.setItem(UAC_ACK_KEY, '1')
  }
  function uacHintAcknowledged(): boolean {
    return vpnDeps().storage?.getItem(UAC_ACK_KEY) === '1'
  }

  // The report's connection-mode header: the modes, the lists this connection's smart build used
  // and the correlation id.
  function connModeHeader(): string {
    return connModeHeaderLine({
      preferred: routing.routingModePreferred.value,
      effective: routing.routingModeEffective.value,
      lists: state.smartListsUsed(),
      correlationId: state.correlationId(),
    })
  }

  return {
    connModeHeader,
    exitRecord: state.exitRecord,
    setExitRecord: state.setExitRecord,
    // connection
    status: state.status,
    connectedAt: state.connectedAt,
    error: state.error,
    statistics: state.statistics,
    preparing: state.preparing,
    isConnected: state.isConnected,
    isLoading: state.isLoading,
    isLibraryInitialized: state.isLibraryInitialized,
    hasPermission: state.hasPermission,
    internetReachable: state.internetReachable,
    softValidationState: state.softValidationState,
    memberLineUnavailable: state.memberLineUnavailable,
    memberReticketing: state.memberReticketing,
    autoSwitched: state.autoSwitched,
    resumeEpoch: health.resumeEpoch,
    recoveryCounters: health.recoveryCounters,
    degeneratePoolState: health.degeneratePoolState,
    resumeRecalibrate: health.resumeRecalibrate,
    routingModePreferred: routing.routingModePreferred,
    routingModeEffective: routing.routingModeEffective,
    routingModeSwitchTarget: routing.routingModeSwitchTarget,
    appLog: state.appLog,
    lastStatisticsAt: state.lastStatisticsAt,
    presentationSnapshot: state.presentationSnapshot,
    lastConnectTrace: state.lastConnectTrace,
    connectedServerId: state.connectedServerId,
    connectedServer,
    publicIp: ip.publicIp,
    publicIpLoading: ip.publicIpLoading,
    // list
    servers: list.servers,
    selectedServerId: list.selectedServerId,
    manualPickId: choice.manualPickId,
    userPickedServer: choice.userPickedServer,
    smartPickDeferredId: choice.smartPickDeferredId,
    selectedServer: list.selectedServer,
    scope: list.scope,
    fetchedAt: list.fetchedAt,
    serverListIsStale: list.serverListIsStale,
    serverListHardExpired: list.serverListHardExpired,
    memberNodesUnavailable: list.memberNodesUnavailable,
    smartPicking: choice.smartPicking,
    switching: choice.switching,
    // operations
    loadServers: list.loadServers,
    measureLatencies: list.measureLatencies,
    smartSelectServer: choice.smartSelectServer,
    selectServer: choice.selectServer,
    clearManualPick: choice.clearManualPick,
    clearServerListForSignOut,
    switchNode: choice.switchNode,
    refreshStaleness: list.refreshStaleness,
    fetchConnectTicket: tickets.fetchConnectTicket,
    connect: flow.connect,
    offerTicketForReuse: flow.offerTicketForReuse,
    disconnect,
    switchRoutingMode: routing.switchRoutingMode,
    clearError: state.clearError,
    emitLog: state.emitLog,
    flushMemberDisconnectNotify: notice.flush,
    rebuildProfileWithFallback: routing.rebuildProfileWithFallback,
    attachEvents: events.attachEvents,
    attachTray: tray.attach,
    connectFromTray: tray.connectFrom,
    runConnectAtLogin: tray.runAtLogin,
    authHintPending: tray.authHintPending,
    errorPageRequests: tray.errorPageRequests,
    detachEvents: events.detachEvents,
    overridePendingWindow: tickets.overridePendingWindow,
    backoffRemainMs: tickets.backoffRemainMs,
    acknowledgeUacHint,
    uacHintAcknowledged,
    resetTicketBackoff: tickets.resetTicketBackoff,
    currentProfile: routing.currentProfile,
    forceReconnect: renewal.forceReconnect,
    reticketOnEntitlementChange: entitlement.reticketOnEntitlementChange,
    refreshServersAfterEntitlementChange: entitlement.refreshServersAfterEntitlementChange,
    hotSwapping: renewal.hotSwapping,
    recovering: renewal.recovering,
    // For the health checks and recovery: the explicit-stop epoch, the profile and its rebuild
    // function, the ticket offered to the next recovery connect, the busy flags, the local reset.
    connectionControl: {
      stopEpoch: state.stopEpoch,
      adoptProfile: routing.profileApplied,
      offerTicketForReuse: flow.offerTicketForReuse,
      busy: renewal.busy,
      flags: {
        renewing: renewal.renewing,
        entitlementReticketing: renewal.entitlementReticketing,
        applying: renewal.applying,
        hotSwapping: renewal.hotSwapping,
        recovering: renewal.recovering,
      },
      resetLocal: state.resetLocal,
      takeResumeReloadForced: entitlement.takeResumeReloadForced,
    },
  }
})
