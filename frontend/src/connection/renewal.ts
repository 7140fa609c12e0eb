// Ticket renewal while connected: the expiry timer of the ticket in use, the hot swap of a
// renewed ticket into the running profile, and the forced close-and-open when a swap cannot be
// made. The busy flags of these flows live here too; the re-ticketing wiring, the entitlement
// hooks and (later) the health checks reach them through `control`.
import { computed, ref, type Ref } from 'vue'
import type { ServerEntry } from '../servers/list'
import type { ServerList } from '../servers/loading'
import type { Profile, ProfileRebuild } from './buildProfile'
import { vpnDeps } from './deps'
import { errorText } from './errors'
import { reduceCode, renewalFailure, renewalLeadMs, judgeRenewal, RETRY_MS, SAME_TICKET_GRACE_MS, ticketExpiry, timerStep, type TicketExpiry } from './expiry'
import { ticketFingerprint } from './fingerprint'
import { boundedApply, type Routing } from './routing'
import { RecoveryExplicitStopError, type ConnectionState, type ConnectOrigin } from './state'
import { diffTicketInputs, substituteTicketValues, wrapRebuild, type TicketValues } from './ticketDiff'
import type { TicketDiagnostics, TicketFetch, TicketInputs } from './tickets'

export interface RenewalState {
  node: number
  server: ServerEntry
  /** The connection's first ticket and the rebuild function the connect left. */
  base: { values: TicketValues; rebuild: ProfileRebuild | null }
  /** The values the running profile now carries. */
  applied: TicketValues
  expiresAtLocal: number
  boExpiresAt: number | null
  refreshBefore: unknown
  boSaidSame: boolean
}

export type SwapResult = 'applied' | 'refused' | 'stopped' | 'reconnected' | 'reconnect-failed'
export type ReconnectResult = 'recovered' | 'failed' | 'aborted-explicit-stop'

export interface RenewalNeeds {
  state: ConnectionState
  list: Pick<ServerList, 'servers' | 'selectedServerId' | 'selectedServer'>
  tickets: Pick<TicketFetch, 'fetchConnectTicket'>
  routing: Pick<Routing, 'currentProfile' | 'rebuildProfileWithFallback' | 'profileApplied' | 'routingModeSwitchTarget'>
  connect: (epoch: number, origin: ConnectOrigin) => Promise<void>
  connectsInFlight: () => number
  switching: Ref<boolean>
  disconnect: (reason: string | null) => Promise<void>
  offerTicketForReuse: (t: TicketInputs | null) => void
  /** A new ticket is in place (the re-ticketing machine hears of it). */
  renewed: () => void
}

export const ticketValues = (t: TicketInputs): TicketValues => ({ ip: t.server.ip, port: t.server.port, config: t.server.config, token: t.token, expired: t.expired })
export const fingerprintOf = (t: TicketInputs): string => ticketFingerprint(ticketValues(t))

