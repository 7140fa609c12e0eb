// Dates and spans as the account screens show them, in local time.

const pad = (n: number): string => String(n).padStart(2, '0')

function parse(iso: string | null | undefined): Date | null {
  if (!iso) return null
  const t = Date.parse(iso)
  return Number.isFinite(t) ? new Date(t) : null
}

// Year, month, day joined by `sep`, then " hh:mm" when `withTime`; "" when not a date.
function format(iso: string | null | undefined, sep: string, withTime: boolean): string {
  const d = parse(iso)
  if (!d) return ''
  const day = [d.getFullYear(), pad(d.getMonth() + 1), pad(d.getDate())].join(sep)
  return withTime ? `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}` : day
}

/** "2026/12/15 16:20" (usage page, member card, redeem records); "" when not a date. */
export const formatDateTime = (iso: string | null | undefined): string => format(iso, '/', true)

/** "2026/12/15"; "" when not a date. */
export const formatDate = (iso: string | null | undefined): string => format(iso, '/', false)

/** "2026-12-15 16:20" (device list); "" when not a date. */
export const formatDeviceTime = (iso: string | null | undefined): string => format(iso, '-', true)

/** A span as "3d 04:05" (days, hours and minutes) or "04:05" under a day. */
export function formatSpan(ms: number): string {
  const minutes = Math.max(0, Math.floor(ms / 60_000))
  const days = Math.floor(minutes / 1440)
  const hm = `${pad(Math.floor((minutes % 1440) / 60))}:${pad(minutes % 60)}`
  return days > 0 ? `${days}d ${hm}` : hm
}

/** The earliest `validUntil` after `now` among the records, or null. */
export function earliestFuture(validUntils: string[], now: number): number | null {
  let best: number | null = null
  for (const v of validUntils) {
    const t = Date.parse(v)
    if (Number.isFinite(t) && t > now && (best === null || t < best)) best = t
  }
  return best
}
