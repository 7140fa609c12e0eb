// Re-ticketing while connected: reads the core's log lines, recognises entitlement refusals and
// other signs of a dead line, and decides when to fetch a new ticket, how to back off, when to
// mark the line unavailable and when to give up. Pure: the caller passes the time with each
// event, the random source is injected, and every decision comes back as actions.

export const RT = {
  graceMs: 30000,
  windowMs: 10000,
  distinctForHit: 2,
  persistMs: 60000,
  burstMs: 5000,
  delayMinMs: 1000,
  delayMaxMs: 10000,
  minTriggerGapMs: 60000,
  maxCycles: 2,
  cycleForgetMs: 600000,
  clueBackoffMs: [60000, 120000, 300000],
  retryBaseMs: 15000,
  retryMaxMs: 120000,
  serverRetryMinS: 1,
  serverRetryMaxS: 120,
  failGiveUpMs: 600000,
  redReleaseMs: 600000,
  staleMs: 600000,
  freshRefusalMs: 10000,
  markerRepeatMs: 60000,
  dialMapMax: 1024,
  defaultLegs: 6,
} as const

export type Cause = 'a' | 'b' | 'b-unknown' | 'c'
export type FetchResultKind =
  | 'new'
  | 'switched'
  | 'same'
  | 'throttled'
  | 'retry-later'
  | 'network'
  | 'timeout'
  | '5xx'
  | 'unavailable'
  | 'not-found'
  | 'no-entitlement'
  | 'forbidden'

export type MachineEvent =
  | { type: 'line'; line: string }
  | { type: 'connected' | 'node-switch' | 'renewed'; node: number | null; legs?: number }
  | { type: 'user-stop' | 'disconnected' | 'mode-switch' | 'busy-on' | 'busy-off' }
  | { type: 'fetch-result'; id: number; result: FetchResultKind; until?: number; retryAfter?: number; node?: number | null; legs?: number }
  | { type: 'apply-failed'; id: number; why: string }
  | { type: 'fg'; fg: boolean }
  | { type: 'net'; net: string }
  | { type: 'legs'; legs: number }

export type MachineAction =
  | { type: 'marker'; line: string }
  | { type: 'schedule-fetch'; dueAt: number }
  | { type: 'cancel'; why: string }
  | { type: 'fetch'; id: number }
  | { type: 'apply-ticket'; result: 'new' | 'switched'; id: number }
  | { type: 'light-red'; mark: 'same-ticket' | 'fetch-failed' }
  | { type: 'clear-red' }
  | { type: 'giveup'; page: 'no-entitlement' | 'line-unavailable' }

type Trigger = 'a' | 'clue'
interface Pending {
  kind: 'timer' | 'fetch' | 'deferred'
  dueAt: number
  trigger: Trigger
  epoch: number
  needsFresh: boolean
  id: number
}
interface Counters {
  cycles: number
  lastCycle: 'ticket' | 'fail' | null
  sameCount: number
  lastSuccessAt: number | null
}

// ---- line reading ----

const COLOUR = /\x1b\[[0-9;]*m/g
const UPTIME = /^\s*[A-Z]+\[(\d+)\]/
const CONN_ID = /\[(\d+) [^\]]*\]/
const DIAL = /outbound\/([\w-]+)\[([^\]]+)\]: outbound (?:(?:packet|UoT|stream|multiplex) )*connection to /
const PROBE = /outbound\/urltest\[([^\]]+)\]: outbound ([^\s:]+) unavailable:/
const HANDSHAKE_RESET = /handshake failed:.*\b(?:wsarecv|wsasend|read|write) (?:tcp|udp)\S* [^\s]+->(\S+): .*(?:forcibly closed by the remote host|connection reset by peer)/
const UNKNOWN_EXCLUDED = ['->172.19.', 'EOF', 'software caused connection abort', 'context canceled', 'websocket: close 1000 (normal)', 'force closed', 'i/o timeout']

export interface ReadLine {
  uptime: number | null
  id: string
  reload: boolean
  dial: { protocol: string; tag: string } | null
  kind: { cause: Cause; group?: string; leg?: string; denied?: boolean } | null
}

