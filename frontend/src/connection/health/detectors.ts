// Detectors on the core's log lines. They only report: the dial-failure pool state, storms of
// ticket-verification failures, and a trace of the legs of each connection.
import type { LogLevel, VpnStatus } from '../state'

type Log = (text: string, level?: LogLevel) => void

const DIAL_FAIL = /dial tcp \S+.*?(i\/o timeout|connection refused|connection reset|operation was canceled|no route to host|network is unreachable)/i
const DIRECT = /outbound\/direct\[|\[direct\]/i
const GROUP_UNAVAILABLE = /outbound\/(?:urltest|selector)\[[^\]]*\]: outbound \S+ unavailable/i
const GROUP_RECOVERED = /outbound\/(?:urltest|selector)\[proxy\]: (?:outbound \S+ available|urltest selected|selected )/i
const TICKET_INVALID = /verify\s*failed\s*:\s*ticket\s*invalid\s*\(\s*code\s*=\s*1\s*\)/i

/** A dial failure that says something about the node pool (not the direct outbound, not a
 * selection group's own "unavailable" line). */
export function isPoolDialFailure(line: string): boolean {
  return DIAL_FAIL.test(line) && !DIRECT.test(line) && !GROUP_UNAVAILABLE.test(line)
}
export const isGroupRecovered = (line: string): boolean => GROUP_RECOVERED.test(line)
export const isTicketInvalid = (line: string): boolean => TICKET_INVALID.test(line)

export type PoolState = 'healthy' | 'probing' | 'degraded'
export const POOL_WINDOW_MS = 20_000
export const POOL_FAILS = 3
export const POOL_DEGRADE_MS = 30_000

/** The pool state: 3 dial failures within 20 s → "probing"; still so 30 s later → "degraded". */
export function createPoolDetector(n: { log: Log; now: () => number; status: () => VpnStatus }) {
  let state: PoolState = 'healthy'
  let fails: number[] = []
  let probingSince: number | null = null

  function settle(now: number): void {
    if (state === 'probing' && probingSince !== null && now - probingSince >= POOL_DEGRADE_MS) {
      state = 'degraded'
      n.log('目前網路偵測中，建議重新連線', 'warn')
    }
  }
  function line(text: string): void {
    const now = n.now()
    settle(now)
    if (isGroupRecovered(text)) {
      if (state !== 'healthy') n.log('[degenerate-pool] recovered via=urltest')
      state = 'healthy'
      fails = []
      probingSince = null
      return
    }
    const st = n.status()
    if ((st !== 'connecting' && st !== 'connected') || !isPoolDialFailure(text)) return
    fails = [...fails.filter((t) => now - t < POOL_WINDOW_MS), now]
    if (state === 'healthy' && fails.length >= POOL_FAILS) {
      state = 'probing'
      probingSince = now
      n.log('節點探測中：偵測到多次連線失敗，正在評估網路狀態', 'warn')
    }
  }
  function statusChanged(st: VpnStatus): void {
    if (st === 'connecting' || st === 'connected') return
    if (state !== 'healthy' || fails.length) n.log(`[degenerate-pool] reset why=status-${st} was=${state}`)
    state = 'healthy'
    fails = []
    probingSince = null
  }
  return {
    line,
    statusChanged,
    tick: () => settle(n.now()),
    state: (): PoolState => state,
  }
}

/** Counts "ticket invalid (code=1)" failures in a 60 s window and reports storms. */
export function createTicketStormDetector(n: { log: Log; now: () => number }) {
  let hits: number[] = []
  let lastStormAt: number | null = null
  let lastBurstAt: number | null = null
  function line(text: string): void {
    if (!isTicketInvalid(text)) return
    const now = n.now()
    hits = [...hits.filter((t) => now - t < 60_000), now]
    const c = hits.length
    if (lastStormAt === null || now - lastStormAt >= 30_000) {
      lastStormAt = now
      n.log(`[TicketInvalid] verify-failed code=1 storm (windowCount=${c})`, 'warn')
    }
    if (c >= 10 && (lastBurstAt === null || now - lastBurstAt >= 60_000)) {
      lastBurstAt = now
      n.log(`[TicketInvalid] burst threshold reached (windowCount=${c}) — user reconnect recommended`, 'error')
    }
  }
  return { line, windowCount: () => hits.length }
}

