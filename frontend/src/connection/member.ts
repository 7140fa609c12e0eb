// The member's side of the connection flow: the session it runs under and the service calls for
// ticket configuration, nodes, tickets and disconnect notices.
import type { DisconnectRequest, MemberNode, MemberPlatform, TicketConfigData, TicketRequest } from '../api/contract'
import type { MemberApiFailure } from '../api/member'
import { memberFetch } from '../api/request'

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
  const headers: Record<string, string> = {}
  if (opts.version) headers['X-Member-Ticket-Version'] = opts.version
  const reply = await memberFetch<T>(url, token, { method, headers, body: opts.body, signal: opts.signal })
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
// upstream's own host; anything else uses the relative path, so the member's token never goes to
// another origin or travels in the clear.
export function disconnectBase(ticketEndpoint: string | undefined, upstreamHost: string): string {
  if (!ticketEndpoint || !/^[a-z][a-z0-9+.-]*:\/\//i.test(ticketEndpoint)) return ''
  try {
    const u = new URL(ticketEndpoint)
    const host = upstreamHost.trim().toLowerCase().replace(/\.$/, '')
    if (u.protocol === 'https:' && host && u.hostname.toLowerCase() === host) return `${u.protocol}//${u.host}`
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
