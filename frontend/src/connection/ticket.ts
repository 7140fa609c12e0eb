// The connection ticket: version checks, flattening into the node configuration the profile
// builder reads, and the repeat schedule for the service's HTTP 409 answers.
import { FAMILY } from '../profile'
import { isObj } from '../api/member'

type Obj = Record<string, unknown>
const str = (v: unknown): string => (typeof v === 'string' ? v.trim() : '')
const port = (v: unknown): number => (typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535 ? v : 0)

export class TicketError extends Error {
  constructor(code: string) {
    super(code)
    this.name = 'TicketError'
  }
}

// The configuration's version must be 2 or 3.
export function checkConfigVersion(v: unknown): 2 | 3 {
  if (v === undefined || v === null || v === '') throw new TicketError('MEMBER_TICKET_VERSION_MISSING')
  if (v !== 2 && v !== 3) throw new TicketError('MEMBER_TICKET_VERSION_UNSUPPORTED')
  return v
}

// With version 2 a ticket stating another numeric version is refused; with version 3 a ticket
// stating 3 passes, another number is refused, and one without a version passes only with profiles.
export function ticketVersionAccepted(configVersion: 2 | 3, ticket: Obj): boolean {
  const v = ticket.connectTicketVersion
  const numeric = typeof v === 'number' && Number.isFinite(v)
  if (configVersion === 2) return !numeric || v === 2
  if (numeric) return v === 3
  return Array.isArray(ticket.profiles) && ticket.profiles.length > 0
}

const PRIORITY_FAMILY: Record<string, string> = {
  'sk6-direct': FAMILY.sk6,
  'sk6-ws-cdn': FAMILY.sk6Ws,
  'sk6-anytls': FAMILY.anytls,
  'vless-reality': FAMILY.reality,
  trojan: FAMILY.trojan,
  hysteria2: FAMILY.hysteria2,
}

export function mapFallbackPriority(list: unknown): string[] {
  const out: string[] = []
  for (const p of Array.isArray(list) ? list : []) {
    const f = typeof p === 'string' ? PRIORITY_FAMILY[p] : undefined
    if (f && !out.includes(f)) out.push(f)
  }
  return out
}

function alpnList(v: unknown): string[] {
  const out: string[] = []
  for (const a of str(v).split(',')) {
    const t = a.trim()
    if (t && !out.includes(t)) out.push(t)
  }
  return out
}

const sessionToken = (p: Obj | undefined): string => (p && isObj(p.profileSession) ? str(p.profileSession.token) : '')

function missing(o: Obj, fields: string[]): string[] {
  return fields.filter((f) => (typeof o[f] === 'number' ? o[f] === 0 : !o[f]))
}

export interface FlattenedTicket {
  address: { ip: string; port: number }
  /** The sk6 session token ("" without an sk6-direct profile). */
  token: string
  /** Epoch seconds of the session's expiry, 0 when unknown. */
  sessionExpiry: number
  /** Epoch seconds of the earliest expiry over all session profiles, 0 when none states one. */
  earliestSessionExpiry: number
  nodeConfig: Obj
  notes: Obj
}