export function readLine(raw: string): ReadLine {
  const line = raw.replace(COLOUR, '')
  const up = UPTIME.exec(line)
  const cid = CONN_ID.exec(line)
  const d = DIAL.exec(line)
  const out: ReadLine = {
    uptime: up ? Number(up[1]) : null,
    id: cid ? cid[1] : 'noid',
    reload: line.includes('reload finished'),
    dial: d ? { protocol: d[1], tag: d[2] } : null,
    kind: null,
  }
  const probe = PROBE.exec(line)
  if (probe) {
    if (line.includes('context canceled') || line.includes('operation was canceled')) return out
    if (probe[1] === 'proxy') out.kind = { cause: 'c', group: probe[1], leg: probe[2], denied: line.includes('member-v3 entitlement denied') }
    return out
  }
  if (/(?:^|\] )dns: /.test(line) || line.includes('router: process DNS packet')) return out
  if (line.includes('member-v3 entitlement denied')) out.kind = { cause: 'a' }
  else {
    const hs = HANDSHAKE_RESET.exec(line)
    if (hs && !hs[1].startsWith('172.19.')) out.kind = { cause: 'b' }
    else if (line.includes('handshake failed') && !UNKNOWN_EXCLUDED.some((x) => line.includes(x))) out.kind = { cause: 'b-unknown' }
  }
  return out
}

// ---- the machine ----

