// The outbound "legs" of one connection: every way to reach the service's network that the ticket
// and the node configuration allow, in the order the selection group prefers them, plus the
// carrier outbounds that only serve other legs.
import type { BuilderDeps, LogLevel, Outbound } from './types'

type Obj = Record<string, unknown>

// Family names. Where a family is also an outbound type of the core, the name is that type.
export const FAMILY = {
  sk6: 'sk6',
  sk6Ws: 'sk6-ws',
  reality: 'vless-reality',
  anytls: 'anytls',
  hysteria2: 'hysteria2',
  shadowtls: 'shadowtls',
  trojan: 'trojan',
  worker: 'vless-worker',
} as const

const KNOWN_FAMILIES: readonly string[] = Object.values(FAMILY)

export const DEFAULT_FAMILY_ORDER: readonly string[] = [
  FAMILY.reality,
  FAMILY.hysteria2,
  FAMILY.anytls,
  FAMILY.sk6Ws,
  FAMILY.sk6,
]

// Tags of the fixed legs.
export const TAG = {
  sk6Direct: 'sk6-direct',
  relay: 'sk6-ws-cdn',
  plainWs: 'sk6-ws',
  anytlsCarrier: 'anytls-carrier',
  sk6AnyTls: 'sk6-anytls',
  sk6ShadowTls: 'sk6-shadowtls',
  shadowTlsCarrier: 'shadowtls-carrier',
} as const

// The names `disableSubOutbounds` may carry.
const DISABLEABLE: readonly string[] = [TAG.sk6Direct, TAG.relay, TAG.sk6AnyTls, TAG.sk6ShadowTls]

export const DEFAULT_PROBE_URL = 'https://www.gstatic.com/generate_204'

export const DNS_ORDERS = ['fixed', 'random', 'doh3-first', 'doq-first', 'doh-first'] as const
export type DnsOrder = (typeof DNS_ORDERS)[number]

const FINGERPRINTS = ['chrome', 'firefox', 'safari', 'edge', '360', 'qq', 'ios', 'android', 'random']
const ROTATION = ['chrome', 'firefox', 'safari', 'ios', 'random']

export interface SessionCredential {
  token: string
  expired: number // Unix seconds, 0 when unknown
}

export interface NodeAddress {
  ip: string
  port: number
}

export interface UrltestSettings {
  toleranceMs?: number
  intervalMs?: number
  idleTimeoutS?: number
  interruptExistConnections?: boolean
}

export interface AssembledLegs {
  pool: Outbound[]
  carriers: Outbound[]
  probeUrl: string | undefined
  fingerprintMap: Record<string, string>
  dnsTransports: Obj[] // in the order the profile lists them
  urltestConfig: UrltestSettings
  relayOnly: boolean
  anytlsInner: boolean
  notes: string[]
}

// ---- small readers ----

export function isObj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : ''
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null
}

// A port 1–65535, given as an integer or a numeric text; undefined otherwise.
export function parsePort(v: unknown): number | undefined {
  let n: number
  if (typeof v === 'number') n = v
  else if (typeof v === 'string' && /^\s*\d+\s*$/.test(v)) n = Number(v.trim())
  else return undefined
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : undefined
}

function finite(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined
}

// `alpn` as a text or a list of texts, each split at ",", trimmed, without repeats.
export function parseAlpn(v: unknown): string[] {
  const parts = typeof v === 'string' ? [v] : Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []
  const out: string[] = []
  for (const p of parts as string[]) {
    for (const s of p.split(',')) {
      const t = s.trim()
      if (t && !out.includes(t)) out.push(t)
    }
  }
  return out
}

function firstOf(list: unknown, single: unknown): string {
  if (Array.isArray(list)) {
    const t = text(list[0])
    if (t) return t
  }
  return text(single)
}

