// Validation of the service's current announcement and its local expiry.
import type { Announcement } from '../api/contract'
import { isObj } from '../api/member'

export type AnnFailure = 'http' | 'shape' | 'code' | 'date' | 'network' | 'timeout' | 'no-token'

export type AnnParse =
  | { ok: true; announcement: Announcement | null; serverTimeMs: number }
  | { ok: false; reason: AnnFailure; detail: string }

const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,3})?Z$/
const isoMs = (v: unknown): number | null => {
  if (typeof v !== 'string' || !ISO_UTC.test(v)) return null
  const ms = Date.parse(v)
  return Number.isFinite(ms) ? ms : null
}
const posInt = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v > 0

export function parseAnnouncementReply(httpStatus: number, body: unknown): AnnParse {
  if (httpStatus !== 200) return { ok: false, reason: 'http', detail: String(httpStatus) }
  if (!isObj(body)) return { ok: false, reason: 'shape', detail: 'body' }
  if (body.code !== 0) return { ok: false, reason: 'code', detail: String(body.code) }
  const data = body.data
  if (!isObj(data)) return { ok: false, reason: 'shape', detail: 'data' }
  const serverTimeMs = isoMs(data.serverTime)
  if (serverTimeMs === null) return { ok: false, reason: 'date', detail: 'serverTime' }
  if (!('announcement' in data)) return { ok: false, reason: 'shape', detail: 'announcement' }
  const a = data.announcement
  if (a === null) return { ok: true, announcement: null, serverTimeMs }
  if (!isObj(a)) return { ok: false, reason: 'shape', detail: 'announcement' }
  if (!posInt(a.id) || !posInt(a.revision)) return { ok: false, reason: 'shape', detail: 'id' }
  if (typeof a.title !== 'string' || !a.title || typeof a.body !== 'string' || !a.body) return { ok: false, reason: 'shape', detail: 'text' }
  if (isoMs(a.publishedAt) === null) return { ok: false, reason: 'date', detail: 'publishedAt' }
  if (!('expiresAt' in a)) return { ok: false, reason: 'shape', detail: 'expiresAt' }
  if (a.expiresAt !== null && isoMs(a.expiresAt) === null) return { ok: false, reason: 'date', detail: 'expiresAt' }
  return {
    ok: true,
    serverTimeMs,
    announcement: {
      id: a.id as number,
      revision: a.revision as number,
      title: a.title,
      body: a.body,
      publishedAt: a.publishedAt as string,
      expiresAt: a.expiresAt as string | null,
    },
  }
}

// The local deadline on the monotonic clock: request start + (expiresAt − serverTime); null when
// the announcement does not expire.
export function localDeadline(a: Announcement, serverTimeMs: number, requestStartMono: number): number | null {
  if (a.expiresAt === null) return null
  return requestStartMono + (Date.parse(a.expiresAt) - serverTimeMs)
}

// "2026.12.15" in local time.
export function formatPublished(iso: string): string {
  const d = new Date(iso)
  const p = (n: number, w = 2) => String(n).padStart(w, '0')
  return `${p(d.getFullYear(), 4)}.${p(d.getMonth() + 1)}.${p(d.getDate())}`
}
