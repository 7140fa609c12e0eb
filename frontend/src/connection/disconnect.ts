// Disconnect: the explicit stop, "disconnecting" while the native close runs (however long it
// takes), then "disconnected" with the disconnect notice — or, when the close fails, back to
// "connected" with the error.
import { vpnDeps } from './deps'
import { errorText } from './errors'
import type { DisconnectNotice } from './notice'
import { seams } from './seams'
import type { ConnectionState, VpnStatus } from './state'

export interface DisconnectNeeds {
  state: ConnectionState
  notice: Pick<DisconnectNotice, 'markDisconnectDuringTicket' | 'openEpoch' | 'withdrawEpoch' | 'sendIfOpen'>
  /** Connects under way. */
  connectsInFlight: () => number
  /** A list clear deferred while connected takes place after these disconnects. */
  afterDisconnect: (reason: string | null) => void
}

// The reasons whose disconnect the service is told about.
const NOTICE_REASONS = ['user-disconnect', 'quota-exhausted', 'quota-exhausted-v150']
// The reasons that write the "[Disconnect]" line with the session's length.
const SESSION_LINE_REASONS = ['user-disconnect', 'server-forced-disconnect', 'quota-exhausted', 'quota-exhausted-v150', 'entitlement-denied']

export function createDisconnect({ state, notice, connectsInFlight, afterDisconnect }: DisconnectNeeds) {
  const { status, error } = state
  const log = state.emitLog
  // Counts disconnects that reached "disconnecting": a late close answer rolls back only its own.
  let disconnectSeq = 0

  // `reason` null: a disconnect owned by the recovery (no explicit stop). `nativeClosed`: the
  // tunnel is already closed (the tray's "断开连接"); the flow runs the rest.
  async function disconnect(reason: string | null = 'user-disconnect', opts: { nativeClosed?: boolean } = {}): Promise<void> {
    if (reason !== null) {
      state.explicitStop(reason)
      if (reason !== 'node-switch') seams.reticket('user-stop')
    }
    if (reason !== 'node-switch') {
      seams.clearAutoSwitchMark()
      state.autoSwitched.value = false
    }
    if (status.value !== 'connected') {
      if (reason === 'user-disconnect' && connectsInFlight() > 0) notice.markDisconnectDuringTicket()
      log(`斷線請求忽略: 目前狀態為 ${status.value}`, 'warn')
      return
    }
    const sendsNotice = NOTICE_REASONS.includes(reason ?? '')
    notice.openEpoch(sendsNotice)
    log(`正在斷開 VPN 連線...（原因=${reason ?? 'recovery-owned'}）`)
    const since = state.connectedAt.value
    const kept = state.link()
    const seq = ++disconnectSeq
    status.value = 'disconnecting'
    error.value = null
    state.setLink({ server: null, node: null, identity: kept.identity, exit: null })
    state.writeSnapshot()

    const failure = await closeNative(opts.nativeClosed === true)
    // The engine may have dropped meanwhile (the store is already "disconnected", perhaps
    // connecting again): the tunnel of this disconnect is gone, nothing is rolled back or reset.
    const ours = seq === disconnectSeq && status.value === 'disconnecting'
    if (failure !== null && ours) {
      status.value = 'connected'
      state.setLink(kept)
      seams.reticket('rollback', { reason })
      notice.withdrawEpoch()
      const text = errorText(failure)
      error.value = text
      log(`斷線失敗: ${text}`, 'error')
      state.emitVpnError(text)
      state.writeSnapshot()
      throw failure
    }
    if (!ours) log(`[closeVpn] the connection had already ended status=${status.value} close=${failure === null ? 'ok' : `failed err=${errorText(failure)}`}`, 'warn')
    if (sendsNotice) notice.sendIfOpen(reason as string)
    if (ours) {
      state.resetLocal()
      log('VPN 已斷線')
    }
    if (SESSION_LINE_REASONS.includes(reason ?? '')) {
      log(`[Disconnect] 斷線 reason=${reason} sessionMs=${since ? vpnDeps().now() - since : 0}`)
    }
    if ((status.value as VpnStatus) === 'disconnected') afterDisconnect(reason)
  }

  // The native close is bounded on its own side; the flow waits for its answer and says so when
  // it is slow rather than pretending the tunnel is gone. Answers the failure, or null.
  async function closeNative(alreadyClosed: boolean): Promise<unknown> {
    const started = vpnDeps().now()
    const slow = setTimeout(() => log('切換較慢，正在重新連線', 'warn'), 3000)
    const late = setTimeout(() => log('[closeVpn] still running after 8s, waiting for the native close to return', 'warn'), 8000)
    let failure: unknown = null
    try {
      if (!alreadyClosed) await vpnDeps().native.CloseVpn()
    } catch (e) {
      failure = e
    } finally {
      clearTimeout(slow)
      clearTimeout(late)
    }
    if (vpnDeps().now() - started > 3000 && failure === null) log('[closeVpn] slow path (>3s) — native close eventually returned')
    return failure
  }

  return { disconnect }
}
export type Disconnect = ReturnType<typeof createDisconnect>
