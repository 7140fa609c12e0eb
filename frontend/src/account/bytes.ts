// Byte and MB amounts as members see them. The service sends byte amounts as decimal texts that
// may pass 2^53; they are held as exact integers, and anything that is not a plain decimal text
// is unknown (null) — never 0, because a known 0 means "used up".

const DECIMAL = /^[0-9]+$/
const MB = 1_000_000n
const GB = 1_000_000_000n

/** A decimal text (digits only) as an exact integer; anything else is unknown. */
export function parseExactBytes(v: unknown): bigint | null {
  if (typeof v === 'string') return DECIMAL.test(v) ? BigInt(v) : null
  // A JSON number is exact only up to 2^53.
  if (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0) return BigInt(v)
  return null
}

/**
 * Decimal units: below 1000 MB (10^6 bytes, rounded up) as "<n> MB", otherwise GB (10^9 bytes)
 * with one decimal, rounded half up, a ".0" dropped. 0 bytes read "0 GB".
 */
export function formatBytes(bytes: bigint): string {
  if (bytes < 0n) bytes = 0n
  const mb = (bytes + MB - 1n) / MB
  if (bytes > 0n && mb < 1000n) return `${mb} MB`
  const tenths = (bytes * 10n + GB / 2n) / GB
  const whole = tenths / 10n
  const frac = tenths % 10n
  return frac === 0n ? `${whole} GB` : `${whole}.${frac} GB`
}

/** MB amounts (free traffic): "<n>MB", or from 1024 MB "<n.n>GB". */
export function formatMb(mb: number): string {
  const v = Number.isFinite(mb) && mb > 0 ? mb : 0
  if (v >= 1024) return `${(v / 1024).toFixed(1)}GB`
  return `${Math.round(v)}MB`
}
