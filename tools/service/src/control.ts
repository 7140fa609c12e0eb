// The control interface (/control/, loopback only): read what the service received or sent
// (e-mail codes, reports, disconnect notices), switch faults on and off, revoke or expire tokens,
// and change settings, announcement, mirrors, nodes and orders at run time.
import type { Announcement, ReachSite } from '../../../frontend/src/api/contract.ts'
import { openSession, revokeSessions } from './auth.ts'
import { parseFaultConfig } from './faults.ts'
import { ApiError, iso, okReply, requireFields, type Reply } from './http.ts'
import type { Ctx, Route } from './route.ts'
import { activeAuthorizations, defaultSettings, findMemberByName, freeTrafficMb, type Member, type MirrorSignature, type MirrorState, type Settings } from './state.ts'
import { settleOrder, type Settlement } from './store.ts'

type Handler = (ctx: Ctx) => Reply | Promise<Reply>

function route(method: Route['method'], pattern: string, handler: Handler): Route {
  return { method, pattern: `/control${pattern}`, auth: false, clientHeaders: false, bodyLimit: 1 << 20, handler }
}

function memberOf(ctx: Ctx): Member {
  const m = findMemberByName(ctx.st, ctx.params.username ?? '')
  if (!m) throw new ApiError(404, 'MEMBER_NOT_FOUND', 'no such member')
  return m
}

function asFaultConfig(body: unknown) {
  try {
    return parseFaultConfig(body ?? {})
  } catch (e) {
    throw new ApiError(422, 'INVALID_REQUEST', (e as Error).message)
  }
}

/** Checks a partial settings object against the defaults' types. */
export function checkSettings(input: unknown): Partial<Settings> {
  if (typeof input !== 'object' || input === null || Array.isArray(input)) throw new Error('settings must be an object')
  const defaults = defaultSettings() as unknown as Record<string, unknown>
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(input)) {
    if (!(k in defaults)) throw new Error(`unknown setting "${k}"`)
    const want = defaults[k]
    const ok = Array.isArray(want) ? Array.isArray(v) && v.every((x) => typeof x === 'string') : typeof v === typeof want && (typeof v !== 'number' || (Number.isFinite(v) && v >= 0))
    if (!ok) throw new Error(`setting "${k}" must be ${Array.isArray(want) ? 'a list of texts' : `a ${typeof want}`}`)
    out[k] = v
  }
  const s = out as Partial<Settings>
  if (s.orderOutcome !== undefined && !['paid', 'failed', 'expired', 'none'].includes(s.orderOutcome)) throw new Error('orderOutcome must be paid, failed, expired or none')
  for (const k of ['mirrorKey', 'mirrorIv'] as const) {
    if (s[k] !== undefined && Buffer.byteLength(s[k]!, 'utf8') !== 16) throw new Error(`${k} must be 16 bytes`)
  }
  if (s.accessTokenTtlSeconds !== undefined && s.accessTokenTtlSeconds < 1) throw new Error('accessTokenTtlSeconds must be at least 1')
  return s
}

function putSettings(ctx: Ctx): Reply {
  let s: Partial<Settings>
  try {
    s = checkSettings(ctx.body)
  } catch (e) {
    throw new ApiError(422, 'INVALID_REQUEST', (e as Error).message)
  }
  Object.assign(ctx.st.settings, s)
  return okReply(ctx.st.settings)
}

function emailCodes(ctx: Ctx): Reply {
  const email = ctx.query.get('email')?.trim().toLowerCase()
  const codes = ctx.st.emailCodes
    .filter((c) => c.code !== null && (!email || c.email === email))
    .map((c) => ({ email: c.email, purpose: c.purpose, code: c.code, sentAt: iso(c.sentAtMs), valid: ctx.now < c.expiresAtMs }))
  return okReply({ codes })
}

function members(ctx: Ctx): Reply {
  const list = [...ctx.st.members.values()].map((m) => ({
    memberAccountId: m.id,
    username: m.username,
    email: m.email,
    subscription: m.subscription.status,
    maxDevices: m.maxDevices,
    devices: activeAuthorizations(ctx.st, m.id).map((a) => ({ authorizationId: a.id, deviceId: a.deviceId, displayName: a.displayName })),
    activeSessions: [...ctx.st.sessions.values()].filter((s) => s.memberId === m.id && !s.revoked).length,
  }))
  return okReply({ members: list })
}

function revoke(ctx: Ctx): Reply {
  return okReply({ revoked: revokeSessions(ctx.st, { memberId: memberOf(ctx).id }) })
}

function expire(ctx: Ctx): Reply {
  const m = memberOf(ctx)
  let expired = 0
  for (const s of ctx.st.sessions.values()) {
    if (s.memberId === m.id && !s.revoked) {
      s.accessExpMs = 0
      expired++
    }
  }
  return okReply({ expired })
}

