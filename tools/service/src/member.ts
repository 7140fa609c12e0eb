// Member calls: ticket configuration, nodes, tickets and disconnect notices, subscription, usage
// and history, account profile and devices, redeem codes.
import type {
  AccountDevice,
  AccountProfileData,
  DevicesData,
  DisconnectData,
  DisconnectRequest,
  HistoryPage,
  MemberNode,
  NodesData,
  RedeemData,
  RedeemRecord,
  RedeemRecordsData,
  RedeemRequest,
  RemoveDeviceData,
  SubscriptionData,
  TicketConfigData,
  TicketData,
  TicketProfile,
  TicketProtocol,
  TicketRequest,
  UsageData,
} from '../../../frontend/src/api/contract.ts'
import { maskDeviceId, revokeSessions } from './auth.ts'
import { randomBytes, randomUUID } from 'node:crypto'
import { connectionRef, randomId } from './crypto.ts'
import { ApiError, iso, okReply, queryInt, requireFields, type Reply } from './http.ts'
import { PROBE_HOST } from './probes.ts'
import { apiRoute, type Ctx, type Route } from './route.ts'
import { settleOrders } from './store.ts'
import {
  activeAuthorizations,
  availableBytes,
  entitlementProblem,
  freeTrafficMb,
  quotaExhausted,
  refreshSubscription,
  type Member,
  type Node,
  type State,
} from './state.ts'

const CONNECTION_REF_RE = /^cr_[A-Za-z0-9_-]{32}$/
const DAY = 86_400_000
const PLATFORMS = new Set(['Windows', 'macOS', 'Linux'])

// An endpoint as the service names it: a path, or with `absoluteEndpoints` an https URL on the
// host the call came to (as a deployment behind its own domain answers).
function endpoint(ctx: Ctx, path: string): string {
  if (!ctx.st.settings.absoluteEndpoints) return path
  return `https://${ctx.req.headers.host ?? 'localhost'}${path}`
}

function ticketConfig(ctx: Ctx): Reply {
  const data: TicketConfigData = {
    connectTicketVersion: ctx.st.settings.connectTicketVersion,
    nodesEndpoint: endpoint(ctx, '/api/v1/member/nodes'),
    ticketEndpoint: endpoint(ctx, '/api/connection/ticket'),
    refreshBeforeExpirySeconds: ctx.st.settings.refreshBeforeExpirySeconds,
  }
  return okReply(data)
}

function nodeView(n: Node): MemberNode {
  const probed = n.probe !== 'none' && n.probePort !== null
  return {
    nodeId: n.nodeId,
    displayName: n.displayName,
    region: n.region,
    probeIp: probed ? PROBE_HOST : null,
    probePort: probed ? n.probePort : null,
    health: n.health,
  }
}

function nodes(ctx: Ctx): Reply {
  const data: NodesData = { nodes: ctx.st.nodes.filter((n) => !n.withdrawn).map(nodeView) }
  if (ctx.st.settings.absoluteEndpoints) data.ticketEndpoint = endpoint(ctx, '/api/connection/ticket')
  return okReply(data)
}

