// When the member's entitlement changes (a purchase, a redeemed code, the subscription becoming
// active): a connected tunnel gets a new ticket at once, and the server list is loaded again.
import type { ServerList } from '../servers/loading'
import type { EntitlementChangeReason } from '../account/entitlementHooks'
import { vpnDeps } from './deps'
import { reduceCode, ticketExpiry } from './expiry'
import { fingerprintOf, type Renewal } from './renewal'
import type { ConnectionState } from './state'
import type { TicketFetch, TicketInputs } from './tickets'

export interface EntitlementChangeNeeds {
  state: ConnectionState
  renewal: Renewal
  list: Pick<ServerList, 'loadServers' | 'loadInFlight'>
  tickets: Pick<TicketFetch, 'fetchConnectTicket'>
}

const SAME_REASON_GAP_MS = 60000
const GAINED_GAP_MS = 120000

export function createEntitlementChange({ state, renewal, list, tickets }: EntitlementChangeNeeds) {
  const log = state.emitLog
  const now = (): number => vpnDeps().now()
  const lastByReason = new Map<string, number>()
  let lastAny: number | null = null
  // Read (and taken) by the resume handling of the health checks.
  let resumeReloadForced = false

  function skipReason(reason: EntitlementChangeReason, t: number): string | null {
    if (state.status.value !== 'connected') return 'not-connected'
    const rs = renewal.renewal()
    if (!rs || rs.node !== state.link().node) return 'no-renewal'
    if (renewal.entitlementReticketing.value) return 'running'
    const same = lastByReason.get(reason)
    if (same !== undefined && t - same < SAME_REASON_GAP_MS) return 'recent'
    if (reason === 'entitlement_gained' && lastAny !== null && t - lastAny < GAINED_GAP_MS) return 'recent'
    if (renewal.busy.value) return 'busy'
    return null
  }

  async function reticketOnEntitlementChange(reason: EntitlementChangeReason): Promise<void> {
    const started = now()
    const skip = skipReason(reason, started)
    if (skip) {
      log(`[VPN620] reticket why=${reason} outcome=skip reason=${skip}`)
      return
    }
    lastByReason.set(reason, started)
    lastAny = started
    const rs = renewal.renewal()!
    const epoch = state.stopEpoch()
    const line = (outcome: string, detail: string): void =>
      log(`[VPN620] reticket why=${reason} outcome=${outcome} node=${rs.node} ms=${now() - started}${detail}`)
    renewal.entitlementReticketing.value = true
    try {
      let t: TicketInputs
      try {
        t = await tickets.fetchConnectTicket(rs.server, 'recovery', false, rs.node, {})
      } catch (e) {
        return line('fail', ` code=${reduceCode(e instanceof Error ? e.message : String(e))}`)
      }
      if (state.stopEpoch() !== epoch || state.status.value !== 'connected') return line('fail', ' code=STOPPED')
      if (renewal.renewal() !== rs || state.link().node !== rs.node) return line('fail', ' code=BUSY')
      const exp = ticketExpiry(t)
      const use = renewal.inUse()
      if (use && fingerprintOf(t) === use.fingerprint) return line('same', '')
      if (!exp) return line('fail', ' code=NO_EXPIRY')
      const r = await renewal.hotSwapTicket(rs, t, exp, epoch)
      if (r === 'applied' || r === 'reconnected') return line('renewed', ` swap=${r}`)
      if (r !== 'refused') return line('fail', ` code=SWAP_${r.toUpperCase().replace(/-/g, '_')}`)
      renewal.dropRenewal()
      const rr = await renewal.forceReconnect(epoch)
      if (rr === 'recovered') return line('renewed', ' swap=reconnect')
      line('fail', ` code=RECONNECT_${rr.toUpperCase().replace(/-/g, '_')}`)
    } finally {
      renewal.entitlementReticketing.value = false
    }
  }

  async function refreshServersAfterEntitlementChange(reason: EntitlementChangeReason): Promise<void> {
    resumeReloadForced = true
    const inFlight = list.loadInFlight()
    try {
      if (inFlight) await inFlight.catch(() => {})
      await list.loadServers()
      log(`[node-refresh-forced] reason=${reason} outcome=ok waited=${inFlight ? 1 : 0}`)
    } catch {
      log(`[node-refresh-forced-fail] reason=${reason} pending=1`)
    }
  }

  return {
    reticketOnEntitlementChange,
    refreshServersAfterEntitlementChange,
    /** Answers whether the next resume must reload the list, and clears the mark. */
    takeResumeReloadForced(): boolean {
      const v = resumeReloadForced
      resumeReloadForced = false
      return v
    },
  }
}