function putUsage(ctx: Ctx): Reply {
  const m = memberOf(ctx)
  const body = requireFields<{ usedBytes: string }>(ctx.body, { usedBytes: 'string' })
  if (!/^\d{1,20}$/.test(body.usedBytes)) throw new ApiError(422, 'INVALID_REQUEST', 'usedBytes must be a decimal text')
  m.usage.usedBytes = BigInt(body.usedBytes)
  return okReply({ usedBytes: m.usage.usedBytes.toString(), baseBytes: m.usage.baseBytes.toString() })
}

// The member's free traffic: `grantedMb` (optional) replaces the grants with one of that size,
// valid for `validDays` (default 30); `usedMb` is then spent across the valid grants in order.
function putFreeTraffic(ctx: Ctx): Reply {
  const m = memberOf(ctx)
  const body = requireFields<{ usedMb: number; grantedMb?: number; validDays?: number }>(ctx.body, { usedMb: 'int', grantedMb: 'int?', validDays: 'posint?' })
  if (body.usedMb < 0 || (body.grantedMb ?? 0) < 0) throw new ApiError(422, 'INVALID_REQUEST', 'amounts must not be negative')
  if (body.grantedMb !== undefined) {
    m.redeemed = [{ code: 'CONTROL-GRANT', grantedMb: body.grantedMb, usedMb: 0, redeemedAtMs: ctx.now, validUntilMs: ctx.now + (body.validDays ?? 30) * 86_400_000 }]
  }
  let left = body.usedMb
  for (const g of m.redeemed) {
    if (g.validUntilMs <= ctx.now) continue
    g.usedMb = Math.min(g.grantedMb, left)
    left -= g.usedMb
  }
  return okReply({ remainingMb: freeTrafficMb(m, ctx.now), grants: m.redeemed.length })
}

function putPaid(ctx: Ctx): Reply {
  const m = memberOf(ctx)
  const v = (ctx.body as { paidVpnAccessEnabled?: unknown } | null)?.paidVpnAccessEnabled
  if (v !== null && typeof v !== 'boolean') throw new ApiError(422, 'INVALID_REQUEST', 'paidVpnAccessEnabled must be true, false or null')
  m.paidOverride = v
  return okReply({ paidVpnAccessEnabled: v })
}

function legacySession(ctx: Ctx): Reply {
  return okReply(openSession(ctx.svc, memberOf(ctx), 0, ctx.now))
}

function putAnnouncement(ctx: Ctx): Reply {
  const body = requireFields<{ announcement: Announcement | null }>(ctx.body, {})
  const a = body.announcement
  if (a !== null) {
    requireFields(a, { id: 'posint', revision: 'posint', title: 'nonempty', body: 'nonempty', publishedAt: 'nonempty', expiresAt: 'string?' })
    a.expiresAt = a.expiresAt ?? null
  }
  ctx.st.announcement = a ?? null
  return okReply({ announcement: ctx.st.announcement })
}

function mirrorKey(ctx: Ctx): string {
  const key = `${ctx.params.env}/${ctx.params.source}`
  if (!ctx.st.mirrors.has(key)) throw new ApiError(404, 'NOT_FOUND', 'no such mirror')
  return key
}

function putMirror(ctx: Ctx): Reply {
  const key = mirrorKey(ctx)
  const body = requireFields<{ websiteUrls?: unknown; raw?: string; status?: number; signature?: string; hang?: boolean }>(ctx.body, {
    raw: 'string?',
    status: 'posint?',
    signature: 'string?',
    hang: 'boolean?',
  })
  const status = body.status ?? 200
  if (status < 100 || status > 599) throw new ApiError(422, 'INVALID_REQUEST', 'invalid status')
  const signature = (body.signature ?? 'valid') as MirrorSignature
  if (!['valid', 'none', 'bad'].includes(signature)) throw new ApiError(422, 'INVALID_REQUEST', 'signature must be valid, none or bad')
  const state: MirrorState =
    body.raw !== undefined ? { mode: 'raw', raw: body.raw, status } : { mode: 'ok', websiteUrls: body.websiteUrls, status, signature }
  if (body.hang) state.hang = true
  ctx.st.mirrors.set(key, state)
  return okReply(state)
}

function putContentReach(ctx: Ctx): Reply {
  const body = requireFields<{ version?: number; livestreamReachSites?: ReachSite[]; fiveSites?: ReachSite[] }>(ctx.body, {
    version: 'int?',
    livestreamReachSites: 'array?',
    fiveSites: 'array?',
  })
  const c = ctx.st.contentReach
  if (body.version !== undefined) c.version = body.version
  if (body.livestreamReachSites !== undefined) c.live = body.livestreamReachSites
  if (body.fiveSites !== undefined) c.five = body.fiveSites
  return okReply(c)
}

function deleteMirror(ctx: Ctx): Reply {
  ctx.st.mirrors.set(mirrorKey(ctx), { mode: 'ok', status: 200 })
  return okReply({})
}