export function createRenewal(n: RenewalNeeds) {
  const { state, list, routing } = n
  const log = state.emitLog
  const now = (): number => vpnDeps().now()

  // Busy flags of the flows here; each flow re-checks the connection after every await.
  const renewing = ref(false)
  const entitlementReticketing = ref(false)
  const applying = ref(false)
  const hotSwapping = ref(false)
  const recovering = ref(false)

  let renewal: RenewalState | null = null
  // The ticket in use: its fingerprint, node and stated expiry.
  let inUse: { fingerprint: string; node: number; boExpiresAt: number | null } | null = null
  let timer: ReturnType<typeof setTimeout> | null = null

  /** A connect, node switch, recovery or routing-mode switch is under way. */
  const connectionBusy = (): boolean =>
    state.preparing.value || n.connectsInFlight() > 0 || n.switching.value || recovering.value || routing.routingModeSwitchTarget.value !== null
  const busy = computed(
    () =>
      renewing.value ||
      entitlementReticketing.value ||
      applying.value ||
      hotSwapping.value ||
      recovering.value ||
      state.preparing.value ||
      n.switching.value ||
      routing.routingModeSwitchTarget.value !== null,
  )

  function expiryLine(node: number, expiresAtLocal: number, st: string): void {
    log(`[ticket-expiry] node=${node} expiresInS=${Math.round((expiresAtLocal - now()) / 1000)} state=${st}`)
  }
  const failLine = (node: number, code: string, step: string): void => log(`[ticket-renew-fail] node=${node} code=${code} step=${step}`)

  function clearTimer(): void {
    if (timer) clearTimeout(timer)
    timer = null
  }

  // One timer towards `dueAt`; waits above the timer limit are chained.
  function armAt(rs: RenewalState, dueAt: number): void {
    clearTimer()
    const step = (): void => {
      timer = setTimeout(() => {
        timer = null
        if (renewal !== rs) return
        if (now() < dueAt) return step()
        void fire(rs)
      }, timerStep(dueAt, now()))
    }
    step()
  }
  const retry = (rs: RenewalState): void => armAt(rs, now() + RETRY_MS)
  const armForExpiry = (rs: RenewalState): void => armAt(rs, rs.expiresAtLocal - renewalLeadMs(rs.refreshBefore))

  function drop(why = 'cleared'): void {
    if (renewal && why) expiryLine(renewal.node, renewal.expiresAtLocal, why)
    renewal = null
    clearTimer()
  }

  function record(t: TicketInputs): void {
    inUse = { fingerprint: fingerprintOf(t), node: t.server.id, boExpiresAt: ticketExpiry(t)?.boExpiresAt ?? null }
  }

  // After a connect with a ticket: the fingerprint is recorded and the timer armed. Answers the
  // stop function the local reset calls.
  function armTicketExpiry(t: TicketInputs): () => void {
    record(t)
    drop('')
    const exp = ticketExpiry(t)
    if (!exp) {
      failLine(t.server.id, 'NO_EXPIRY', 'arm')
      return () => {}
    }
    const rs: RenewalState = {
      node: t.server.id,
      server: t.server,
      base: { values: ticketValues(t), rebuild: routing.currentProfile().rebuild },
      applied: ticketValues(t),
      expiresAtLocal: exp.expiresAtLocal,
      boExpiresAt: exp.boExpiresAt,
      refreshBefore: t.refreshBeforeExpirySeconds,
      boSaidSame: false,
    }
    renewal = rs
    expiryLine(rs.node, rs.expiresAtLocal, 'armed')
    armForExpiry(rs)
    return () => {
      if (renewal === rs) drop()
    }
  }

  // Still the same connection: connected to the node, renewal state unchanged, no explicit stop.
  const sameConnection = (rs: RenewalState, epoch: number): boolean =>
    renewal === rs && state.status.value === 'connected' && state.link().node === rs.node && state.stopEpoch() === epoch

  async function fire(rs: RenewalState): Promise<void> {
    if (renewing.value || entitlementReticketing.value || applying.value) return retry(rs)
    if (renewal !== rs) return
    if (state.status.value === 'disconnecting') return retry(rs)
    if (state.status.value !== 'connected' || state.link().node !== rs.node) return drop()
    const grace = rs.boSaidSame ? SAME_TICKET_GRACE_MS : 0
    if (now() >= rs.expiresAtLocal + grace) {
      if (connectionBusy()) {
        expiryLine(rs.node, rs.expiresAtLocal, 'deferred-busy')
        return retry(rs)
      }
      drop('expired-unrenewed')
      renewing.value = true
      let r: ReconnectResult
      try {
        r = await forceReconnect(state.stopEpoch())
      } finally {
        renewing.value = false
      }
      if (r === 'recovered') {
        expiryLine(rs.node, renewal?.expiresAtLocal ?? rs.expiresAtLocal, 'reconnected')
        n.renewed()
      } else failLine(rs.node, reduceCode(r), 'reconnect')
      return
    }
    if (connectionBusy()) {
      expiryLine(rs.node, rs.expiresAtLocal, 'deferred-busy')
      return retry(rs)
    }
    expiryLine(rs.node, rs.expiresAtLocal, 'due')
    const epoch = state.stopEpoch()
    renewing.value = true
    try {
      await renewNow(rs, epoch)
    } finally {
      renewing.value = false
    }
  }

  async function renewNow(rs: RenewalState, epoch: number): Promise<void> {
    const diag: TicketDiagnostics = {}
    let next: TicketInputs
    try {
      next = await n.tickets.fetchConnectTicket(rs.server, 'recovery', false, rs.node, diag)
    } catch (e) {
      if (!sameConnection(rs, epoch)) return drop()
      const code = e instanceof Error ? e.message : String(e)
      const f = renewalFailure(code, diag, rs.expiresAtLocal, now())
      failLine(rs.node, reduceCode(code), f.step)
      return armAt(rs, f.dueAt)
    }
    if (!sameConnection(rs, epoch)) return drop()
    const nextExp = ticketExpiry(next)
    const verdict = judgeRenewal({ expiresAtLocal: rs.expiresAtLocal, boExpiresAt: rs.boExpiresAt }, nextExp)
    if (verdict === 'no-expiry') {
      failLine(rs.node, 'NO_EXPIRY', 'fetch')
      return retry(rs)
    }
    if (verdict === 'same') {
      rs.boSaidSame = true
      failLine(rs.node, 'SAME_TICKET', 'same-ticket')
      return retry(rs)
    }
    if (connectionBusy()) {
      expiryLine(rs.node, rs.expiresAtLocal, 'deferred-busy')
      return retry(rs)
    }
    const r = await hotSwapTicket(rs, next, nextExp as TicketExpiry, epoch)
    if (r === 'refused' && renewal === rs) armAt(rs, rs.expiresAtLocal + 1000)
    else if (r === 'applied' || r === 'reconnected') n.renewed()
  }

  // Replaces the changed credential values inside the running profile and hands it to the
  // running tunnel; reconnects only when the tunnel cannot take it.
  async function hotSwapTicket(rs: RenewalState, next: TicketInputs, nextExp: TicketExpiry, startEpoch: number): Promise<SwapResult> {
    const refuse = (reason: string): SwapResult => {
      failLine(rs.node, reason, 'apply')
      return 'refused'
    }
    const nv = ticketValues(next)
    const d = diffTicketInputs(rs.applied, nv)
    if (!d.ok) return refuse(d.reason)
    const { profile } = routing.currentProfile()
    if (!profile) return refuse('no-profile')
    const swapped = substituteTicketValues(profile, d.pairs)
    if (!swapped.ok) return refuse(swapped.reason)
    const bd = diffTicketInputs(rs.base.values, nv)
    if (!bd.ok) return refuse(`base-${bd.reason}`)
    // Later rebuilds (a routing-mode switch) start from the connection's own rebuild function.
    const wrapped = rs.base.rebuild ? wrapRebuild(rs.base.rebuild, bd.pairs) : null

    hotSwapping.value = true
    let result: 'applied' | 'skipped' | 'failed' | 'timeout'
    try {
      result = await boundedApply(routing.rebuildProfileWithFallback(swapped.profile as Profile, 'ticket-renew'))
    } finally {
      hotSwapping.value = false
    }
    if (state.stopEpoch() !== startEpoch || (result === 'applied' && state.status.value !== 'connected')) {
      if (state.status.value !== 'connected') await vpnDeps().native.CloseVpn().catch(() => {})
      if (renewal === rs) drop()
      return 'stopped'
    }
    if (result === 'applied') {
      if (wrapped) routing.profileApplied(swapped.profile as Profile, wrapped)
      record(next)
      const fresh: RenewalState = {
        ...rs,
        server: next.server,
        applied: nv,
        expiresAtLocal: nextExp.expiresAtLocal,
        boExpiresAt: nextExp.boExpiresAt,
        refreshBefore: next.refreshBeforeExpirySeconds,
        boSaidSame: false,
      }
      clearTimer()
      renewal = fresh
      expiryLine(fresh.node, fresh.expiresAtLocal, 'renewed')
      armForExpiry(fresh)
      return 'applied'
    }
    if (renewal === rs) drop()
    if (state.status.value !== 'connected') return 'stopped'
    const r = await forceReconnect(startEpoch)
    if (r === 'recovered') {
      log(`[vpn554-renew-reconnect] node=${rs.node} cause=${result} result=recovered`)
      return 'reconnected'
    }
    log(`[vpn554-renew-reconnect-fail] node=${rs.node} cause=${result} code=${reduceCode(r)}`)
    return 'reconnect-failed'
  }

  // Closes the tunnel (gently, else locally) and opens it again on the server in use, or on
  // `serverId` when given.
  async function forceReconnect(startEpoch: number, serverId?: number): Promise<ReconnectResult> {
    const target = serverId ?? state.connectedServerId.value ?? list.selectedServerId.value
    const node = state.link().node ?? target ?? '-'
    const checkpoint = (name: string): void => {
      if (state.stopEpoch() !== startEpoch) throw new RecoveryExplicitStopError(name)
    }
    recovering.value = true
    try {
      try {
        await n.disconnect(null)
      } catch (e) {
        log(`[resume-recover] 溫和斷線失敗（helper 可能已死），改強制本地清理: ${errorText(e)}`)
      }
      checkpoint('force-after-disconnect')
      if (state.status.value !== 'disconnected') {
        await vpnDeps()
          .native.CloseVpn()
          .catch((e) => log(`[resume-recover] CloseVpn failed: ${errorText(e)}`, 'debug'))
        checkpoint('force-after-native-close')
        state.resetLocal()
        log(`[resume-recover] 強制本地清理（helper 已死，node=${node}）`)
      }
      if (target !== null && list.servers.value.some((s) => s.id === target)) list.selectedServerId.value = target
      checkpoint('force-before-connect')
      await n.connect(startEpoch, 'recovery')
      checkpoint('force-after-connect')
      if (state.status.value !== 'connected') return 'failed'
      if (!renewing.value) n.renewed()
      return 'recovered'
    } catch (e) {
      if (e instanceof RecoveryExplicitStopError) return 'aborted-explicit-stop'
      log(`[resume-recover] close→open 重連失敗: ${errorText(e)}`)
      return 'failed'
    } finally {
      recovering.value = false
    }
  }

  // Timers of the web view may stop while the machine sleeps: after a resume the timer is set
  // again from the local expiry (a moment already past fires at once).
  function rearm(): void {
    const rs = renewal
    if (!rs || renewing.value) return
    armForExpiry(rs)
  }

  return {
    armTicketExpiry,
    hotSwapTicket,
    forceReconnect,
    rearm,
    renewal: (): RenewalState | null => renewal,
    dropRenewal: (): void => drop(),
    inUse: () => inUse,
    recordTicket: record,
    connectionBusy,
    busy,
    renewing,
    entitlementReticketing,
    applying,
    hotSwapping,
    recovering,
  }
}
export type Renewal = ReturnType<typeof createRenewal>