function secondOf(list: unknown): string {
  return Array.isArray(list) ? text(list[1]) : ''
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/

export function isIpv4(s: string): boolean {
  return IPV4.test(s)
}

// "ws://" + host + optional port + path; an IPv6 address goes in brackets, the default port is
// left out.
export function wsUrl(host: string, port: number, defaultPort: number, path: string): string {
  const h = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host
  return `ws://${h}${port === defaultPort ? '' : `:${port}`}${path}`
}

// ---- node configuration ----

interface NodeSettings {
  wsServed: boolean
  relayDomain: string
  relayPort: number
  wsPort: number
  wsPortGiven: boolean
  wsPath: string
  relayToken: string
  relayHost: string
  relayServerName: string
  relayOnly: boolean
  familyOrder: string[]
  probeUrl: string | undefined
  anytls: Obj | undefined
  dynamic: Obj[]
  ech: Obj | undefined
  fingerprintMap: Record<string, string>
  dnsTransports: Obj[]
  dnsOrder: DnsOrder
  backupDomains: string[]
  disabled: Set<string>
  urltest: UrltestSettings
  nodeId: string
}

function defaults(): NodeSettings {
  return {
    wsServed: true,
    relayDomain: '',
    relayPort: 443,
    wsPort: 80,
    wsPortGiven: false,
    wsPath: '/',
    relayToken: '',
    relayHost: '',
    relayServerName: '',
    relayOnly: false,
    familyOrder: [...DEFAULT_FAMILY_ORDER],
    probeUrl: undefined,
    anytls: undefined,
    dynamic: [],
    ech: undefined,
    fingerprintMap: {},
    dnsTransports: [],
    dnsOrder: 'fixed',
    backupDomains: [],
    disabled: new Set(),
    urltest: {},
    nodeId: '',
  }
}

function parseNodeConfig(nodeConfig: unknown): Obj | undefined {
  if (typeof nodeConfig === 'string') {
    try {
      const v: unknown = JSON.parse(nodeConfig)
      return isObj(v) ? v : undefined
    } catch {
      return undefined
    }
  }
  return isObj(nodeConfig) ? nodeConfig : undefined
}

export function safeProbeUrl(v: unknown): string | undefined {
  const s = text(v)
  if (!s) return undefined
  try {
    const u = new URL(s)
    if (u.protocol !== 'https:' || !u.hostname || u.username || u.password) return undefined
    return s
  } catch {
    return undefined
  }
}

function readUrltest(v: unknown): UrltestSettings {
  if (!isObj(v)) return {}
  const out: UrltestSettings = {}
  const tol = finite(v.tolerance_ms) ?? finite(v.toleranceMs)
  const iv = finite(v.interval_ms) ?? finite(v.intervalMs)
  const idle = finite(v.idle_timeout_s) ?? finite(v.idleTimeoutS)
  const intr =
    typeof v.interrupt_exist_connections === 'boolean'
      ? v.interrupt_exist_connections
      : typeof v.interruptExistConnections === 'boolean'
        ? v.interruptExistConnections
        : undefined
  if (tol !== undefined) out.toleranceMs = tol
  if (iv !== undefined) out.intervalMs = iv
  if (idle !== undefined) out.idleTimeoutS = idle
  if (intr !== undefined) out.interruptExistConnections = intr
  return out
}

function readSettings(cfg: Obj, s: NodeSettings, deps: BuilderDeps, memberToken: string): void {
  const relay = isObj(cfg.cdnRelay) ? cfg.cdnRelay : undefined
  s.nodeId = present(cfg.nodeId) ? String(cfg.nodeId) : ''

  if (!relay || relay.enabled !== false) {
    const r = relay ?? {}
    s.relayDomain = text(r.domain) || text(cfg.cdnDomain)
    s.relayToken = text(r.token)
    s.relayHost = text(r.host)
    s.relayServerName = text(r.serverName)
    const port = present(r.port) ? r.port : cfg.cdnPort
    if (present(port)) s.relayPort = parsePort(port) ?? 443
    const ws = [r.wsPort, cfg.sk6WsPort, cfg.wsPort].find(present)
    if (ws !== undefined) {
      s.wsPort = parsePort(ws) ?? 80
      s.wsPortGiven = true
    }
    const path = [r.wsPath, cfg.sk6WsPath, cfg.wsPath].find(present)
    if (typeof path === 'string') s.wsPath = path.startsWith('/') ? path : `/${path}`
  }

  if (typeof relay?.hasSk6Ws === 'boolean') s.wsServed = relay.hasSk6Ws
  else if (typeof cfg.hasSk6Ws === 'boolean') s.wsServed = cfg.hasSk6Ws

  s.relayOnly =
    cfg.relayOnly === true ||
    relay?.relayOnly === true ||
    cfg.originHidden === true ||
    relay?.originHidden === true ||
    cfg.allowDirect === false ||
    relay?.allowDirect === false

  if (Array.isArray(cfg.fallbackPriority)) {
    const order: string[] = []
    for (const f of cfg.fallbackPriority) {
      if (typeof f === 'string' && KNOWN_FAMILIES.includes(f) && !order.includes(f)) order.push(f)
    }
    if (order.length > 0) s.familyOrder = order
  }

  s.probeUrl = safeProbeUrl(cfg.urltestUrl) ?? safeProbeUrl(cfg.urltestProbeUrl)

  if (isObj(cfg.shadowtls) && cfg.shadowtls.enabled === true) {
    deps.log('warn', '[cfg][w2-2b] shadowtls.enabled=true on wire but client sunset (suppressed outbound)')
  }

  if (isObj(cfg.anytls) && cfg.anytls.enabled === true) s.anytls = cfg.anytls

  const entries = Array.isArray(cfg.protocols) ? cfg.protocols.filter(isObj) : []
  s.dynamic = tierGate(hysteria2Gate(entries, deps), memberToken, s.nodeId, deps)

  s.ech = echSettings(cfg)

  if (isObj(cfg.fingerprintMap)) {
    for (const [k, v] of Object.entries(cfg.fingerprintMap)) if (typeof v === 'string') s.fingerprintMap[k] = v
  }
  if (Array.isArray(cfg.dnsTransports)) s.dnsTransports = cfg.dnsTransports.filter(isObj)
  if (typeof cfg.dnsTransportOrder === 'string' && (DNS_ORDERS as readonly string[]).includes(cfg.dnsTransportOrder)) {
    s.dnsOrder = cfg.dnsTransportOrder as DnsOrder
  }
  if (Array.isArray(cfg.backupDomains)) s.backupDomains = cfg.backupDomains.map(text).filter((d) => d !== '')
  if (Array.isArray(cfg.disableSubOutbounds)) {
    for (const d of cfg.disableSubOutbounds) if (typeof d === 'string' && DISABLEABLE.includes(d)) s.disabled.add(d)
  }
  s.urltest = readUrltest(cfg.urltestConfig)
}

// ---- gates on the dynamic entries ----

function entryType(e: Obj): string {
  return text(e.type).toLowerCase()
}

function entryFamily(e: Obj): string | undefined {
  const t = entryType(e)
  if (t === 'anytls') return FAMILY.anytls
  if (t === 'trojan') return FAMILY.trojan
  if (t === 'hysteria2') return FAMILY.hysteria2
  if (t === 'vless-reality' || t === 'vless' || t === 'reality') return FAMILY.reality
  return undefined
}

function hysteria2Gate(entries: Obj[], deps: BuilderDeps): Obj[] {
  return entries.filter((e) => {
    if (entryFamily(e) !== FAMILY.hysteria2) return true
    const obfs = isObj(e.obfs) ? e.obfs : undefined
    const salamander = obfs !== undefined && text(obfs.type) === 'salamander' && firstOf(obfs.passwords, obfs.password) !== ''
    const reason = e.productionVisible !== true ? 'not_production_visible' : !salamander ? 'missing_salamander_obfs' : 'published'
    const include = reason === 'published'
    const proof = isObj(e.productionProof) ? 'present' : 'absent'
    deps.log(
      include ? 'info' : 'warn',
      `[hy2-gate] vpn441-hy2-admission decision=${include ? 'include' : 'exclude'} reason=${reason} proof=${proof}`,
    )
    return include
  })
}

function base64UrlJson(part: string): unknown {
  const b64 = part.replace(/-/g, '+').replace(/_/g, '/')
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4)
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0))
  return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes))
}