async function putNode(ctx: Ctx): Promise<Reply> {
  const node = ctx.st.nodes.find((n) => String(n.nodeId) === ctx.params.nodeId)
  if (!node) throw new ApiError(404, 'NODE_NOT_FOUND', 'no such node')
  const body = requireFields<{ probe?: string; health?: string; withdrawn?: boolean }>(ctx.body, { probe: 'string?', health: 'string?', withdrawn: 'boolean?' })
  if (body.withdrawn !== undefined) node.withdrawn = body.withdrawn
  if (body.health !== undefined) {
    if (!['healthy', 'degraded', 'maintenance'].includes(body.health)) throw new ApiError(422, 'INVALID_REQUEST', 'invalid health')
    node.health = body.health as typeof node.health
  }
  if (body.probe !== undefined) {
    if (body.probe !== 'open' && body.probe !== 'closed') throw new ApiError(422, 'INVALID_REQUEST', 'probe must be open or closed')
    await ctx.svc.probes.set(node, body.probe === 'open')
  }
  return okReply({ nodeId: node.nodeId, health: node.health, probe: node.probe, probePort: node.probePort, withdrawn: node.withdrawn === true })
}

function settle(ctx: Ctx): Reply {
  const o = ctx.st.orders.get(ctx.params.orderId ?? '')
  if (!o) throw new ApiError(404, 'ORDER_NOT_FOUND', 'no such order')
  const body = requireFields<{ outcome: string }>(ctx.body, { outcome: 'nonempty' })
  if (!['paid', 'failed', 'expired'].includes(body.outcome)) throw new ApiError(422, 'INVALID_REQUEST', 'outcome must be paid, failed or expired')
  settleOrder(ctx.st, o, body.outcome as Settlement, ctx.now)
  return okReply({ orderId: o.orderId, paymentStatus: o.paymentStatus, entitlementStatus: o.entitlementStatus })
}

async function reset(ctx: Ctx): Promise<Reply> {
  let s: Partial<Settings> | undefined
  try {
    s = checkSettings((ctx.body as { settings?: unknown } | null | undefined)?.settings ?? {})
  } catch (e) {
    throw new ApiError(422, 'INVALID_REQUEST', (e as Error).message)
  }
  await ctx.svc.reset(s)
  return okReply({})
}

export const controlRoutes: Route[] = [
  route('GET', '/health', (ctx) => okReply({ url: ctx.svc.url, routes: ctx.svc.routeNames })),
  route('GET', '/settings', (ctx) => okReply(ctx.st.settings)),
  route('PUT', '/settings', putSettings),
  route('GET', '/faults', (ctx) => okReply(ctx.svc.faults.snapshot())),
  route('PUT', '/faults', (ctx) => (ctx.svc.faults.replace(asFaultConfig(ctx.body)), okReply(ctx.svc.faults.snapshot()))),
  route('POST', '/faults', (ctx) => (ctx.svc.faults.add(asFaultConfig(ctx.body)), okReply(ctx.svc.faults.snapshot()))),
  route('DELETE', '/faults', (ctx) => (ctx.svc.faults.clear(), okReply(ctx.svc.faults.snapshot()))),
  route('GET', '/calls', (ctx) => okReply({ calls: Object.fromEntries(ctx.svc.calls) })),
  route('DELETE', '/calls', (ctx) => (ctx.svc.calls.clear(), okReply({ calls: {} }))),
  route('GET', '/members', members),
  route('POST', '/members/:username/revoke', revoke),
  route('POST', '/members/:username/expire', expire),
  route('PUT', '/members/:username/usage', putUsage),
  route('PUT', '/members/:username/free-traffic', putFreeTraffic),
  route('PUT', '/members/:username/paid', putPaid),
  route('POST', '/members/:username/legacy-session', legacySession),
  route('GET', '/email-codes', emailCodes),
  route('GET', '/reports', (ctx) => okReply({ reports: ctx.st.reports })),
  route('GET', '/connectivity', (ctx) => okReply({ events: [...ctx.st.connectivity.values()] })),
  route('GET', '/disconnects', (ctx) => okReply({ notices: ctx.st.disconnects.map((d) => ({ ...d, at: iso(d.atMs) })) })),
  route('GET', '/nodes', (ctx) => okReply({ nodes: ctx.st.nodes })),
  route('PUT', '/nodes/:nodeId', putNode),
  route('PUT', '/announcement', putAnnouncement),
  route('PUT', '/content-reach', putContentReach),
  route('GET', '/mirror-signing-key', (ctx) => okReply({ algorithm: ctx.svc.mirrorSigner.algorithm, publicKey: ctx.svc.mirrorSigner.publicKey })),
  route('PUT', '/mirrors/:env/:source', putMirror),
  route('DELETE', '/mirrors/:env/:source', deleteMirror),
  route('GET', '/orders', (ctx) => okReply({ orders: [...ctx.st.orders.values()].map(({ idempotencyKey: _k, ...o }) => o) })),
  route('POST', '/orders/:orderId/settle', settle),
  route('POST', '/reset', reset),
]
