import { describe, expect, it } from 'vitest'
import { formatPublished, localDeadline, parseAnnouncementReply } from './announcement'

const ann = { id: 7, revision: 2, title: 'T', body: 'B', publishedAt: '2026-12-15T08:00:00Z', expiresAt: '2026-12-15T10:00:30.000Z' }
const env = (announcement: unknown, serverTime: unknown = '2026-12-15T10:00:00Z') => ({ code: 0, msg: '', data: { serverTime, announcement } })

describe('announcement validation', () => {
  it.each([
    ['HTTP 500', 500, env(ann), 'http'],
    ['a body that is no object', 200, 'x', 'shape'],
    ['code ≠ 0', 200, { code: 5, msg: '', data: {} }, 'code'],
    ['serverTime without Z', 200, env(ann, '2026-12-15T10:00:00+08:00'), 'date'],
    ['missing announcement key', 200, { code: 0, data: { serverTime: '2026-12-15T10:00:00Z' } }, 'shape'],
    ['id 0', 200, env({ ...ann, id: 0 }), 'shape'],
    ['revision 1.5', 200, env({ ...ann, revision: 1.5 }), 'shape'],
    ['empty title', 200, env({ ...ann, title: '' }), 'shape'],
    ['bad publishedAt', 200, env({ ...ann, publishedAt: 'yesterday' }), 'date'],
    ['expiresAt absent', 200, env({ id: 7, revision: 2, title: 'T', body: 'B', publishedAt: ann.publishedAt }), 'shape'],
  ])('%s → %s', (_n, status, body, reason) => {
    expect(parseAnnouncementReply(status as number, body)).toMatchObject({ ok: false, reason })
  })

  it('accepts null (absent), and an announcement with or without an expiry', () => {
    expect(parseAnnouncementReply(200, env(null))).toMatchObject({ ok: true, announcement: null })
    expect(parseAnnouncementReply(200, env({ ...ann, expiresAt: null }))).toMatchObject({ ok: true, announcement: { id: 7, expiresAt: null } })
    expect(parseAnnouncementReply(200, env(ann))).toMatchObject({ ok: true, announcement: ann })
  })

  it('expires on the monotonic clock: request start + (expiresAt − serverTime), whatever the wall clock says', () => {
    const p = parseAnnouncementReply(200, env(ann))
    if (!p.ok || !p.announcement) throw new Error('valid')
    expect(localDeadline(p.announcement, p.serverTimeMs, 5000)).toBe(35000)
    expect(localDeadline({ ...p.announcement, expiresAt: null }, p.serverTimeMs, 5000)).toBeNull()
  })

  it('shows the publication date as year.month.day in local time', () => {
    expect(formatPublished('2026-03-05T12:00:00Z')).toMatch(/^2026\.03\.0[56]$/)
  })
})
