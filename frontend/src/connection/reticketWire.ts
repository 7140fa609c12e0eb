// The re-ticketing machine inside the connection store: the core's lines and the connection's
// changes go in, and its actions come out as the store's own fetch (with the result table and
// toasts), the apply of a fetched ticket, the line-unavailable mark and the give-up. One timer
// runs for the machine's next due time.
import { computed, ref, watch } from 'vue'
import { useToastStore } from '../stores/toast'
import type { ServerList } from '../servers/loading'
import { vpnDeps } from './deps'
import { reduceCode, ticketExpiry, timerStep } from './expiry'
import type { Renewal } from './renewal'
import { fingerprintOf } from './renewal'
import { createReticketMachine, type FetchResultKind, type MachineAction, type MachineEvent } from './reticketMachine'
import { fetchToast, readFetchFailure } from './reticketResult'
import type { Routing } from './routing'
import { onCoreLogLine, type ReticketDetail, type ReticketSignal } from './seams'
import type { ConnectionState } from './state'
import type { TicketDiagnostics, TicketFetch, TicketInputs } from './tickets'

export interface ReticketWireNeeds {
  state: ConnectionState
  renewal: Renewal
  list: Pick<ServerList, 'servers' | 'selectedServerId'>
  tickets: Pick<TicketFetch, 'fetchConnectTicket'>
  routing: Pick<Routing, 'currentProfile'>
  disconnect: (reason: string | null) => Promise<void>
  offerTicketForReuse: (t: TicketInputs | null) => void
}

/** A re-ticketing fetch that has not answered after this long counts as a time-out. */
export const RETICKET_WALL_MS = 30000
const TOAST_MS = 6000
const NOT_CONNECTED_TICK_MS = 1000
export const LINE_DENIED_ERROR = 'MEMBER_LINE_DENIED (node denied entitlement after auto reconnects; tunnel closed by app)'
export const NO_ENTITLEMENT_ERROR = 'MEMBER_TICKET:NO_ENTITLEMENT'

// Only the newest store hears the core's lines (a test builds many).
let detachPrevious: (() => void) | null = null