// Whether the member's tier may use VLESS legs: true, false, or undefined when the token does not say.
function vlessAccess(memberToken: string): boolean | undefined {
  const parts = memberToken.split('.')
  if (parts.length !== 3) throw new Error('member token is not a three-part token')
  const payload = base64UrlJson(parts[1])
  if (!isObj(payload)) throw new Error('member token payload is not an object')
  for (const key of ['canAccessVless', 'can_access_vless', 'vlessAccess']) {
    const v = payload[key]
    if (v === true || v === 1 || v === '1' || v === 'true') return true
    if (v === false || v === 0 || v === '0' || v === 'false') return false
  }
  return undefined
}

function tierGate(entries: Obj[], memberToken: string, nodeId: string, deps: BuilderDeps): Obj[] {
  let access: boolean | undefined
  try {
    access = vlessAccess(memberToken)
  } catch (e) {
    deps.log('warn', `[ACL][gantry] permission filter eval failed (fail-open): ${e instanceof Error ? e.message : String(e)}`)
    return entries
  }
  if (access !== false) return entries
  const dropped = entries.filter((e) => entryFamily(e) === FAMILY.reality)
  if (dropped.length === 0) return entries
  const tags = dropped.map((e) => text(e.tag) || entryType(e))
  deps.log('warn', `[ACL][gantry] dropped ${dropped.length} protocol(s) from config — tier denies vless: ${tags.join(',')} (nodeId=${nodeId})`)
  deps.reportVlessDropped?.({ status: 'acl_dropped_vless', nodeId, tags })
  return entries.filter((e) => entryFamily(e) !== FAMILY.reality)
}

