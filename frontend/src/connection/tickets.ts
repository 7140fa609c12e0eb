// Fetching a connection ticket: the back-off windows that may refuse the attempt, the ticket
// configuration and node list, the ticket with its HTTP 409 repeats, the windows a failure opens,
// and the disconnect-notice record a success leaves. The pure parts live in `ticket.ts` and
// `backoff.ts`.
import { TicketBackoff } from './backoff'
import { vpnDeps, type PerConnectCalls } from './deps'
import { disconnectBase, getMemberNodes, getMemberTicketConfig, issueMemberTicket, type MemberResult } from './member'
import type { DisconnectNotice } from './notice'
import { memberStarted } from './origins'
import { RecoveryExplicitStopError, type ConnectOrigin, type LogLevel } from './state'
import { checkConfigVersion, flattenMemberTicket, Repeat409, ticketVersionAccepted } from './ticket'
import type { ServerList } from '../servers/loading'
import type { ServerEntry } from '../servers/list'

export interface TicketDiagnostics {
  httpStatus?: number
  errorCode?: string
  action?: string
  retryAfterSeconds?: number
  emptyList?: boolean
}

export interface TicketInputs {
  server: ServerEntry
  token: string
  expired: number
  notes: Record<string, unknown>
  expiresAt: unknown
  ttlSeconds: unknown
  refreshBeforeExpirySeconds: unknown
  sessionExpiry: number
  earliestSessionExpiry: number
  fetchedAt: number
}

const CONNECTION_REF = /^cr_[A-Za-z0-9_-]{32}$/

export interface TicketFetchNeeds {
  log: (text: string, level?: LogLevel) => void
  notice: Pick<DisconnectNotice, 'newGeneration' | 'record' | 'takeOrphan' | 'notify'>
  list: Pick<ServerList, 'servers' | 'cancelPendingClear'>
  calls: Pick<PerConnectCalls, 'rawDeviceId' | 'upstreamHost'>
}