export type LegFailReason = 'auth' | 'remote' | 'dial' | 'hs' | 'canceled' | 'timeout' | 'closed' | 'refused' | 'other'

/** The reason of a selection group's "unavailable" line. */
export function legFailReason(cause: string): LegFailReason {
  const c = cause.toLowerCase()
  if (/entitlement|auth|unauthori[sz]ed|ticket invalid|forbidden/.test(c)) return 'auth'
  if (/refused/.test(c)) return 'refused'
  if (/timeout|timed out|deadline/.test(c)) return 'timeout'
  if (/cancel/.test(c)) return 'canceled'
  if (/handshake|tls/.test(c)) return 'hs'
  if (/dial /.test(c)) return 'dial'
  if (/closed|eof|broken pipe/.test(c)) return 'closed'
  if (/remote|reset by peer/.test(c)) return 'remote'
  return 'other'
}

const TAG = /outbound\/[\w-]+\[([^\]]+)\]:/
const UNAVAILABLE = /outbound\/(?:urltest|selector)\[[^\]]*\]: outbound (\S+) unavailable:\s*(.*)$/i
export const LEGTRACE_SUM_MS = 10 * 60_000

interface Counts {
  tcp: number
  udp: number
  probe: number
  hs: number
  fail: number
}

/** The trace of the legs of one connection at a time. */
export function createLegTrace(n: { log: Log; now: () => number; probeHosts?: string[] }) {
  let sid = 0
  let session: { sid: number; node: string; started: number; lastSum: number; legs: Map<string, Counts>; failKinds: Set<string>; hsSeen: boolean } | null = null
  const pre = (ev: string) => (session ? `[legtrace] v=1 ev=${ev} sid=${session.sid} node=${session.node} t_ms=${n.now() - session.started}` : '')
  const legOf = (tag: string): Counts => {
    const s = session!
    let c = s.legs.get(tag)
    if (!c) s.legs.set(tag, (c = { tcp: 0, udp: 0, probe: 0, hs: 0, fail: 0 }))
    return c
  }

  function start(node: number | string, legs: string[], inner: string): void {
    if (session) end('restart-session')
    sid++
    const now = n.now()
    session = { sid, node: String(node), started: now, lastSum: now, legs: new Map(), failKinds: new Set(), hsSeen: false }
    n.log(`[legtrace] v=1 ev=start sid=${sid} node=${node} legs=${legs.join(',') || '-'} inner=${inner.replace(/ticket:/g, 'detour:sk6-anytls-in@') || '-'}`)
  }

  function sum(): void {
    if (!session) return
    const parts = [...session.legs].map(([t, c]) => `${t}:tcp=${c.tcp},udp=${c.udp},probe=${c.probe},hs=${c.hs},fail=${c.fail}`)
    n.log(`${pre('sum')} legs=${parts.join(';') || '-'}`)
    session.legs = new Map()
    session.lastSum = n.now()
  }

  function line(text: string): void {
    const s = session
    if (!s) return
    if (n.now() - s.lastSum >= LEGTRACE_SUM_MS) sum()
    if (/router: started/.test(text)) {
      n.log(pre('restart'))
      return
    }
    const un = UNAVAILABLE.exec(text)
    if (un) {
      const leg = un[1]
      const reason = legFailReason(un[2])
      legOf(leg).fail++
      const kind = `${leg}/${reason}`
      if (!s.failKinds.has(kind)) {
        s.failKinds.add(kind)
        n.log(`${pre('fail')} leg=${leg} reason=${reason}`)
      }
      return
    }
    const tag = TAG.exec(text)?.[1]
    if (!tag) return
    if (/sk6 handshake finished/.test(text)) {
      legOf(tag).hs++
      if (!s.hsSeen) {
        s.hsSeen = true
        n.log(`${pre('hs')} leg=${tag}`)
      }
      return
    }
    if (/outbound packet connection/.test(text)) legOf(tag).udp++
    else if (/outbound connection to/.test(text)) {
      const c = legOf(tag)
      c.tcp++
      if ((n.probeHosts ?? []).some((h) => text.includes(h))) c.probe++
    }
  }

  function end(why: string): void {
    if (!session) return
    n.log(`${pre('end')} why=${why}`)
    session = null
  }

  return { start, line, end, tick: () => session && n.now() - session.lastSum >= LEGTRACE_SUM_MS && sum(), active: () => session !== null }
}