/** The ticket's sessions live as long as the ticket. */
function buildTicket(st: State, node: Node, now: number): { data: TicketData; expiresAtMs: number } {
  const ttl = st.settings.ticketTtlSeconds
  const expiresAtMs = now + ttl * 1000
  const expSec = Math.floor(expiresAtMs / 1000)
  const noExpiry = st.settings.ticketsWithoutExpiry
  const session = () => (noExpiry ? { token: randomId('ps_', 24) } : { token: randomId('ps_', 24), expiresAt: expSec, expired: expSec })
  const base = { productionProof: null, productionVisible: false, innerEndpoint: null }
  const host = node.server
  const profiles: TicketProfile[] = [
    { ...base, protocol: 'sk6-direct', server: host, serverPort: 8443, publicParams: { serverName: host }, auth: {}, profileSession: session() },
    {
      ...base,
      protocol: 'sk6-anytls',
      server: host,
      serverPort: 9443,
      publicParams: { serverName: host },
      auth: { password: randomId('', 18) },
      profileSession: session(),
      innerEndpoint: { server: '10.200.0.1', serverPort: 8443 },
    },
    {
      ...base,
      protocol: 'sk6-ws-cdn',
      server: `cdn-${host}`,
      serverPort: 443,
      publicParams: { serverName: `cdn-${host}`, path: '/ws', host: `cdn-${host}` },
      auth: {},
      profileSession: session(),
    },
    {
      ...base,
      protocol: 'vless-reality',
      server: host,
      serverPort: 443,
      publicParams: { serverName: 'www.reality-cover.example', publicKey: randomId('', 32), shortId: st.settings.freshShortId ? randomBytes(4).toString('hex') : 'a1b2c3d4', flow: 'xtls-rprx-vision' },
      auth: { uuid: randomUUID() },
      profileSession: null,
    },
    { ...base, protocol: 'trojan', server: host, serverPort: 4443, publicParams: { serverName: host, alpn: 'h2,http/1.1' }, auth: { password: randomId('', 18) }, profileSession: null },
    {
      ...base,
      protocol: 'hysteria2',
      server: host,
      serverPort: 8444,
      publicParams: { serverName: host, alpn: 'h3', obfuscationType: 'salamander' },
      auth: { password: randomId('', 18), obfuscationPassword: randomId('', 12) },
      profileSession: null,
      productionProof: { exitIps: [node.exitIp] },
      productionVisible: true,
    },
  ]
  const fallbackPriority: TicketProtocol[] = ['sk6-direct', 'sk6-anytls', 'vless-reality', 'hysteria2', 'trojan', 'sk6-ws-cdn']
  const data: TicketData = {
    connectTicketVersion: st.settings.connectTicketVersion,
    nodeId: node.nodeId,
    profiles,
    fallbackPriority,
    nodeConfigJson: { nodeId: node.nodeId, region: node.region, expectedExitIps: [node.exitIp], egressIps: [node.exitIp] },
    connectionRef: connectionRef(),
    ...(noExpiry ? {} : { expiresAt: iso(expiresAtMs), ttlSeconds: ttl }),
  }
  return { data, expiresAtMs }
}

function checkDeviceOfToken(ctx: Ctx, deviceId: string): void {
  if (ctx.authorization && ctx.authorization.deviceId !== deviceId) {
    throw new ApiError(403, 'DEVICE_POLICY_RESTRICTED', 'the device id does not belong to this sign-in')
  }
}

function ticket(ctx: Ctx): Reply {
  const body = requireFields<TicketRequest>(ctx.body, { deviceId: 'nonempty', nodeId: 'posint', platform: 'nonempty' })
  if (!PLATFORMS.has(body.platform)) throw new ApiError(422, 'INVALID_REQUEST', 'invalid field: platform', { reason: 'platform' })
  checkDeviceOfToken(ctx, body.deviceId)
  const node = ctx.st.nodes.find((n) => n.nodeId === body.nodeId && !n.withdrawn)
  if (!node) throw new ApiError(404, 'NODE_NOT_FOUND', 'node not offered', { reason: 'node_not_listed' })
  if (node.health === 'maintenance') {
    throw new ApiError(503, 'BACKEND_TEMPORARY_FAILURE', 'node in maintenance', { reason: 'maintenance', retryAfterSeconds: 30, action: 'retry_later' })
  }
  const problem = entitlementProblem(ctx.member, ctx.now)
  if (problem) throw new ApiError(403, problem.errorCode, problem.errorCode, { reason: problem.reason })
  if (ctx.st.settings.sameTicketWhileValid) {
    const live = [...ctx.st.connections.values()].findLast(
      (c) => c.memberId === ctx.member.id && c.deviceId === body.deviceId && c.nodeId === node.nodeId && c.expiresAtMs > ctx.now,
    )
    if (live) return okReply(live.ticket)
  }
  const { data, expiresAtMs } = buildTicket(ctx.st, node, ctx.now)
  for (const [ref, c] of ctx.st.connections) if (c.expiresAtMs < ctx.now - DAY) ctx.st.connections.delete(ref)
  ctx.st.connections.set(data.connectionRef, {
    ticket: data,
    ref: data.connectionRef,
    memberId: ctx.member.id,
    nodeId: node.nodeId,
    deviceId: body.deviceId,
    issuedAtMs: ctx.now,
    expiresAtMs,
  })
  return okReply(data)
}

function disconnect(ctx: Ctx): Reply {
  const body = requireFields<DisconnectRequest>(ctx.body, { deviceId: 'nonempty', nodeId: 'posint', platform: 'nonempty', connectionRef: 'string?' })
  if (body.connectionRef !== undefined && body.connectionRef !== null && !CONNECTION_REF_RE.test(body.connectionRef)) {
    throw new ApiError(422, 'INVALID_REQUEST', 'invalid field: connectionRef', { reason: 'connectionRef' })
  }
  checkDeviceOfToken(ctx, body.deviceId)
  const ref = body.connectionRef ?? null
  const conn = ref ? ctx.st.connections.get(ref) : undefined
  const known = conn !== undefined && conn.memberId === ctx.member.id
  if (known) ctx.st.connections.delete(ref!)
  ctx.st.disconnects.push({ memberId: ctx.member.id, nodeId: body.nodeId, deviceId: body.deviceId, platform: body.platform, connectionRef: ref, known, atMs: ctx.now })
  if (ctx.st.disconnects.length > 1000) ctx.st.disconnects.shift()
  const data: DisconnectData = { recorded: known }
  return okReply(data)
}

