// When a connection's ticket expires, how long before that it is renewed, and how a renewal's
// answer is judged. Pure: the clock is passed in.

/** Inputs that state an expiry; the ticket in use and a renewed one both have them. */
export interface ExpirySource {
  expiresAt: unknown
  ttlSeconds: unknown
  /** Expiry of the first session profile (epoch seconds, 0 when unknown). */
  sessionExpiry: unknown
  /** The earliest expiry over all session profiles (epoch seconds, 0 when unknown). */
  earliestSessionExpiry?: unknown
  fetchedAt: number
}

export interface TicketExpiry {
  /** Local epoch ms at which the ticket runs out. */
  expiresAtLocal: number
  /** The expiry the service stated (epoch ms), null when it stated only a lifetime. */
  boExpiresAt: number | null
}

/** Timers take at most this many ms; longer waits are chained. */
export const MAX_TIMER_MS = 2 ** 31 - 1
export const RETRY_MS = 10000
/** Grace past the expiry while the service keeps answering with the same ticket. */
export const SAME_TICKET_GRACE_MS = 600000

// A number below 10^11 counts as seconds; a text is parsed as a date. Anything else, or a value
// that does not come out as a positive finite time, is no expiry.
export function expiryToMs(v: unknown): number | null {
  let ms: number
  if (typeof v === 'number') ms = v < 1e11 ? v * 1000 : v
  else if (typeof v === 'string' && v.trim() !== '') ms = Date.parse(v)
  else return null
  return Number.isFinite(ms) && ms > 0 ? ms : null
}

export function ticketExpiry(t: ExpirySource): TicketExpiry | null {
  const stated = expiryToMs(t.expiresAt) ?? expiryToMs(t.sessionExpiry) ?? expiryToMs(t.earliestSessionExpiry)
  const ttl = typeof t.ttlSeconds === 'number' && Number.isFinite(t.ttlSeconds) && t.ttlSeconds > 0 ? t.ttlSeconds : 0
  if (ttl > 0) return { expiresAtLocal: t.fetchedAt + ttl * 1000, boExpiresAt: stated }
  if (stated !== null) return { expiresAtLocal: stated, boExpiresAt: stated }
  return null
}

/** How long before the expiry the renewal runs. */
export function renewalLeadMs(refreshBefore: unknown): number {
  const rb = typeof refreshBefore === 'number' && Number.isFinite(refreshBefore) && refreshBefore > 0 ? refreshBefore : 0
  const s = rb > 0 ? Math.min(rb, 120) - 10 : 110
  return Math.max(1, s) * 1000
}

/** The next timer delay towards `dueAt` (0 when already past; capped so long waits chain). */
export function timerStep(dueAt: number, now: number): number {
  return Math.min(MAX_TIMER_MS, Math.max(0, dueAt - now))
}

/** A renewal's answer against the ticket in use. */
export function judgeRenewal(current: TicketExpiry, next: TicketExpiry | null): 'renewed' | 'same' | 'no-expiry' {
  if (!next) return 'no-expiry'
  const a = current.boExpiresAt ?? current.expiresAtLocal
  const b = next.boExpiresAt ?? next.expiresAtLocal
  return Math.abs(a - b) > 5000 ? 'renewed' : 'same'
}

/** An error code reduced to an upper-case identifier. */
export function reduceCode(code: unknown): string {
  const m = /[A-Za-z][A-Za-z0-9_]*(?::[A-Za-z][A-Za-z0-9_]*)*/.exec(typeof code === 'string' ? code : '')
  return m ? m[0].toUpperCase().replace(/:/g, '_') : 'unknown'
}

const RETRY_LATER_CODES = [
  'MEMBER_TICKET:BACKEND_TEMPORARY_FAILURE',
  'MEMBER_TICKET:MEMBER_V3_MATERIALIZATION_PENDING',
  'MEMBER_TICKET:RATE_LIMITED',
  'MEMBER_RATE_LIMIT_WINDOW',
  'MEMBER_PENDING_WINDOW',
]

/** What a failed renewal fetch leads to: the step its log line names and when to try again. */
export function renewalFailure(
  code: string,
  diag: { emptyList?: boolean; retryAfterSeconds?: number },
  expiresAtLocal: number,
  now: number,
): { step: 'fetch' | 'node-mismatch'; dueAt: number } {
  if (code === 'NO_MEMBER_NODE' && !diag.emptyList) return { step: 'node-mismatch', dueAt: expiresAtLocal + 1000 }
  const ra = diag.retryAfterSeconds
  const positive = typeof ra === 'number' && Number.isFinite(ra) && ra > 0
  if (positive || RETRY_LATER_CODES.includes(code)) {
    const s = positive ? Math.min(60, Math.max(1, ra)) : 10
    return { step: 'fetch', dueAt: now + s * 1000 }
  }
  return { step: 'fetch', dueAt: now + RETRY_MS }
}