// ---- ECH and TLS fingerprints ----

function echSettings(cfg: Obj): Obj | undefined {
  const ech = isObj(cfg.ech) ? cfg.ech : undefined
  if (!ech || ech.enabled !== true) return undefined
  const region = text(cfg.region).toUpperCase()
  const regions = isObj(ech.regions) ? ech.regions : {}
  let on: boolean
  if (typeof regions[region] === 'boolean') on = regions[region] as boolean
  else if (typeof regions.default === 'boolean') on = regions.default
  else on = region === 'CN' || region === 'IR'
  const configList = text(ech.configList)
  const queryServerName = text(ech.queryServerName)
  if (!on || (!configList && !queryServerName)) return undefined
  const out: Obj = { enabled: true }
  if (configList) out.config = [configList]
  if (queryServerName) out.query_server_name = queryServerName
  return out
}

export function pickTlsFingerprint(key: string, overrides: Record<string, string>, random: () => number): string {
  const given = (overrides[key] ?? '').trim().toLowerCase()
  if (FINGERPRINTS.includes(given)) return given
  if (key === 'trojan' || key.startsWith('vless')) return 'safari'
  return ROTATION[Math.min(ROTATION.length - 1, Math.floor(random() * ROTATION.length))]
}

// ---- legs ----

const MULTIPLEX = { enabled: true, protocol: 'h2mux', max_connections: 2, min_streams: 1, max_streams: 4, padding: true }
const PLAIN_TLS = { enabled: false, insecure: false }