export function createTicketFetch({ log, notice, list, calls }: TicketFetchNeeds) {
  const backoff = new TicketBackoff(
    () => vpnDeps().now(),
    (line) => log(line, 'info'),
  )

  async function fetchConnectTicket(
    server: ServerEntry,
    origin: ConnectOrigin,
    quick: boolean,
    nodeHint: number | null,
    diag: TicketDiagnostics,
  ): Promise<TicketInputs> {
    const d = vpnDeps()
    const m = d.member
    const startedAt = d.now()
    if (!m.token()) throw new Error('未登入會員')
    const t0 = d.now()
    let raw = ''
    try {
      raw = await calls.rawDeviceId()
    } finally {
      log(`[vpn579-rt-deviceid] ms=${vpnDeps().now() - t0} origin=${origin} ok=${raw ? 1 : 0}`)
    }
    if (!raw) throw new Error('無法取得裝置 ID')
    const nodeKey = String(server.reportNodeId ?? server.id)
    const refused = backoff.refuse(nodeKey, origin, quick)
    if (refused) {
      diag.retryAfterSeconds = Math.ceil(refused.remainMs / 1000)
      throw new Error(refused.code)
    }
    const fill = (r: MemberResult<unknown>): void => {
      if (r.ok) return
      diag.httpStatus = r.httpStatus
      diag.errorCode = r.errorCode
      diag.action = r.action
      diag.retryAfterSeconds = r.retryAfterSeconds
    }
    const cfg = await m.withMemberToken((t) => getMemberTicketConfig(t))
    if (!cfg.ok) {
      fill(cfg)
      vpnDeps().dispatch('vpn501:recheck')
      throw new Error(`MEMBER_TICKET_CONFIG:${cfg.errorCode}`)
    }
    const version = checkConfigVersion(cfg.data.connectTicketVersion)
    const nodes = await m.withMemberToken((t) => getMemberNodes(t, cfg.data.nodesEndpoint, version))
    if (!nodes.ok) {
      fill(nodes)
      throw new Error(`MEMBER_NODES:${nodes.errorCode}`)
    }
    const found = Array.isArray(nodes.data.nodes) ? nodes.data.nodes : []
    if (found.length === 0) {
      diag.emptyList = true
      throw new Error('NO_MEMBER_NODE')
    }
    const want = nodeHint ?? server.reportNodeId ?? server.id
    let node = found.find((n) => n.nodeId === want)
    if (!node) {
      if (nodeHint !== null) throw new Error('NO_MEMBER_NODE')
      node = found[0]
    }
    const endpoint = nodes.data.ticketEndpoint || cfg.data.ticketEndpoint
    const generation = notice.newGeneration()
    const platform = await m.platform()
    const repeat = new Repeat409(startedAt)
    let res = await m.withMemberToken((t) => issueMemberTicket(m, t, node.nodeId, platform, raw, endpoint, version))
    while (!res.ok) {
      const next = repeat.next(res.httpStatus, res.errorCode, vpnDeps().now())
      if (!next) break
      log(`[vpn635-409-retry] code=${res.errorCode} n=${next.n} wait_ms=${next.wait} node=${node.nodeId} origin=${origin}`)
      await vpnDeps().sleep(next.wait)
      res = await m.withMemberToken((t) => issueMemberTicket(m, t, node.nodeId, platform, raw, endpoint, version))
    }
    if (!res.ok) {
      const reason = res.reason ?? '-'
      log(
        `[ticket-backoff-fail] code=${res.errorCode} reason=${reason} retry_after=${res.retryAfterSeconds ?? '-'} node=${node.nodeId} origin=${origin} quick=${quick ? 1 : 0}`,
      )
      let globalOpened = false
      if (res.errorCode === 'BACKEND_TEMPORARY_FAILURE' && res.reason === 'rate_limited') {
        backoff.open('rate_limit', null, res.retryAfterSeconds)
        globalOpened = true
      } else if (res.errorCode === 'MEMBER_V3_MATERIALIZATION_PENDING' && memberStarted(origin) && quick && node.nodeId > 0) {
        backoff.open('pending', String(node.nodeId), res.retryAfterSeconds)
      }
      fill(res)
      if (globalOpened) throw new Error('MEMBER_TICKET:RATE_LIMITED')
      vpnDeps().dispatch('vpn501:recheck')
      throw new Error(`MEMBER_TICKET:${res.errorCode}`)
    }
    if (repeat.total > 0) log(`[vpn635-409-ok] n=${repeat.total} node=${node.nodeId}`)
    backoff.closePending(String(node.nodeId), 'success')
    list.cancelPendingClear()
    const ticket = res.data
    const ref = typeof ticket.connectionRef === 'string' && CONNECTION_REF.test(ticket.connectionRef) ? ticket.connectionRef : null
    let host = ''
    try {
      host = await calls.upstreamHost()
    } catch {
      host = ''
    }
    notice.record({ nodeId: node.nodeId, connectionRef: ref, base: disconnectBase(endpoint, host), generation })
    if (notice.takeOrphan()) {
      void notice.notify('orphan_ticket')
      throw new RecoveryExplicitStopError('connect-after-ticket')
    }
    if (!ticketVersionAccepted(version, ticket)) throw new Error('MEMBER_TICKET_VERSION_MISMATCH')
    const flat = flattenMemberTicket(ticket)
    log(`[member-v3] ticket 已攤平 ${JSON.stringify(flat.notes)}`)
    const listed = list.servers.value.find((s) => s.id === node.nodeId)
    const base = listed ?? server
    return {
      server: {
        ...base,
        id: node.nodeId,
        reportNodeId: node.nodeId,
        ip: flat.address.ip,
        port: flat.address.port,
        config: JSON.stringify(flat.nodeConfig),
      },
      token: flat.token,
      expired: flat.sessionExpiry,
      notes: flat.notes,
      expiresAt: ticket.expiresAt,
      ttlSeconds: ticket.ttlSeconds,
      refreshBeforeExpirySeconds: cfg.data.refreshBeforeExpirySeconds,
      sessionExpiry: flat.sessionExpiry,
      earliestSessionExpiry: flat.earliestSessionExpiry,
      fetchedAt: vpnDeps().now(),
    }
  }

  // The member overrides a node's pending window from the error page and connects.
  function overridePendingWindow(nodeId: number): void {
    const key = String(nodeId)
    const remain = backoff.remainMs('pending', key)
    const w = backoff.pending.get(key)
    const attempts = w?.attempts ?? 0
    backoff.closePending(key, 'override')
    log(`[ticket-backoff-override] node=${key} action=${remain > 0 ? 'override' : 'override_expired'} remain_ms=${remain} attempts=${attempts}`)
  }

  function backoffRemainMs(kind: 'rate_limit' | 'pending', nodeId?: number): number {
    backoff.expire()
    return backoff.remainMs(kind, nodeId === undefined ? undefined : String(nodeId))
  }

  function resetTicketBackoff(): void {
    backoff.reset()
  }

  return { fetchConnectTicket, overridePendingWindow, backoffRemainMs, resetTicketBackoff }
}
export type TicketFetch = ReturnType<typeof createTicketFetch>