export function subscriptionView(m: Member, now: number): SubscriptionData {
  refreshSubscription(m, now)
  const sub = m.subscription
  return {
    status: sub.status,
    paidVpnAccessEnabled: m.paidOverride ?? sub.status === 'ACTIVE',
    subscriptionVersion: sub.version,
    validUntil: sub.validUntilMs === null ? null : iso(sub.validUntilMs),
    productId: sub.productId,
  }
}

function subscription(ctx: Ctx): Reply {
  settleOrders(ctx.st, ctx.member, ctx.now)
  const data = subscriptionView(ctx.member, ctx.now)
  // A member without a subscription has none to show, unless its paid flag was set by hand.
  if (data.status === 'NO_SUBSCRIPTION' && (ctx.member.paidOverride ?? null) === null) throw new ApiError(404, 'NO_SUBSCRIPTION', 'no subscription')
  return okReply(data)
}

export function usageView(m: Member, now: number): UsageData {
  refreshSubscription(m, now)
  const u = m.usage
  const expired = m.subscription.status === 'EXPIRED'
  const metered = u.policy !== null && u.policy !== 'RECORD_NO_DEBIT'
  const exhausted = quotaExhausted(m)
  const periodId = `p_${m.id}_${u.generation}`
  return {
    quotaPolicy: u.policy,
    availableBytes: metered ? availableBytes(m).toString() : '0',
    accountUsedBytes: u.usedBytes.toString(),
    baseQuotaBytes: metered ? u.baseBytes.toString() : '0',
    nextResetPolicy: metered ? { periodQuotaBytes: u.baseBytes.toString() } : null,
    periodStart: metered ? iso(u.periodStartMs) : null,
    scheduledPeriodEnd: metered ? iso(u.periodEndMs) : null,
    quotaValidUntil: metered ? iso(u.periodEndMs) : null,
    periodEnd: metered ? iso(u.periodEndMs) : null,
    nextRefreshAt: metered ? iso(u.periodEndMs) : null,
    resetEligibility: {
      eligible: metered && exhausted && !expired,
      reason: expired ? 'SUBSCRIPTION_EXPIRED' : exhausted ? null : 'QUOTA_NOT_EXHAUSTED',
      periodId: metered ? periodId : null,
      generationId: metered ? `gen_${u.generation}` : null,
      quotaValidUntil: metered ? iso(u.periodEndMs) : null,
    },
    resetCount: u.resetCount,
    dataStatus: expired ? 'UNAVAILABLE' : 'OK',
    reasons: expired ? ['SUBSCRIPTION_EXPIRED'] : exhausted ? ['PERIOD_QUOTA_EXHAUSTED'] : [],
  }
}

function usage(ctx: Ctx): Reply {
  settleOrders(ctx.st, ctx.member, ctx.now)
  return okReply(usageView(ctx.member, ctx.now))
}

/** A page of a list: `cursor` is the index to start at (as the service hands it out). */
export function page<T>(ctx: Ctx, all: T[]): { items: T[]; nextCursor: string | null } {
  const limit = queryInt(ctx.query, 'limit', 20, 1, 100)
  const cursor = queryInt(ctx.query, 'cursor', 0, 0, 1_000_000_000)
  const items = all.slice(cursor, cursor + limit)
  return { items, nextCursor: cursor + limit < all.length ? String(cursor + limit) : null }
}

function history(ctx: Ctx): Reply {
  settleOrders(ctx.st, ctx.member, ctx.now)
  const newestFirst = [...ctx.member.history].reverse()
  const data: HistoryPage = { ...page(ctx, newestFirst), dataStatus: 'OK' }
  return okReply(data)
}

function profile(ctx: Ctx): Reply {
  const m = ctx.member
  const data: AccountProfileData = {
    username: m.username,
    email: m.email,
    tierName: m.tierName,
    downloadLimitMbps: m.downloadLimitMbps,
    memberAccountId: m.id,
  }
  return okReply(data)
}