export function assembleLegs(
  node: NodeAddress,
  session: SessionCredential,
  nodeConfig: unknown,
  platform: string,
  memberToken: string,
  deps: BuilderDeps,
): AssembledLegs {
  const notes: string[] = []
  const note = (level: LogLevel, line: string): void => {
    notes.push(line)
    deps.log(level, line)
  }
  const logging: BuilderDeps = { ...deps, log: note }

  const s = defaults()
  const cfg = parseNodeConfig(nodeConfig)
  if (cfg) readSettings(cfg, s, logging, memberToken)

  if (s.wsServed && !s.relayDomain && !s.wsPortGiven) {
    s.wsServed = false
    note('warn', '[vpn525] sk6-ws:80 skipped (no cdnDomain/wsPort, mobile fix-2370 parity)')
  }
  if (s.relayOnly && !s.relayDomain) throw new Error('relay-only/origin-hidden SK6 node requires CDN relay domain')

  const token = session.token.trim()
  const tfo = platform !== 'windows'
  const nowS = Math.floor(deps.now() / 1000)
  const ownExpiry = (): number => (session.expired > 0 ? session.expired : nowS + 3600)
  const allDisabled = DISABLEABLE.every((d) => s.disabled.has(d))
  const directDisabled = s.disabled.has(TAG.sk6Direct) && !allDisabled && (s.relayDomain !== '' || s.wsPortGiven)
  const fingerprints: string[] = []
  const fp = (key: string, tag: string): string => {
    const f = pickTlsFingerprint(key, s.fingerprintMap, deps.random)
    fingerprints.push(`${tag}=${f}`)
    return f
  }

  // sk6 direct
  let direct: Outbound | undefined
  if (token && !s.relayOnly && !directDisabled) {
    direct = {
      type: 'sk6',
      tag: TAG.sk6Direct,
      server: node.ip,
      server_port: node.port,
      token,
      expired: session.expired,
      tls: { ...PLAIN_TLS },
      multiplex: { ...MULTIPLEX, max_streams: 16 },
      tcp_fast_open: tfo,
      connect_timeout: '8s',
      protocol: 'sk6',
      ws_url: '',
    }
  }

  // sk6 over the CDN relay, else over plain WebSocket
  let wsLeg: Outbound | undefined
  const relayCredential = s.relayToken || token
  if (s.relayDomain && relayCredential && !s.disabled.has(TAG.relay)) {
    wsLeg = {
      type: 'sk6',
      tag: TAG.relay,
      protocol: 'sk6-ws',
      server: s.relayDomain,
      server_port: s.relayPort,
      token: relayCredential,
      expired: s.relayToken ? ownExpiry() : session.expired,
      tls: {
        enabled: true,
        insecure: false,
        server_name: s.relayServerName || s.relayDomain,
        utls: { enabled: true, fingerprint: fp('sk6-ws', TAG.relay) },
        alpn: ['http/1.1'],
        record_fragment: true,
      },
      multiplex: { ...MULTIPLEX },
      tcp_fast_open: tfo,
      connect_timeout: '15s',
      ws_url: wsUrl(s.relayHost || s.relayDomain, s.relayPort, 443, s.wsPath),
    }
  } else if (!s.relayOnly && token && s.wsServed && !s.disabled.has(TAG.relay)) {
    wsLeg = {
      type: 'sk6',
      tag: TAG.plainWs,
      protocol: 'sk6-ws',
      server: node.ip,
      server_port: s.wsPort,
      token,
      expired: session.expired,
      tls: { ...PLAIN_TLS },
      multiplex: { ...MULTIPLEX },
      connect_timeout: '8s',
      ws_url: wsUrl(node.ip, s.wsPort, 80, s.wsPath),
    }
  }

  // AnyTLS carrier, sk6 over it, and the backups
  const carriers: Outbound[] = []
  const anytlsLegs: Outbound[] = []
  let anytlsInner = false
  if (s.anytls) {
    const b = s.anytls
    const domain = text(b.domain)
    const port = parsePort(b.port)
    const password = typeof b.password === 'string' ? b.password : ''
    const sni = text(b.sni)
    const innerServer = text(b.innerServer)
    const innerPort = parsePort(b.innerPort)
    const innerToken = text(b.innerToken)
    const inner = innerServer !== '' && innerPort !== undefined && innerToken !== ''
    if (domain && port !== undefined && password && (sni || domain) && (token || inner)) {
      const carrier: Outbound = {
        type: FAMILY.anytls,
        tag: TAG.anytlsCarrier,
        server: domain,
        server_port: port,
        password,
        idle_session_check_interval: '30s',
        idle_session_timeout: '30m',
        min_idle_session: 0,
        tls: {
          enabled: true,
          server_name: sni || domain,
          utls: { enabled: true, fingerprint: fp('anytls', TAG.anytlsCarrier) },
          ...(s.ech ? { ech: { ...s.ech } } : {}),
        },
      }
      carriers.push(carrier)
      note('info', 'AnyTLS fallback 已啟用')
      const sk6Over = (tag: string, detour: string, useInner: boolean): Outbound => ({
        type: 'sk6',
        tag,
        server: useInner ? innerServer : node.ip,
        server_port: useInner ? (innerPort as number) : node.port,
        token: useInner ? innerToken : token,
        expired: useInner ? ownExpiry() : session.expired,
        detour,
        tls: { ...PLAIN_TLS },
        multiplex: { ...MULTIPLEX },
        protocol: 'sk6',
        ws_url: '',
        connect_timeout: '10s',
      })
      const anytlsOn = !s.disabled.has(TAG.sk6AnyTls)
      if (anytlsOn) {
        anytlsInner = inner
        anytlsLegs.push(sk6Over(TAG.sk6AnyTls, carrier.tag, inner))
      }
      s.backupDomains.forEach((d, i) => {
        const n = i + 1
        const backup: Outbound = {
          ...carrier,
          tag: `${carrier.tag}-bk-${n}`,
          server: d,
          tls: { ...(carrier.tls as Obj), server_name: sni || d },
        }
        carriers.push(backup)
        if (anytlsOn) anytlsLegs.push(sk6Over(`${TAG.sk6AnyTls}-bk-${n}`, backup.tag, false))
      })
      if (s.backupDomains.length > 0) note('info', `[cfg] AnyTLS backup hostnames 已啟用 (${s.backupDomains.length})`)
    } else {
      note('warn', '[cfg] 忽略不完整的 AnyTLS fallback 配置')
    }
  }

  // dynamic legs
  const reality: Outbound[] = []
  const hysteria: Outbound[] = []
  const others: Outbound[] = []
  let droppedDynamic = false
  s.dynamic.forEach((e, i) => {
    const built = dynamicLegs(e, i + 1, node, tfo, fp)
    if (built.length === 0) {
      droppedDynamic = true
      return
    }
    const fam = entryFamily(e)
    const into = fam === FAMILY.reality ? reality : fam === FAMILY.hysteria2 ? hysteria : others
    into.push(...built)
  })
  if (droppedDynamic) note('warn', '[cfg] 忽略不完整的動態協議 fallback 候選')
  if (fingerprints.length > 0) note('info', `[cfg] TLS fingerprint rotation (Agent-16): ${fingerprints.join(' ')}`)

  let pool: Outbound[] = [
    ...(direct ? [direct] : []),
    ...(wsLeg ? [wsLeg] : []),
    ...reality,
    ...anytlsLegs,
    ...hysteria,
    ...others,
  ]

  const gated = pool.filter((l) => l.type === 'sk6' && !text(l.token))
  if (gated.length > 0) {
    pool = pool.filter((l) => !gated.includes(l))
    note('info', `[sk6-gate] 無 sk6 憑證（CN 票正常形），閘掉 ${gated.length} 條 sk6 腿: ${gated.map((l) => l.tag).join(',')}`)
  }

  const rank = (l: Outbound): number => {
    const r = s.familyOrder.indexOf(legFamily(l))
    return r < 0 ? s.familyOrder.length : r
  }
  pool = pool.map((l, i) => ({ l, i, r: rank(l) })).sort((a, b) => a.r - b.r || a.i - b.i).map((x) => x.l)

  const innerField = !anytlsLegs.length ? 'none' : anytlsInner ? `ticket:${parsePort(s.anytls?.innerPort)}` : `main:${node.port}`
  note(
    'info',
    `[pool] vpn218-sk6direct-suppression pool_size=${pool.length} legs=${pool.map((l) => l.tag).join(',')} ` +
      `sk6_credential=${token !== ''} anytls_inner=${innerField} sk6_exp=${session.expired > 0 ? 'session' : 'fallback'}`,
  )
  if (pool.length === 0) throw new Error('no usable anti-blocking fallback candidates')

  return {
    pool,
    carriers,
    probeUrl: s.probeUrl,
    fingerprintMap: s.fingerprintMap,
    dnsTransports: orderDnsTransports(s.dnsTransports, s.dnsOrder),
    urltestConfig: s.urltest,
    relayOnly: s.relayOnly,
    anytlsInner,
    notes,
  }
}

