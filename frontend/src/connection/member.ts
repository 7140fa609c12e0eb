// The member's side of the connection flow: the session it runs under and the service calls for
// ticket configuration, nodes, tickets and disconnect notices.
import type { DisconnectRequest, MemberNode, MemberPlatform, TicketConfigData, TicketRequest } from '../api/contract'
import type { MemberApiFailure } from '../api/member'
import { memberFetch } from '../api/request'
import { NativeApp } from '../native/bridge'
import { useAppLogStore } from '../stores/appLog'

export type MemberResult<T> = { ok: true; data: T; httpStatus: number } | MemberApiFailure

// What the flow needs from the member session (sign-in, refresh and the identity live there).
export interface MemberPort {
  token(): string | null
  username(): string | null
  /** Runs a call with the current token, refreshing once on an expired token. */
  withMemberToken<T>(call: (token: string) => Promise<MemberResult<T>>): Promise<MemberResult<T>>
  /** Refreshes the member session once; true when a new token came. */
  refresh(): Promise<boolean>
  /** The service device id for a raw device id ("ha:" + 40 hex digits). */
  serviceDeviceId(raw: string): Promise<string>
  /** The platform of request bodies, from the native platform. */
  platform(): Promise<MemberPlatform>
}

export interface NodesReply {
  nodes: MemberNode[]
  ticketEndpoint?: string
}

function failure(status: number, body: unknown, fallback: string): MemberResult<never> {
  const env = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>
  const d = (env.data && typeof env.data === 'object' ? env.data : {}) as Record<string, unknown>
  const r: MemberResult<never> = {
    ok: false,
    errorCode: typeof d.errorCode === 'string' && d.errorCode ? d.errorCode : fallback,
    httpStatus: status,
    message: typeof env.msg === 'string' ? env.msg : '',
  }
  if (typeof d.reason === 'string' && d.reason) r.reason = d.reason
  if (typeof d.retryAfterSeconds === 'number') r.retryAfterSeconds = d.retryAfterSeconds
  if (typeof d.action === 'string' && d.action) r.action = d.action
  return r
}

// Where the page fetches an endpoint the service names. The page reaches the service only through
// the forwarder at its own origin (its Content-Security-Policy allows nothing else, and the
// member's token must go nowhere but the service): a path stays as it is; an https URL on the
// upstream's own host becomes its path, which must lie under /api/; anything else is refused.
export type EndpointTarget = { ok: true; path: string } | { ok: false; reason: string }

const bareHost = (h: string): string => h.trim().toLowerCase().replace(/^\[|\]$/g, '').replace(/\.$/, '')

export function forwarderPath(endpoint: string, upstreamHost: string): EndpointTarget {
  const e = endpoint.trim()
  if (e.startsWith('/')) {
    // "//host/..." and "/\\host/..." name another host.
    if (e.startsWith('//') || e.startsWith('/\\')) return { ok: false, reason: 'names another host' }
    return { ok: true, path: e }
  }
  if (!/^[a-z][a-z0-9+.-]*:/i.test(e)) return { ok: false, reason: 'neither a path nor an absolute URL' }
  let u: URL
  try {
    u = new URL(e)
  } catch {
    return { ok: false, reason: 'not a URL' }
  }
  if (u.protocol !== 'https:') return { ok: false, reason: `scheme ${u.protocol} is not https` }
  const host = bareHost(upstreamHost)
  if (!host || bareHost(u.hostname) !== host) return { ok: false, reason: 'not the upstream host' }
  if (u.username || u.password) return { ok: false, reason: 'carries credentials' }
  if (!u.pathname.startsWith('/api/')) return { ok: false, reason: 'path outside /api/' }
  return { ok: true, path: u.pathname + u.search }
}

function logRefused(endpoint: string, reason: string): void {
  const line = `[member-endpoint] refused endpoint=${JSON.stringify(endpoint.slice(0, 200))} reason=${reason}`
  try {
    if (typeof window !== 'undefined') window.runtime?.EventsEmit('log', line)
  } catch {
    /* the event channel is best effort */
  }
  try {
    useAppLogStore().append(line)
  } catch {
    /* no app log without an active store */
  }
}

async function upstreamHostOrEmpty(): Promise<string> {
  try {
    return String((await NativeApp.GetUpstreamHost()) ?? '')
  } catch {
    return ''
  }
}