function devices(ctx: Ctx): Reply {
  const list: AccountDevice[] = activeAuthorizations(ctx.st, ctx.member.id).map((a) => ({
    authorizationId: a.id,
    displayName: a.displayName,
    platform: a.platform,
    appVersion: a.appVersion,
    deviceId: maskDeviceId(a.deviceId),
    lastSeenAt: iso(a.lastSeenAtMs),
    status: a.status,
    currentDevice: a.id === ctx.authorization?.id,
  }))
  const data: DevicesData = { devices: list, maxDevices: ctx.member.maxDevices }
  return okReply(data)
}

function removeDevice(ctx: Ctx): Reply {
  const raw = ctx.params.authorizationId ?? ''
  if (!/^[1-9]\d{0,9}$/.test(raw)) throw new ApiError(422, 'INVALID_REQUEST', 'invalid authorization id', { reason: 'authorizationId' })
  const a = ctx.st.authorizations.get(Number(raw))
  if (!a || a.memberId !== ctx.member.id || a.status !== 'active') throw new ApiError(404, 'DEVICE_NOT_FOUND', 'device not found')
  a.status = 'revoked'
  revokeSessions(ctx.st, { authorizationId: a.id })
  const data: RemoveDeviceData = { authorizationId: a.id, removed: true }
  return okReply(data)
}

function redeem(ctx: Ctx): Reply {
  const body = requireFields<RedeemRequest>(ctx.body, { code: 'string' })
  const m = ctx.member
  const codeText = body.code.trim().toUpperCase()
  const fail = (errorCode: string, msg: string, status = 400) => new ApiError(status, errorCode, msg)
  if (codeText === '' || codeText.length > 64) throw fail('INVALID', '序号格式错误')
  refreshSubscription(m, ctx.now)
  if (m.subscription.status === 'ACTIVE') throw fail('ACTIVE_EXISTS', '已有使用中的权益', 409)
  const code = ctx.st.redeemCodes.get(codeText)
  if (!code) throw fail('INVALID', '序号不存在', 404)
  if (code.state !== 'ok') throw fail(code.state, code.state.toLowerCase())
  if (m.redeemed.some((g) => g.code === code.code)) throw fail('REDEEM_LIMIT', '兑换次数已达上限', 409)
  const grant = { code: code.code, grantedMb: code.grantedMb, usedMb: 0, redeemedAtMs: ctx.now, validUntilMs: ctx.now + code.validDays * DAY }
  m.redeemed.push(grant)
  const data: RedeemData = { grantedMb: grant.grantedMb, remainingMb: freeTrafficMb(m, ctx.now), validUntil: iso(grant.validUntilMs) }
  return okReply(data)
}

function redeemRecords(ctx: Ctx): Reply {
  const m = ctx.member
  const records: RedeemRecord[] = [...m.redeemed].reverse().map((g) => {
    const remainingMb = Math.max(0, g.grantedMb - g.usedMb)
    return {
      code: g.code,
      grantedMb: g.grantedMb,
      usedMb: g.usedMb,
      remainingMb,
      redeemedAt: iso(g.redeemedAtMs),
      validUntil: iso(g.validUntilMs),
      status: g.validUntilMs <= ctx.now ? 'EXPIRED' : remainingMb === 0 ? 'USED_UP' : 'ACTIVE',
    }
  })
  const data: RedeemRecordsData = { remainingMb: freeTrafficMb(m, ctx.now), records }
  return okReply(data)
}

const member = { auth: true, clientHeaders: true }

export const memberRoutes: Route[] = [
  apiRoute('GET /api/v1/member/ticket-config', { ...member, ticketVersion: true, handler: ticketConfig }),
  apiRoute('GET /api/v1/member/nodes', { ...member, ticketVersion: true, handler: nodes }),
  apiRoute('POST /api/connection/ticket', { ...member, ticketVersion: true, handler: ticket }),
  apiRoute('POST /api/connection/disconnect', { ...member, handler: disconnect }),
  apiRoute('GET /api/v1/me/subscription', { ...member, handler: subscription }),
  apiRoute('GET /api/v1/me/subscription/usage', { ...member, handler: usage }),
  apiRoute('GET /api/v1/me/subscription/history', { ...member, handler: history }),
  apiRoute('GET /api/v1/account/profile', { ...member, handler: profile }),
  apiRoute('GET /api/v1/account/devices', { ...member, handler: devices }),
  apiRoute('DELETE /api/v1/account/devices/:authorizationId', { ...member, handler: removeDevice }),
  apiRoute('POST /api/v1/member/redeem', { ...member, handler: redeem }),
  apiRoute('GET /api/v1/member/redeem/records', { ...member, handler: redeemRecords }),
]