// The family a leg ranks with in the pool order.
export function legFamily(l: Outbound): string {
  const tag = String(l.tag)
  const tls = isObj(l.tls) ? l.tls : {}
  if (tag.startsWith(FAMILY.worker)) return FAMILY.worker
  if (tag.startsWith(TAG.sk6AnyTls) || tag.startsWith(TAG.anytlsCarrier) || l.type === FAMILY.anytls) return FAMILY.anytls
  if (tag.startsWith(TAG.sk6ShadowTls) || tag.startsWith(TAG.shadowTlsCarrier)) return FAMILY.shadowtls
  if (l.type === 'hysteria2') return FAMILY.hysteria2
  if (l.type === 'trojan') return FAMILY.trojan
  if (l.type === 'vless' && isObj(tls.reality) && tls.reality.enabled === true) return FAMILY.reality
  return FAMILY.sk6
}

function dynamicLegs(
  e: Obj,
  index: number,
  node: NodeAddress,
  tfo: boolean,
  fp: (key: string, tag: string) => string,
): Outbound[] {
  const fam = entryFamily(e)
  if (!fam) return []
  const tag = `${text(e.tag) || entryType(e)}-${index}`
  const server = text(e.server) || text(e.domain) || text(e.host) || node.ip
  const port = parsePort(e.port)
  const sni = text(e.sni)
  const alpn = parseAlpn(e.alpn)
  const withAlpn = alpn.length > 0 ? { alpn } : {}
  if (!server || port === undefined) return []

  if (fam === FAMILY.anytls || fam === FAMILY.trojan) {
    const password = typeof e.password === 'string' ? e.password : ''
    if (!password || !sni) return []
    const tls = {
      enabled: true,
      server_name: sni,
      utls: { enabled: true, fingerprint: fp(fam === FAMILY.anytls ? 'anytls' : 'trojan', tag) },
      ...withAlpn,
    }
    if (fam === FAMILY.anytls) {
      return [
        {
          type: FAMILY.anytls,
          tag,
          server,
          server_port: port,
          password,
          idle_session_check_interval: '30s',
          idle_session_timeout: '30m',
          min_idle_session: 0,
          tls,
          connect_timeout: '15s',
        },
      ]
    }
    return [{ type: 'trojan', tag, server, server_port: port, password, tls, tcp_fast_open: tfo, connect_timeout: '15s' }]
  }

  if (fam === FAMILY.hysteria2) {
    const password = firstOf(e.passwords, e.password)
    if (!password || !sni) return []
    const obfs = isObj(e.obfs) ? e.obfs : undefined
    const obfsPassword = obfs ? firstOf(obfs.passwords, obfs.password) : ''
    const leg = (t: string, pw: string, opw: string): Outbound => {
      const out: Outbound = {
        type: 'hysteria2',
        tag: t,
        server,
        server_port: port,
        password: pw,
        tls: { enabled: true, server_name: sni, ...withAlpn },
        connect_timeout: '15s',
      }
      if (obfs) out.obfs = { type: text(obfs.type), password: opw }
      for (const k of ['server_ports', 'hop_interval', 'up_mbps', 'down_mbps']) if (present(e[k])) out[k] = e[k]
      return out
    }
    const legs = [leg(tag, password, obfsPassword)]
    const second = secondOf(e.passwords)
    const secondObfs = obfs ? secondOf(obfs.passwords) : ''
    const newPw = second !== '' && second !== password
    const newObfs = secondObfs !== '' && secondObfs !== obfsPassword
    if (newPw || newObfs) legs.push(leg(`${tag}-ovl`, newPw ? second : password, newObfs ? secondObfs : obfsPassword))
    return legs
  }

  // reality VLESS: one outbound per server name
  const uuid = text(e.uuid)
  const publicKey = text(e.public_key)
  const shortId = text(e.short_id)
  const dest = isObj(e.dest) ? e.dest : {}
  let names = Array.isArray(e.serverNames) ? e.serverNames.map(text).filter((n) => n !== '') : []
  if (names.length === 0) names = [text(dest.server) || sni].filter((n) => n !== '')
  if (!uuid || names.length === 0 || !publicKey || !shortId) return []
  const pins = (Array.isArray(dest.expected_cert_pins) ? dest.expected_cert_pins : [])
    .filter((p): p is string => typeof p === 'string' && p.trim() !== '')
    .map((p) => p.trim().replace(/^sha256\//, ''))
  const fragment = dialerFragment(e.dialerFragment)
  const fingerprint = fp('vless-reality', tag)
  return names.map((name, i) => ({
    type: 'vless',
    tag: i === 0 ? tag : `${tag}-d${i}`,
    server,
    server_port: port,
    uuid,
    flow: text(e.flow),
    connect_timeout: '15s',
    tls: {
      enabled: true,
      server_name: name,
      insecure: false,
      utls: { enabled: true, fingerprint },
      reality: { enabled: true, public_key: publicKey, short_id: shortId, ...(fragment ? { dialer_fragment: fragment } : {}) },
      ...(pins.length > 0 ? { certificate_public_key_sha256: pins } : {}),
    },
  }))
}

function dialerFragment(v: unknown): Obj | undefined {
  if (!isObj(v)) return undefined
  const raw = [v.packetMin, v.packetMax, v.sleepMin, v.sleepMax]
  const ok = raw.every((x) => typeof x === 'number' && Number.isFinite(x) && x >= 0)
  if (!ok) return undefined
  // Taken whole: a fractional value is cut to its integer part.
  const [a, b, c, d] = (raw as number[]).map(Math.trunc)
  if (c > d || a === 0 || a > b) return undefined
  return { size_min: a, size_max: b, sleep_min: `${c}ms`, sleep_max: `${d}ms` }
}

// ---- DNS transport order ----

const DNS_TYPES = ['https', 'h3', 'tls', 'quic', 'udp', 'tcp']

function fnv1a(s: string): number {
  let h = 0x811c9dc5
  for (const b of new TextEncoder().encode(s)) {
    h ^= b
    h = Math.imul(h, 0x01000193) >>> 0
  }
  return h >>> 0
}

// A small deterministic generator (mulberry32): the seeded shuffle, and fixed randomness in tests.
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

export function orderDnsTransports(list: Obj[], order: DnsOrder): Obj[] {
  const kept = list.filter((e) => DNS_TYPES.includes(text(e.type).toLowerCase()) && text(e.server) !== '')
  const front = order === 'doh3-first' ? 'h3' : order === 'doq-first' ? 'quic' : order === 'doh-first' ? 'https' : ''
  if (front) {
    const isFront = (e: Obj): boolean => text(e.type).toLowerCase() === front
    return [...kept.filter(isFront), ...kept.filter((e) => !isFront(e))]
  }
  if (order === 'random') {
    const key = kept.map((e) => text(e.tag) || `${text(e.type).toLowerCase()}${text(e.server)}`).join('|')
    const next = seededRandom(fnv1a(key))
    const out = [...kept]
    for (let i = out.length - 1; i > 0; i--) {
      const j = Math.floor(next() * (i + 1))
      ;[out[i], out[j]] = [out[j], out[i]]
    }
    return out
  }
  return kept
}