export function createReticketMachine(
  platform: string,
  foreground: boolean,
  network: string,
  random: () => number,
  clock: () => number,
  actingCauses: readonly string[],
  serverOfTag: (tag: string) => string | null = () => null,
) {
  let conn: 'disconnected' | 'connected' | 'teardown' = 'disconnected'
  let busy = false
  let epoch = 0
  let node: number | null = null
  let legs: number = RT.defaultLegs
  let fg = foreground
  let net = network
  let anchor: { wall: number; up: number } | null = null
  let awaitAnchor = false
  let lastUp: number | null = null
  let pending: Pending | null = null
  let seq = 0
  let fetchIds = 0
  const counters: Counters = { cycles: 0, lastCycle: null, sameCount: 0, lastSuccessAt: null }
  let red: { mark: 'same-ticket' | 'fetch-failed'; releaseAt: number | null } | null = null
  let lastTriggerAt: number | null = null
  let busyWindow: { start: number; step: number } | null = null
  let clueStep = 0
  let clueUntil = 0
  let lastRefusalAt: number | null = null
  let firstRefusalAfterSuccess: number | null = null
  const rollback = new Map<number, Counters>()
  const dialMap = new Map<string, { protocol: string; tag: string }>()
  let windows = new Map<string, Array<{ up: number; id: string }>>()
  let refusedSince = new Map<string, number>()
  let burst: { start: number; legs: Set<string> } | null = null
  const markerAt = new Map<string, { at: number; count: number }>()
  let lastLateness = 0

  const delay = (): number => RT.delayMinMs + Math.floor(random() * (RT.delayMaxMs - RT.delayMinMs + 1))

  function marker(out: MachineAction[], stage: string, fields: Record<string, string | number>, now: number, cause = ''): void {
    const k = `${stage}/${cause}`
    const m = markerAt.get(k)
    if (m && now - m.at < RT.markerRepeatMs) {
      m.count++
      return
    }
    const count = m ? m.count : 0
    markerAt.set(k, { at: now, count: 0 })
    const parts = [`[vpn579-rt-${stage}]`, `stage=${stage}`]
    for (const [key, v] of Object.entries(fields)) parts.push(`${key}=${v}`)
    if (stage === 'shadow' && count > 0) parts.push(`since=${count}`)
    if (node !== null) parts.push(`node=${node}`)
    parts.push(`net=${net}`, `fg=${fg ? 1 : 0}`, `lat=${lastLateness}`)
    out.push({ type: 'marker', line: parts.join(' ') })
  }

  function resetWindows(): void {
    windows = new Map()
    refusedSince = new Map()
    burst = null
    dialMap.clear()
  }

  function cancelPending(out: MachineAction[], why: string): void {
    if (!pending) return
    pending = null
    out.push({ type: 'cancel', why })
  }

  function newConnection(out: MachineAction[], state: typeof conn, n: number | null, l?: number): void {
    epoch++
    conn = state
    if (n !== undefined) node = n
    if (typeof l === 'number' && l > 0) legs = l
    cancelPending(out, 'epoch')
    anchor = null
    awaitAnchor = state === 'connected'
    resetWindows()
  }

  function schedule(out: MachineAction[], trigger: Trigger, dueAt: number, needsFresh = false): void {
    pending = { kind: 'timer', dueAt, trigger, epoch, needsFresh, id: 0 }
    out.push({ type: 'schedule-fetch', dueAt })
  }

  function suppression(now: number, up: number): string | null {
    if (conn === 'disconnected') return 'not-connected'
    if (conn === 'teardown') return 'teardown'
    if (busy) return 'busy'
    if (!anchor || up - anchor.up < RT.graceMs || now - anchor.wall < 0) return 'grace'
    return null
  }

  // Adds the line to its window and answers whether it is a hit.
  function count(key: string, cause: Cause, up: number, id: string, extra?: { leg?: string }): boolean {
    if (cause === 'c') {
      if (!burst || up - burst.start > RT.burstMs) burst = { start: up, legs: new Set() }
      burst.legs.add(extra?.leg ?? id)
      return burst.legs.size >= Math.max(2, legs - 1)
    }
    const w = (windows.get(key) ?? []).filter((e) => up - e.up <= RT.windowMs)
    w.push({ up, id })
    windows.set(key, w)
    if (new Set(w.map((e) => e.id)).size >= RT.distinctForHit) return true
    if (cause === 'a' && id !== 'noid') {
      const since = refusedSince.get(`${key}/${id}`)
      if (since === undefined) refusedSince.set(`${key}/${id}`, up)
      else if (up - since >= RT.persistMs) return true
    }
    return false
  }

  function resetCount(key: string, cause: Cause): void {
    windows.delete(key)
    for (const k of [...refusedSince.keys()]) if (k.startsWith(`${key}/`)) refusedSince.delete(k)
    if (cause === 'c') burst = null
  }

  function act(out: MachineAction[], trigger: Trigger, cause: string, now: number): void {
    if (red) return marker(out, 'suppressed', { cause, reason: 'stopped' }, now, cause)
    if (pending || (lastTriggerAt !== null && now - lastTriggerAt < RT.minTriggerGapMs)) return marker(out, 'suppressed', { cause, reason: 'backoff' }, now, cause)
    if (trigger === 'clue') {
      if (now < clueUntil) return marker(out, 'suppressed', { cause, reason: 'clue-backoff' }, now, cause)
      if (counters.cycles >= RT.maxCycles) return marker(out, 'suppressed', { cause, reason: 'max-cycles' }, now, cause)
    }
    seq++
    lastTriggerAt = now
    marker(out, 'trigger', { cause, seq }, now, cause)
    if (trigger === 'a' && firstRefusalAfterSuccess !== null && counters.lastSuccessAt !== null && firstRefusalAfterSuccess - counters.lastSuccessAt > RT.cycleForgetMs) {
      counters.cycles = 0
      counters.lastCycle = null
      marker(out, 'cycle-reset', { cause }, now, cause)
    }
    firstRefusalAfterSuccess = null
    if (trigger === 'a' && counters.cycles >= RT.maxCycles) {
      const page = counters.lastCycle === 'fail' ? 'no-entitlement' : 'line-unavailable'
      marker(out, 'giveup', { cause, page, cycles: counters.cycles }, now, cause)
      out.push({ type: 'giveup', page })
      return
    }
    schedule(out, trigger, now + delay())
  }

  function onLine(out: MachineAction[], raw: string, now: number): void {
    const r = readLine(raw)
    if (r.dial) {
      const had = dialMap.get(r.id)
      if (!(had && r.dial.tag === 'anytls-out')) {
        dialMap.delete(r.id)
        dialMap.set(r.id, r.dial)
        if (dialMap.size > RT.dialMapMax) dialMap.delete(dialMap.keys().next().value as string)
      }
    }
    if (r.reload) {
      anchor = null
      awaitAnchor = true
    }
    if (r.uptime !== null) {
      const upMs = r.uptime * 1000
      if (lastUp !== null && upMs < lastUp) {
        resetWindows()
        anchor = { wall: now, up: upMs }
        awaitAnchor = false
      } else if (awaitAnchor && !r.reload) {
        anchor = { wall: now, up: upMs }
        awaitAnchor = false
      }
      lastUp = upMs
    }
    if (!r.kind) return
    const up = r.uptime !== null ? r.uptime * 1000 : (lastUp ?? 0)
    lastLateness = anchor ? Math.max(0, now - anchor.wall - (up - anchor.up)) : 0
    const cause = r.kind.cause
    if (cause === 'c' && legs < 2) return
    if (cause === 'a') lastRefusalAt = now
    const why = suppression(now, up)
    if (why) {
      if (count(`s/${cause}/${why}`, cause, up, r.id, r.kind)) {
        resetCount(`s/${cause}/${why}`, cause)
        marker(out, 'suppressed', { cause, reason: why }, now, `${cause}/${why}`)
        if (cause === 'a' && why === 'grace' && counters.lastSuccessAt !== null && firstRefusalAfterSuccess === null) firstRefusalAfterSuccess = now
      }
      return
    }
    if (cause === 'a' && counters.lastSuccessAt !== null && firstRefusalAfterSuccess === null) firstRefusalAfterSuccess = now
    const hit = count(cause, cause, up, r.id, r.kind)
    if (hit) {
      resetCount(cause, cause)
      if (actingCauses.includes(cause)) act(out, 'a', cause, now)
      else marker(out, 'shadow', { cause }, now, cause)
    } else marker(out, 'observed', { cause, id: r.id }, now, cause)
    if (cause === 'c' && r.kind.denied) act(out, 'clue', 'c-denied', now)
  }

  function runDue(out: MachineAction[], now: number): void {
    if (red?.releaseAt != null && now >= red.releaseAt) {
      red = null
      busyWindow = null
      marker(out, 'line', { state: 'available' }, now)
      out.push({ type: 'clear-red' })
    }
    if (!pending || pending.kind === 'fetch' || now < pending.dueAt) return
    if (conn === 'disconnected') return cancelPending(out, 'not-connected')
    if (pending.epoch !== epoch || conn === 'teardown') return cancelPending(out, 'teardown')
    if (busy) {
      pending.kind = 'deferred'
      return
    }
    const fresh = lastRefusalAt !== null && now - lastRefusalAt <= RT.freshRefusalMs
    if ((now - pending.dueAt > RT.staleMs || pending.needsFresh) && !fresh) return cancelPending(out, 'stale')
    pending.kind = 'fetch'
    pending.id = ++fetchIds
    out.push({ type: 'fetch', id: pending.id })
  }

  function onResult(out: MachineAction[], e: Extract<MachineEvent, { type: 'fetch-result' }>, now: number): void {
    if (!pending || pending.kind !== 'fetch' || pending.id !== e.id) return
    const trigger = pending.trigger
    pending = null
    const r = e.result
    if (r === 'throttled') {
      const at = Math.max(e.until ?? now, now) + delay()
      schedule(out, trigger, at, at - now > RT.staleMs)
      return
    }
    if (r === 'new' || r === 'switched') {
      busyWindow = null
      clueStep = 0
      clueUntil = 0
      rollback.set(e.id, { ...counters })
      counters.cycles++
      counters.lastCycle = 'ticket'
      counters.lastSuccessAt = now
      marker(out, 'ok', { result: r, id: e.id }, now)
      if (r === 'switched') {
        if (e.node !== undefined) node = e.node
        if (typeof e.legs === 'number' && e.legs > 0) legs = e.legs
      }
      out.push({ type: 'apply-ticket', result: r, id: e.id })
      anchor = null
      awaitAnchor = true
      return
    }
    if (r === 'same') {
      clueStep = Math.min(clueStep + 1, RT.clueBackoffMs.length)
      clueUntil = now + RT.clueBackoffMs[clueStep - 1]
      if (trigger === 'clue') return
      counters.sameCount++
      if (counters.sameCount === 1) counters.lastSuccessAt = now
      marker(out, 'retry', { result: 'same', same: counters.sameCount }, now)
      if (counters.sameCount >= 2) {
        red = { mark: 'same-ticket', releaseAt: null }
        marker(out, 'line', { state: 'unavailable', mark: 'same-ticket' }, now)
        out.push({ type: 'light-red', mark: 'same-ticket' })
      }
      return
    }
    if (r === 'not-found' || r === 'no-entitlement' || r === 'forbidden') {
      counters.cycles++
      counters.lastCycle = 'fail'
      marker(out, 'fail', { result: r }, now)
      return
    }
    // retry-later, network, timeout, 5xx, unavailable
    if (trigger === 'clue') {
      clueStep = Math.min(clueStep + 1, RT.clueBackoffMs.length)
      clueUntil = now + RT.clueBackoffMs[clueStep - 1]
      return
    }
    if (!busyWindow) busyWindow = { start: now, step: 0 }
    if (now - busyWindow.start > RT.failGiveUpMs) {
      red = { mark: 'fetch-failed', releaseAt: now + RT.redReleaseMs }
      marker(out, 'stop', { result: r, ms: now - busyWindow.start }, now)
      out.push({ type: 'light-red', mark: 'fetch-failed' })
      return
    }
    busyWindow.step++
    let wait: number
    if (r === 'retry-later' && typeof e.retryAfter === 'number' && Number.isFinite(e.retryAfter)) {
      wait = Math.min(RT.serverRetryMaxS, Math.max(RT.serverRetryMinS, e.retryAfter)) * 1000
    } else {
      const base = Math.min(RT.retryMaxMs, RT.retryBaseMs * 2 ** (busyWindow.step - 1))
      wait = Math.min(RT.retryMaxMs, Math.round(base * (0.5 + random())))
    }
    marker(out, 'retry', { result: r, waitMs: wait, n: busyWindow.step }, now)
    schedule(out, trigger, now + wait)
  }

  function handle(e: MachineEvent, now: number): MachineAction[] {
    const out: MachineAction[] = []
    switch (e.type) {
      case 'line':
        onLine(out, e.line, now)
        break
      case 'connected':
      case 'node-switch':
        newConnection(out, 'connected', e.node, e.legs)
        // The same-ticket mark speaks of the line the member left: a new connection starts
        // without it (it has no release time of its own). A fetch-failed mark keeps its release.
        if (red?.mark === 'same-ticket') {
          red = null
          counters.sameCount = 0
          marker(out, 'line', { state: 'available', why: 'new-connection' }, now, 'new-connection')
          out.push({ type: 'clear-red' })
        }
        break
      case 'renewed':
        if (e.node !== undefined) node = e.node
        if (typeof e.legs === 'number' && e.legs > 0) legs = e.legs
        anchor = null
        awaitAnchor = true
        break
      case 'mode-switch':
        anchor = null
        awaitAnchor = true
        break
      case 'user-stop':
        newConnection(out, 'teardown', null)
        break
      case 'disconnected':
        newConnection(out, 'disconnected', null)
        break
      case 'busy-on':
        busy = true
        break
      case 'busy-off':
        busy = false
        if (pending?.kind === 'deferred') {
          pending.kind = 'timer'
          pending.dueAt = now + delay()
          out.push({ type: 'schedule-fetch', dueAt: pending.dueAt })
        }
        break
      case 'fetch-result':
        onResult(out, e, now)
        break
      case 'apply-failed': {
        const snap = rollback.get(e.id)
        if (snap) Object.assign(counters, snap)
        rollback.delete(e.id)
        marker(out, 'apply-failed', { id: e.id, why: e.why }, now)
        break
      }
      case 'fg':
        fg = e.fg
        break
      case 'net':
        net = e.net
        break
      case 'legs':
        if (e.legs > 0) legs = e.legs
        break
    }
    runDue(out, now)
    return out
  }

  function tick(now: number): MachineAction[] {
    const out: MachineAction[] = []
    runDue(out, now)
    return out
  }

  function nextDueAt(): number | null {
    const times: number[] = []
    if (pending && pending.kind === 'timer') times.push(pending.dueAt)
    if (red?.releaseAt != null) times.push(red.releaseAt)
    return times.length ? Math.min(...times) : null
  }

  function ticketRenewedElsewhere(now: number, n: number | null, l?: number): MachineAction[] {
    return handle({ type: 'renewed', node: n, legs: l }, now)
  }

  function snapshot() {
    return {
      platform,
      conn,
      busy,
      epoch,
      node,
      legs,
      pending: pending ? { ...pending } : null,
      seq,
      ...counters,
      red: red ? { ...red } : null,
      lastTriggerAt,
      clueStep,
      dialed: dialMap.size,
      serverOfLastTag: (id: string) => {
        const d = dialMap.get(id)
        return d ? serverOfTag(d.tag) : null
      },
      clockNow: clock(),
    }
  }

  // Cheap readers for the store, which asks after every line (a snapshot copies everything).
  const pendingSlot = (): Readonly<Pending> | null => pending
  const connection = (): typeof conn => conn

  return { handle, tick, nextDueAt, ticketRenewedElsewhere, snapshot, pendingSlot, connection }
}
export type ReticketMachine = ReturnType<typeof createReticketMachine>