export function createReticketWire(n: ReticketWireNeeds) {
  const { state, renewal } = n
  const log = state.emitLog
  const now = (): number => vpnDeps().now()
  const machine = createReticketMachine('desktop', true, 'unknown', () => vpnDeps().random(), now, ['a'])
  const fetched = new Map<number, TicketInputs>()
  const awaitingFirstFetch = ref(false)
  // Toasts already shown on this connection.
  let toasted = new Set<string>()
  // The fingerprint of the ticket the machine last heard of.
  let lastTold: string | null = null
  let timer: ReturnType<typeof setTimeout> | null = null

  // The number of legs of the selection group in the running profile (1 without a group).
  function legsNow(): number {
    const outbounds = (routing().profile?.outbounds ?? []) as Array<Record<string, unknown>>
    const group = outbounds.find((o) => o.tag === 'proxy' && Array.isArray(o.outbounds))
    return group ? (group.outbounds as unknown[]).length : 1
  }
  const routing = () => n.routing.currentProfile()

  function handle(e: MachineEvent): void {
    run(machine.handle(e, now()))
  }

  function run(actions: MachineAction[]): void {
    for (const a of actions) {
      switch (a.type) {
        case 'marker':
          log(a.line)
          if (a.line.startsWith('[vpn579-rt-trigger]')) awaitingFirstFetch.value = true
          break
        case 'cancel':
          awaitingFirstFetch.value = false
          break
        case 'fetch':
          void runFetch(a.id)
          break
        case 'apply-ticket':
          void applyTicket(a.result, a.id)
          break
        case 'light-red':
          state.memberLineUnavailable.value = true
          break
        case 'clear-red':
          state.memberLineUnavailable.value = false
          break
        case 'giveup':
          awaitingFirstFetch.value = false
          void giveUp(a.page)
          break
        case 'schedule-fetch':
          break
      }
    }
    schedule()
  }

  // One timer for the machine's next due time; at most 1 s ahead while a slot waits for the
  // store (deferred, or the store not connected).
  // Lines arrive in bursts: the timer is set again only when the due time changed.
  let timerDue: number | null = null
  function schedule(): void {
    let due = machine.nextDueAt()
    const pending = machine.pendingSlot()
    if (pending && (pending.kind === 'deferred' || state.status.value !== 'connected')) due = Math.min(due ?? Infinity, now() + NOT_CONNECTED_TICK_MS)
    if (timer && due === timerDue) return
    if (timer) clearTimeout(timer)
    timer = null
    timerDue = due
    if (due === null) return
    timer = setTimeout(
      () => {
        timer = null
        run(machine.tick(now()))
      },
      timerStep(due, now()),
    )
  }

  // ---- the store's fetch ----

  function withWall<T>(p: Promise<T>): Promise<T> {
    let t: ReturnType<typeof setTimeout> | undefined
    return Promise.race([
      p,
      new Promise<never>((_, reject) => {
        t = setTimeout(() => reject(new Error('RETICKET_WALL_TIMEOUT')), RETICKET_WALL_MS)
      }),
    ]).finally(() => clearTimeout(t))
  }

  function toastOnce(text: string): void {
    if (toasted.has(text)) return
    toasted.add(text)
    useToastStore().show(text, TOAST_MS)
  }

  async function runFetch(id: number): Promise<void> {
    const started = now()
    const node = state.link().node
    const sel = n.list.selectedServerId.value
    const session = vpnDeps().member.token()
    const server = renewal.renewal()?.server ?? n.list.servers.value.find((s) => s.id === state.connectedServerId.value) ?? null
    if (!session || state.status.value !== 'connected' || node === null || !server) {
      log(`[vpn579-rt-wire-fetch] id=${id} result=network kind=no-session`)
      return handle({ type: 'fetch-result', id, result: 'network' })
    }
    const diag: TicketDiagnostics = {}
    let ticket: TicketInputs | null = null
    let message = ''
    try {
      ticket = await withWall(n.tickets.fetchConnectTicket(server, 'recovery', false, node, diag))
    } catch (e) {
      message = e instanceof Error ? e.message : String(e)
      // The node is no longer offered: a ticket for any node.
      if (message === 'NO_MEMBER_NODE' && !diag.emptyList) {
        const again: TicketDiagnostics = {}
        try {
          ticket = await withWall(n.tickets.fetchConnectTicket(server, 'recovery', false, null, again))
        } catch (e2) {
          message = e2 instanceof Error ? e2.message : String(e2)
          Object.assign(diag, again)
        }
      }
    }
    const ms = now() - started
    const changed =
      n.list.selectedServerId.value !== sel || state.link().node !== node || vpnDeps().member.token() !== session || state.status.value !== 'connected'
    if (changed) {
      log(`[vpn579-rt-wire-fetch-drop] id=${id} ms=${ms}`)
      const p = machine.pendingSlot()
      if (p && p.kind === 'fetch' && p.id === id) handle({ type: 'renewed', node: state.link().node, legs: legsNow() })
      return
    }
    if (ticket) {
      const result = judgeFetched(ticket, node)
      if (result !== 'same') fetched.set(id, ticket)
      log(`[vpn579-rt-wire-fetch] id=${id} result=${result} node=${ticket.server.id} ms=${ms}`)
      awaitingFirstFetch.value = false
      return handle({ type: 'fetch-result', id, result, node: ticket.server.id, legs: legsNow() })
    }
    const read = readFetchFailure(message, diag, now())
    const toast = fetchToast(message, read, diag.errorCode)
    if (toast) toastOnce(toast)
    log(`[vpn579-rt-wire-fetch] id=${id} result=${read.result} code=${reduceCode(message)} http=${diag.httpStatus ?? 0} ms=${ms}`)
    awaitingFirstFetch.value = false
    handle({ type: 'fetch-result', id, result: read.result, until: read.until, retryAfter: read.retryAfter })
  }

  // Against the ticket in use: another node is "switched"; the same stated expiry or the same
  // fingerprint is "same"; anything else "new".
  function judgeFetched(t: TicketInputs, node: number): FetchResultKind {
    if (t.server.id !== node) return 'switched'
    const use = renewal.inUse()
    if (!use) return 'new'
    const stated = ticketExpiry(t)?.boExpiresAt ?? null
    if (fingerprintOf(t) === use.fingerprint || (stated !== null && stated === use.boExpiresAt)) return 'same'
    return 'new'
  }

  // ---- apply and give up ----

  async function applyTicket(result: 'new' | 'switched', id: number): Promise<void> {
    const t = fetched.get(id)
    fetched.delete(id)
    if (!t) return handle({ type: 'apply-failed', id, why: 'no-ticket' })
    if (renewal.busy.value) return handle({ type: 'apply-failed', id, why: 'busy' })
    const epoch = state.stopEpoch()
    renewal.applying.value = true
    try {
      const rs = renewal.renewal()
      const exp = ticketExpiry(t)
      if (result === 'new' && rs && exp && t.server.id === rs.node && state.link().node === rs.node) {
        const r = await renewal.hotSwapTicket(rs, t, exp, epoch)
        if (r === 'applied' || r === 'reconnected') {
          log(`[vpn579-rt-wire-apply] id=${id} path=swap result=${r}`)
          return
        }
        if (r !== 'refused') return handle({ type: 'apply-failed', id, why: `swap-${r}` })
      }
      if (state.status.value !== 'connected') return handle({ type: 'apply-failed', id, why: 'not-connected' })
      renewal.dropRenewal()
      n.offerTicketForReuse(t)
      const r = await renewal.forceReconnect(epoch, t.server.id)
      if (r !== 'recovered') {
        n.offerTicketForReuse(null)
        return handle({ type: 'apply-failed', id, why: `reconnect-${r}` })
      }
      log(`[vpn579-rt-wire-apply] id=${id} path=reconnect result=${r}`)
    } finally {
      renewal.applying.value = false
    }
  }

  async function giveUp(page: 'no-entitlement' | 'line-unavailable'): Promise<void> {
    log(`[vpn579-rt-wire-giveup] page=${page}`)
    try {
      await n.disconnect('entitlement-denied')
    } catch {
      /* a failed close rolls back and keeps its own error */
    }
    if (state.status.value === 'disconnected' && !state.error.value) state.error.value = page === 'no-entitlement' ? NO_ENTITLEMENT_ERROR : LINE_DENIED_ERROR
  }

  // ---- what the store tells the machine ----

  function signal(s: ReticketSignal, d: ReticketDetail = {}): void {
    const node = d.node ?? state.link().node
    switch (s) {
      case 'connected':
      case 'node-switch':
        toasted = new Set()
        lastTold = renewal.inUse()?.fingerprint ?? null
        return handle({ type: s, node, legs: d.legs ?? legsNow() })
      case 'renewed':
        return renewed(node)
      case 'user-stop':
        return handle({ type: 'user-stop' })
      case 'mode-switch':
        return handle({ type: 'mode-switch' })
      case 'rollback':
        // A disconnect that failed leaves the tunnel up; after a give-up it stays given up.
        if (d.reason !== 'entitlement-denied') handle({ type: 'connected', node, legs: legsNow() })
    }
  }

  // A new ticket was put in place by other means than the machine's own apply.
  function renewed(node: number | null): void {
    const fp = renewal.inUse()?.fingerprint ?? null
    if (fp !== null && fp === lastTold) {
      log(`[vpn579-rt-wire-renewed-skip] why=same-ticket node=${node ?? '-'}`)
      return
    }
    lastTold = fp
    // The machine heard of the drop while the tunnel was closed and opened again.
    if (machine.connection() !== 'connected' && state.status.value === 'connected') return handle({ type: 'connected', node, legs: legsNow() })
    handle({ type: 'renewed', node, legs: legsNow() })
  }

  function syncDisconnected(): void {
    if (machine.connection() !== 'disconnected') handle({ type: 'disconnected' })
  }

  // The store dropped without a user stop (engine drop, failed connect): unless a recovery owns
  // the drop, the machine hears "disconnected".
  state.onReset(() => {
    if (!renewal.recovering.value) syncDisconnected()
  })
  watch(renewal.recovering, (on) => {
    if (!on && state.status.value !== 'connected') syncDisconnected()
  }, { flush: 'sync' })
  watch(renewal.busy, (b) => handle({ type: b ? 'busy-on' : 'busy-off' }), { flush: 'sync' })
  const reticketing = computed(() => state.status.value === 'connected' && !state.memberLineUnavailable.value && (awaitingFirstFetch.value || renewal.applying.value))
  watch(reticketing, (v) => (state.memberReticketing.value = v), { flush: 'sync', immediate: true })

  // After a resume the web view's timers may have stood still: the machine is ticked.
  function tick(): void {
    run(machine.tick(now()))
  }

  detachPrevious?.()
  const detachLines = onCoreLogLine((line) => handle({ type: 'line', line }))
  detachPrevious = () => {
    detachLines()
    if (timer) clearTimeout(timer)
    timer = null
  }

  return { signal, tick, machine }
}
export type ReticketWire = ReturnType<typeof createReticketWire>