// Transport failures come back from the request layer as "NETWORK_ERROR: <name>: <message>" (or
// NETWORK_TIMEOUT), so the error page can tell an unreachable service apart. The ticket calls
// count as successful on `code` 0 with `data` whatever the HTTP status; `strict` ones need 2xx.
async function call<T>(
  method: string,
  url: string,
  token: string,
  fallback: string,
  opts: { version?: string; body?: unknown; signal?: AbortSignal; strict?: boolean } = {},
): Promise<MemberResult<T>> {
  if (!token) return { ok: false, errorCode: 'MEMBER_NO_TOKEN', httpStatus: 0, message: '' }
  const target = forwarderPath(url, url.startsWith('/') ? '' : await upstreamHostOrEmpty())
  if (!target.ok) {
    logRefused(url, target.reason)
    return { ok: false, errorCode: 'MEMBER_ENDPOINT_REFUSED', httpStatus: 0, message: '' }
  }
  const headers: Record<string, string> = {}
  if (opts.version) headers['X-Member-Ticket-Version'] = opts.version
  const reply = await memberFetch<T>(target.path, token, { method, headers, body: opts.body, signal: opts.signal })
  const env = reply.body as { code?: unknown; data?: unknown } | null
  const okStatus = !opts.strict || (reply.httpStatus >= 200 && reply.httpStatus < 300)
  if (okStatus && env && env.code === 0 && (opts.strict || (env.data !== undefined && env.data !== null))) {
    return { ok: true, data: (env.data ?? {}) as T, httpStatus: reply.httpStatus }
  }
  return failure(reply.httpStatus, reply.body, fallback)
}

export const getMemberTicketConfig = (token: string) =>
  call<TicketConfigData>('GET', '/api/v1/member/ticket-config', token, 'MEMBER_TICKET_CONFIG_FAILED', { version: '3' })

export const getMemberNodes = (token: string, endpoint: string | undefined, version: number) =>
  call<NodesReply>('GET', endpoint || '/api/v1/member/nodes', token, 'MEMBER_NODES_FAILED', { version: String(version) })

export async function issueMemberTicket(
  port: MemberPort,
  token: string,
  nodeId: number,
  platform: MemberPlatform,
  rawDeviceId: string,
  endpoint: string | undefined,
  version: number,
): Promise<MemberResult<Record<string, unknown>>> {
  const body: TicketRequest = { deviceId: await port.serviceDeviceId(rawDeviceId), nodeId, platform }
  return call('POST', endpoint || '/api/connection/ticket', token, 'MEMBER_TICKET_FAILED', { version: String(version), body })
}

export async function postMemberDisconnect(
  port: MemberPort,
  token: string,
  nodeId: number,
  platform: MemberPlatform,
  rawDeviceId: string,
  connectionRef: string | null,
  base: string,
  signal: AbortSignal,
): Promise<MemberResult<unknown>> {
  const body: DisconnectRequest = { deviceId: await port.serviceDeviceId(rawDeviceId), nodeId, platform }
  if (connectionRef) body.connectionRef = connectionRef
  return call('POST', `${base}/api/connection/disconnect`, token, 'MEMBER_DISCONNECT_FAILED', { body, signal, strict: true })
}

// The base of the disconnect notice: the ticket endpoint's origin only when it is https on the
// upstream's own host (the notice then goes to that origin's path through the forwarder, like
// every service call); anything else uses the relative path.
export function disconnectBase(ticketEndpoint: string | undefined, upstreamHost: string): string {
  if (!ticketEndpoint || !/^[a-z][a-z0-9+.-]*:\/\//i.test(ticketEndpoint)) return ''
  try {
    const u = new URL(ticketEndpoint)
    const host = bareHost(upstreamHost)
    if (u.protocol === 'https:' && host && bareHost(u.hostname) === host) return `${u.protocol}//${u.host}`
  } catch {
    /* not a URL */
  }
  return ''
}

// The port before the member session is wired: no token, no user.
export const signedOutPort: MemberPort = {
  token: () => null,
  username: () => null,
  withMemberToken: async (c) => c(''),
  refresh: async () => false,
  serviceDeviceId: async () => {
    throw new Error('無法取得裝置 ID')
  },
  platform: async () => 'Linux',
}
