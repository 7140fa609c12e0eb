// Client calls: announcements, content-reach configuration, the version check, the two report
// endpoints, and the encrypted dynamic-configuration mirror objects.
import type {
  AnnouncementData,
  ConnectivityData,
  ConnectivityEvent,
  ContentReachData,
  LogReportData,
  LogReportRequest,
  VersionCheckData,
} from '../../../frontend/src/api/contract.ts'
import { encryptMirrorPayload, randomId, type MirrorSigner } from './crypto.ts'
import { ApiError, header, iso, okReply, requireFields, type Reply } from './http.ts'
import { apiRoute, BRAND, type Ctx, type Route } from './route.ts'
import { MIRROR_ENVS, MIRROR_SOURCES, type State } from './state.ts'

function announcement(ctx: Ctx): Reply {
  const a = ctx.st.announcement
  const live = a !== null && (a.expiresAt === null || Date.parse(a.expiresAt) > ctx.now)
  const data: AnnouncementData = { serverTime: iso(ctx.now), announcement: live ? a : null }
  return okReply(data)
}

function contentReach(ctx: Ctx): Reply {
  const c = ctx.st.contentReach
  const data: ContentReachData = { livestreamReachSites: c.live, fiveSites: c.five, version: c.version }
  return okReply(data)
}

/** Compares dotted versions numerically ("2.0.10" > "2.0.9"); non-numbers count as 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.').map((x) => Number.parseInt(x, 10) || 0)
  const pb = b.split('.').map((x) => Number.parseInt(x, 10) || 0)
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0)
    if (d !== 0) return Math.sign(d)
  }
  return 0
}

function versionCheck(ctx: Ctx): Reply {
  if (header(ctx.req, 'x-brand') !== BRAND) throw new ApiError(400, 'BRAND_MISMATCH', 'x-brand is required')
  const version = ctx.query.get('version') ?? ''
  const platform = ctx.query.get('platform') ?? ''
  const brand = ctx.query.get('brand') ?? ''
  if (!/^\d+(\.\d+){0,3}$/.test(version)) throw new ApiError(422, 'INVALID_REQUEST', 'invalid query: version', { reason: 'version' })
  if (!['windows', 'macos', 'linux'].includes(platform)) throw new ApiError(422, 'INVALID_REQUEST', 'invalid query: platform', { reason: 'platform' })
  if (brand !== BRAND) throw new ApiError(400, 'BRAND_MISMATCH', 'unknown brand', { reason: 'brand' })
  const s = ctx.st.settings
  const status = compareVersions(version, s.minVersion) < 0 ? 'force_update' : compareVersions(version, s.latestVersion) < 0 ? 'recommend_update' : 'ok'
  const message =
    s.updateMessage || (status === 'force_update' ? '目前版本已不受支持，请更新至最新版本。' : status === 'recommend_update' ? '建议您更新至最新版本以获得更好的体验。' : '')
  const data: VersionCheckData = { status, message, updateUrl: s.updateUrl, latestVersion: s.latestVersion, minVersion: s.minVersion }
  return okReply(data)
}

const REPORT_SOURCES = new Set(['singbox', 'app', 'bridge'])

function logReport(ctx: Ctx): Reply {
  const body = requireFields<LogReportRequest>(ctx.body, { trigger: 'nonempty', systemInfo: 'object', logs: 'array' })
  if (body.trigger !== 'auto' && body.trigger !== 'manual') throw new ApiError(422, 'INVALID_REQUEST', 'invalid field: trigger', { reason: 'trigger' })
  body.logs.forEach((entry, i) => {
    requireFields(entry, { source: 'nonempty', content: 'string', endTime: 'nonempty' })
    if (!REPORT_SOURCES.has(entry.source)) throw new ApiError(422, 'INVALID_REQUEST', `invalid field: logs[${i}].source`, { reason: 'source' })
  })
  const id = randomId('lr_', 12)
  ctx.st.reports.push({
    id,
    memberId: ctx.member.id,
    receivedAt: iso(ctx.now),
    gzip: (header(ctx.req, 'content-encoding') ?? '').toLowerCase() === 'gzip',
    report: body,
  })
  if (ctx.st.reports.length > 200) ctx.st.reports.shift()
  const data: LogReportData = { id, stored: 1 }
  return okReply(data)
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i
const MAX_BATCH = 50

function checkEvent(e: unknown, where: string): ConnectivityEvent {
  const ev = requireFields<ConnectivityEvent>(e, { clientEventId: 'nonempty', nodeId: 'int', eventType: 'nonempty', platform: 'nonempty', protocol: 'string?', errorCode: 'string?' })
  if (!UUID_RE.test(ev.clientEventId)) throw new ApiError(422, 'INVALID_REQUEST', `invalid field: ${where}clientEventId`, { reason: 'clientEventId' })
  if (ev.eventType !== 'connect_success' && ev.eventType !== 'connect_fail') {
    throw new ApiError(422, 'INVALID_REQUEST', `invalid field: ${where}eventType`, { reason: 'eventType' })
  }
  return ev
}

function storeEvents(st: State, memberId: number, events: ConnectivityEvent[], now: number): ConnectivityData {
  let accepted = 0
  let duplicates = 0
  for (const ev of events) {
    if (st.connectivity.has(ev.clientEventId)) {
      duplicates++
      continue
    }
    st.connectivity.set(ev.clientEventId, { ...ev, memberId, receivedAt: iso(now) })
    accepted++
  }
  while (st.connectivity.size > 5000) st.connectivity.delete(st.connectivity.keys().next().value!)
  return { accepted, duplicates }
}

function reportConnectivity(ctx: Ctx): Reply {
  const body = ctx.body as { events?: unknown } | undefined
  let events: ConnectivityEvent[]
  if (body && typeof body === 'object' && 'events' in body) {
    if (!Array.isArray(body.events) || body.events.length === 0 || body.events.length > MAX_BATCH) {
      throw new ApiError(400, 'INVALID_REQUEST', `events must hold 1 to ${MAX_BATCH} entries`, { reason: 'events' })
    }
    events = body.events.map((e, i) => checkEvent(e, `events[${i}].`))
  } else {
    events = [checkEvent(body, '')]
  }
  return okReply(storeEvents(ctx.st, ctx.member.id, events, ctx.now))
}

/** The object a mirror serves: base64 of the encrypted JSON (signed unless the control said
 * otherwise), or whatever the control set. */