// Flattens the ticket into the node address, the session credential and the node configuration.
export function flattenMemberTicket(ticket: Obj): FlattenedTicket {
  const profiles = (Array.isArray(ticket.profiles) ? ticket.profiles : []).filter(isObj)
  if (profiles.length === 0) throw new TicketError('MEMBER_V3_NO_PROFILES')
  const byProto = (p: string): Obj | undefined => profiles.find((x) => x.protocol === p)
  const direct = byProto('sk6-direct')
  const main = direct ?? profiles[0]
  const address = { ip: str(main.server), port: port(main.serverPort) }
  if (!address.ip || !address.port) throw new TicketError('MEMBER_V3_DIRECT_PROFILE_INCOMPLETE')
  if (direct && !sessionToken(direct)) throw new TicketError('MEMBER_V3_DIRECT_PROFILE_INCOMPLETE')
  const token = sessionToken(direct)

  const dropped: string[] = []
  const protocols: Obj[] = []
  let anytlsBlock: Obj | undefined
  let plainAnytls = false
  let anytlsTopology = 'none'
  let realityFlow = 'absent'

  for (const p of profiles) {
    const pp = isObj(p.publicParams) ? p.publicParams : {}
    const auth = isObj(p.auth) ? p.auth : {}
    const server = str(p.server)
    const prt = port(p.serverPort)
    const proto = str(p.protocol)
    const keep = (entry: Obj, required: string[], name = proto): void => {
      const m = missing(entry, required)
      if (m.length) dropped.push(`${name}(missing:${m.join('+')})`)
      else protocols.push(entry)
    }
    if (proto === 'vless-reality') {
      const flow = str(pp.flow)
      if (flow !== 'xtls-rprx-vision') {
        realityFlow = flow ? 'not-allowed' : 'missing'
        dropped.push(`vless-reality(flow:${realityFlow})`)
        continue
      }
      realityFlow = 'ok'
      keep(
        { type: 'vless-reality', tag: 'vless-reality', server, port: prt, uuid: str(auth.uuid), sni: str(pp.serverName), public_key: str(pp.publicKey), short_id: str(pp.shortId), flow },
        ['server', 'uuid', 'sni', 'public_key', 'short_id', 'port'],
      )
    } else if (proto === 'trojan') {
      const e: Obj = { type: 'trojan', tag: 'trojan', server, port: prt, password: str(auth.password), sni: str(pp.serverName) }
      const alpn = alpnList(pp.alpn)
      if (alpn.length) e.alpn = alpn
      keep(e, ['server', 'password', 'sni', 'port'])
    } else if (proto === 'hysteria2') {
      const obfsType = str(pp.obfuscationType)
      const obfsPass = str(auth.obfuscationPassword)
      if (!obfsType || !obfsPass) {
        dropped.push('hysteria2.obfs')
        continue
      }
      const e: Obj = {
        type: 'hysteria2',
        tag: 'hysteria2',
        server,
        port: prt,
        password: str(auth.password),
        sni: str(pp.serverName),
        obfs: { type: obfsType, password: obfsPass },
        productionProof: p.productionProof ?? null,
        productionVisible: p.productionVisible === true,
      }
      const alpn = alpnList(pp.alpn)
      if (alpn.length) e.alpn = alpn
      keep(e, ['server', 'password', 'sni', 'port'])
    } else if (proto === 'sk6-anytls') {
      const own = sessionToken(p)
      const block: Obj = { enabled: true, domain: server, port: prt, password: str(auth.password), sni: str(pp.serverName) }
      let innerOk = false
      if (p.innerEndpoint !== undefined && p.innerEndpoint !== null) {
        const ie = isObj(p.innerEndpoint) ? p.innerEndpoint : {}
        if (str(ie.server) && port(ie.serverPort)) {
          block.innerServer = str(ie.server)
          block.innerPort = port(ie.serverPort)
          block.innerToken = own
          innerOk = true
        } else dropped.push('sk6-anytls-composite(innerEndpoint:invalid)')
      }
      const blockMissing = missing(block, ['domain', 'password', 'sni', 'port'])
      if (own && blockMissing.length === 0 && (innerOk || direct)) {
        anytlsBlock = block
        anytlsTopology = innerOk ? 'composite-inner' : 'composite-direct'
      } else {
        plainAnytls = true
        anytlsTopology = 'plain'
        keep({ type: 'anytls', tag: 'anytls', server, port: prt, password: str(auth.password), sni: str(pp.serverName) }, ['server', 'password', 'sni', 'port'], 'anytls')
      }
    }
  }

  const base = isObj(ticket.nodeConfigJson) ? ticket.nodeConfigJson : {}
  const nodeConfig: Obj = { ...base }
  if (protocols.length) nodeConfig.protocols = protocols
  if (anytlsBlock) nodeConfig.anytls = anytlsBlock
  else if (plainAnytls) delete nodeConfig.anytls
  const ownPriority = Array.isArray(base.fallbackPriority) && base.fallbackPriority.length > 0
  const priority = mapFallbackPriority(ticket.fallbackPriority)
  if (!ownPriority) nodeConfig.fallbackPriority = priority

  // The CDN relay.
  nodeConfig.hasSk6Ws = false
  const ws = byProto('sk6-ws-cdn')
  if (ws) {
    const pp = isObj(ws.publicParams) ? ws.publicParams : {}
    const relay: Obj = {
      enabled: true,
      domain: str(ws.server),
      port: port(ws.serverPort),
      wsPath: str(pp.path),
      host: str(pp.host),
      serverName: str(pp.serverName),
      token: sessionToken(ws),
    }
    const m = missing(relay, ['domain', 'port', 'wsPath', 'serverName', 'token'])
    if (m.length) dropped.push(`sk6-ws-cdn(missing:${m.join('+')})`)
    else nodeConfig.cdnRelay = relay
  }

  let sessionExpiry = 0
  const first = direct ?? byProto('sk6-anytls') ?? ws
  if (first && isObj(first.profileSession)) {
    const s = first.profileSession
    const v = s.expiresAt ?? s.expired
    sessionExpiry = typeof v === 'number' && Number.isFinite(v) ? v : 0
  }

  let earliestSessionExpiry = 0
  for (const p of profiles) {
    if (!isObj(p.profileSession)) continue
    const v = p.profileSession.expiresAt ?? p.profileSession.expired
    if (typeof v === 'number' && Number.isFinite(v) && v > 0 && (earliestSessionExpiry === 0 || v < earliestSessionExpiry)) earliestSessionExpiry = v
  }

  const notes: Obj = {
    protocols: profiles.map((p) => p.protocol),
    fallbackPriority: ticket.fallbackPriority ?? [],
    priority: nodeConfig.fallbackPriority ?? [],
    kept: protocols.map((p) => p.tag),
    dropped,
    anytls: anytlsTopology,
    realityFlow,
    relay: !!nodeConfig.cdnRelay,
  }
  return { address, token, sessionExpiry, earliestSessionExpiry, nodeConfig, notes }
}

// ---- HTTP 409 repeats ----

export const POLICY_409_CODES = ['MEMBER_NATIVE_POLICY_STALE', 'MEMBER_NATIVE_POLICY_LEASE_EXPIRED', 'TIER_POLICY_CHANGE_IN_PROGRESS']
export const REPEAT_BOUND_MS = 24000
export const MAX_409_REPEATS = 4

// Tracks repeats of one ticket request. `next` answers the wait before the next repeat, or null
// when no repeat is to be made.
export class Repeat409 {
  private lastCode = ''
  private sameCount = 0
  total = 0
  constructor(private startedAt: number) {}

  next(httpStatus: number, code: string, now: number): { wait: number; n: number } | null {
    if (httpStatus !== 409 || this.total >= MAX_409_REPEATS) return null
    if (code !== this.lastCode) {
      this.lastCode = code
      this.sameCount = 0
    }
    let wait: number
    if (POLICY_409_CODES.includes(code)) {
      if (this.sameCount >= 3) return null
      wait = [2000, 4000, 8000][this.sameCount]
    } else if (code === 'CONCURRENT_CONNECTION_LIMIT') {
      if (this.sameCount >= 1) return null
      wait = 3000
    } else return null
    if (now + wait - this.startedAt > REPEAT_BOUND_MS) return null
    this.sameCount++
    this.total++
    return { wait, n: this.sameCount }
  }
}