export function mirrorBody(st: State, key: string, signer: MirrorSigner): { status: number; body: string } {
  const m = st.mirrors.get(key)
  if (!m) throw new ApiError(404, 'NOT_FOUND', 'not found')
  if (m.mode === 'raw') return { status: m.status, body: m.raw ?? '' }
  const urls = m.websiteUrls ?? st.settings.websiteUrls
  const payload: Record<string, unknown> = { websiteUrls: urls }
  const texts = Array.isArray(urls) ? urls.map(String) : []
  if (m.signature === 'bad') payload.sig = signer.sign([...texts, 'https://forged.example/'])
  else if (m.signature !== 'none') payload.sig = signer.sign(texts)
  return { status: m.status, body: encryptMirrorPayload(JSON.stringify(payload), st.settings.mirrorKey, st.settings.mirrorIv) }
}

function mirror(ctx: Ctx): Reply | null {
  const env = ctx.params.env ?? ''
  const source = ctx.params.source ?? ''
  if (!(MIRROR_ENVS as readonly string[]).includes(env) || !(MIRROR_SOURCES as readonly string[]).includes(source)) {
    throw new ApiError(404, 'NOT_FOUND', 'not found')
  }
  if (ctx.st.mirrors.get(`${env}/${source}`)?.hang) return null
  const { status, body } = mirrorBody(ctx.st, `${env}/${source}`, ctx.svc.mirrorSigner)
  return { status, body, headers: { 'content-type': 'text/plain; charset=utf-8' } }
}

const member = { auth: true, clientHeaders: true }

export const clientRoutes: Route[] = [
  apiRoute('GET /api/v1/announcements/current', { ...member, handler: announcement }),
  apiRoute('GET /api/client/content-reach-config', { ...member, handler: contentReach }),
  apiRoute('GET /api/client/version-check', { auth: false, clientHeaders: false, handler: versionCheck }),
  apiRoute('POST /api/client/logs/report', { ...member, bodyLimit: 8 << 20, handler: logReport }),
  // The connectivity reporter sends only Content-Type and Authorization.
  apiRoute('POST /api/client/report-connectivity', { auth: true, clientHeaders: false, handler: reportConnectivity }),
  { method: 'GET', pattern: '/mirrors/:env/:source', auth: false, clientHeaders: false, handler: mirror },
]
