// The complete core profile from the legs of one connection, and its text form for the helper.
import {
  ADGUARD_DOH_HOST,
  CAPTIVE_PORTAL_HOSTS,
  CONNECTIVITY_TEST_SUFFIXES,
  FOREIGN_SERVICE_SUFFIXES,
  NEXTDNS_DOH_HOST,
  PLATFORM_SERVICE_SUFFIXES,
  SERVICE_ENDPOINTS,
} from './deployment'
import { DEFAULT_PROBE_URL, isIpv4, parsePort, type UrltestSettings } from './legs'
import type { PredefinedAnswer } from './predefined'
import type { BuilderDeps, Outbound } from './types'

type Obj = Record<string, unknown>

// The fixed domestic DNS-over-HTTPS address.
export const DOMESTIC_DOH = '223.5.5.5'

// The TUN adapter's name on each platform.
export const TUN_NAME: Record<string, string> = { windows: 'wintun', linux: 'qmvpn0' }

const PRIVATE_RANGES = [
  '10.0.0.0/8',
  '172.16.0.0/12',
  '192.168.0.0/16',
  '169.254.0.0/16',
  '224.0.0.0/4',
  '255.255.255.255/32',
]

export const RULE_SET_NON_CN = 'geosite-geolocation-!cn'
export const RULE_SET_GEOIP_CN = 'geoip-cn'
export const RULE_SET_GEOSITE_CN = 'geosite-cn'

export interface ProxyDns {
  type: string
  server: string
  server_port: number
}

export const PROXY_DNS: ProxyDns = { type: 'https', server: DOMESTIC_DOH, server_port: 443 }

export interface ConnectionMode {
  mode: 'smart'
  protectedSuffixes?: string[]
  fiveSuffixes?: string[]
}

export interface BuilderOptions {
  srsCacheDir: string
  dnsTransports?: Obj[]
  urltestConfig?: UrltestSettings
  nodeIps?: string[]
  controlPlaneDomains?: string[]
  connectionMode?: ConnectionMode
  /** The predefined DNS answers; the build's setting when absent. */
  predefinedAnswers?: ReadonlyArray<PredefinedAnswer>
}

const srsError = (detail: string): Error => new Error(`SRS_EMBEDDED_PREPARE_FAILED: ${detail}`)

// The rule-set folder as the helper gets it. On Windows the folder is rewritten with "/" and a
// drive path is prefixed with "//./"; elsewhere it is used as it stands, and a "\" (a legal name
// character there) marks a path that was not made for this platform.
export function normaliseSrsCacheDir(dir: string, platform: string): string {
  let p = dir.trim()
  if (platform === 'windows') {
    p = p.replace(/\\/g, '/')
    if (/^[A-Za-z]:\//.test(p)) p = `//./${p}`
  } else if (p.includes('\\')) {
    throw srsError(`rule-set path is not absolute for sbox: ${p}`)
  }
  if (!p.startsWith('/')) throw srsError(`rule-set path is not absolute for sbox: ${p}`)
  return p
}

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, Math.round(v)))
const randInt = (random: () => number, lo: number, hi: number): number =>
  lo + Math.min(hi - lo, Math.floor(random() * (hi - lo + 1)))

function selectionGroup(legs: Outbound[], probeUrl: string | undefined, cfg: UrltestSettings, random: () => number): Outbound {
  const priority: Record<string, number> = {}
  legs.forEach((l, i) => {
    priority[l.tag] = (i + 1) * 10
  })
  const interval = cfg.intervalMs !== undefined ? clamp(cfg.intervalMs, 5000, 300000) : 60000 + randInt(random, 50, 150)
  const tolerance = cfg.toleranceMs !== undefined ? clamp(cfg.toleranceMs, 50, 2000) : randInt(random, 180, 220)
  const idle = cfg.idleTimeoutS !== undefined ? clamp(cfg.idleTimeoutS, 30, 3600) : 300
  return {
    type: 'urltest',
    tag: 'proxy',
    outbounds: legs.map((l) => l.tag),
    url: probeUrl || DEFAULT_PROBE_URL,
    priority_tags: priority,
    interval: `${interval}ms`,
    tolerance,
    interrupt_exist_connections: cfg.interruptExistConnections ?? true,
    idle_timeout: `${idle}s`,
  }
}

const DNS_DEFAULT_PORT: Record<string, number> = { https: 443, h3: 443, tls: 853, quic: 853, udp: 53, tcp: 53 }

function nodeDnsServers(entries: Obj[]): Obj[] {
  const out: Obj[] = []
  for (const e of entries) {
    const type = typeof e.type === 'string' ? e.type.trim().toLowerCase() : ''
    const server = typeof e.server === 'string' ? e.server.trim() : ''
    if (!(type in DNS_DEFAULT_PORT) || !server) continue
    const tag = typeof e.tag === 'string' && e.tag.trim() ? e.tag.trim() : `dns_proxy_${type}_${out.length}`
    const d: Obj = {
      tag,
      type: type === 'h3' ? 'https' : type,
      server,
      server_port: parsePort(e.port) ?? DNS_DEFAULT_PORT[type],
      detour: e.detour === 'direct' ? 'direct' : 'proxy',
    }
    if (type === 'h3') d.tls = { enabled: true, server_name: server, alpn: ['h3'] }
    if (type === 'https') {
      d.tls = { enabled: true, server_name: server, alpn: ['h2', 'http/1.1'] }
      if (typeof e.path === 'string' && e.path.trim()) d.path = e.path.trim()
    }
    if (type === 'tls' || type === 'quic') d.tls = { enabled: true, server_name: server }
    out.push(d)
  }
  return out
}

const texts = (l: unknown): string[] =>
  Array.isArray(l) ? l.filter((s): s is string => typeof s === 'string' && s.trim() !== '').map((s) => s.trim()) : []

function localRuleSet(tag: string, dir: string): Obj {
  return { tag, type: 'local', format: 'binary', path: `${dir}/${tag}.srs` }
}

export function buildSingBoxProfile(
  proxyDns: ProxyDns,
  firstLeg: Outbound,
  pool: Outbound[] | null,
  carriers: Outbound[] | null,
  platform: string,
  probeUrl: string | undefined,
  options: BuilderOptions,
  deps: Pick<BuilderDeps, 'random'>,
): Obj {
  if (!options.srsCacheDir || !options.srsCacheDir.trim()) throw srsError('embedded rule-set directory is empty')
  const srsDir = normaliseSrsCacheDir(options.srsCacheDir, platform)
  const smart = options.connectionMode?.mode === 'smart' ? options.connectionMode : undefined
  const desktop = platform === 'windows' || platform === 'linux'
  const controlPlane = texts(options.controlPlaneDomains)

  // outbounds
  const legs = pool && pool.length > 0 ? pool : [firstLeg]
  const outbounds: Outbound[] =
    legs.length > 1
      ? [selectionGroup(legs, probeUrl, options.urltestConfig ?? {}, deps.random), ...legs]
      : [{ ...legs[0], tag: 'proxy' }]
  outbounds.push(...(carriers ?? []))
  outbounds.push({ type: 'direct', tag: 'direct' })
  if (!outbounds.some((o) => o.tag === 'proxy')) outbounds.push({ type: 'direct', tag: 'proxy' })

  // addresses kept outside the tunnel
  const exclude: string[] = []
  const addExclude = (s: unknown): void => {
    if (typeof s === 'string' && isIpv4(s.trim()) && !exclude.includes(`${s.trim()}/32`)) exclude.push(`${s.trim()}/32`)
  }
  outbounds.forEach((o) => addExclude(o.server))
  texts(options.nodeIps).forEach(addExclude)
  addExclude(DOMESTIC_DOH)
  const routeExclude = desktop ? [...exclude, ...PRIVATE_RANGES] : exclude

  // DNS
  const doh = (tag: string, server: string, detour?: string): Obj => ({
    tag,
    type: 'https',
    server,
    server_port: 443,
    ...(detour ? { detour } : {}),
  })
  const servers: Obj[] = [
    { tag: 'dns_proxy', ...proxyDns },
    doh('dns_non_cn_a1', '8.8.8.8', 'proxy'),
    doh('dns_proxy_alt_cf', '1.1.1.1', 'proxy'),
    doh('dns_proxy_alt_google', '8.8.8.8', 'proxy'),
    doh('dns_proxy_alt_quad9', '9.9.9.9', 'proxy'),
    doh('dns_proxy_alt_nextdns', NEXTDNS_DOH_HOST, 'proxy'),
    doh('dns_proxy_alt_adguard', ADGUARD_DOH_HOST, 'proxy'),
    ...nodeDnsServers(options.dnsTransports ?? []),
    doh('dns_direct', DOMESTIC_DOH),
    { tag: 'local', type: 'local' },
  ]
  const protectedSuffixes = texts(smart?.protectedSuffixes)
  const fiveSuffixes = texts(smart?.fiveSuffixes)
  const foreignDns = { server: 'dns_non_cn_a1', rewrite_ttl: 60, disable_cache: true }
  const dnsRules: Obj[] = [
    ...(options.predefinedAnswers ?? SERVICE_ENDPOINTS).map((e) => ({
      domain: [e.host],
      action: 'predefined',
      answer: [`${e.host}. 86400 IN A ${e.address}`],
    })),
    { domain: [...CAPTIVE_PORTAL_HOSTS], server: 'dns_direct' },
    { domain_suffix: [...CONNECTIVITY_TEST_SUFFIXES], server: 'dns_direct' },
    { domain_suffix: [...PLATFORM_SERVICE_SUFFIXES], server: 'dns_direct' },
    ...(controlPlane.length > 0 ? [{ domain: controlPlane, server: 'dns_direct' }] : []),
    { domain_suffix: [...FOREIGN_SERVICE_SUFFIXES], ...foreignDns },
    { rule_set: RULE_SET_NON_CN, server: 'dns_non_cn_a1', rewrite_ttl: 60 },
  ]
  if (smart) {
    if (protectedSuffixes.length > 0) dnsRules.push({ domain_suffix: protectedSuffixes, ...foreignDns })
    if (fiveSuffixes.length > 0) dnsRules.push({ domain_suffix: fiveSuffixes, ...foreignDns })
    dnsRules.push({ rule_set: RULE_SET_GEOSITE_CN, server: 'dns_proxy' })
  }

  // route
  const routeRules: Obj[] = [
    { inbound: ['tun-in'], action: 'sniff' },
    { protocol: 'dns', action: 'hijack-dns' },
    ...(routeExclude.length > 0 ? [{ ip_cidr: [...routeExclude], action: 'route', outbound: 'direct' }] : []),
    { domain_suffix: [...PLATFORM_SERVICE_SUFFIXES], action: 'route', outbound: 'direct' },
    ...(controlPlane.length > 0 ? [{ domain: controlPlane, action: 'route', outbound: 'direct' }] : []),
    { ip_is_private: true, action: 'route', outbound: 'direct' },
  ]
  const ruleSets = [localRuleSet(RULE_SET_NON_CN, srsDir)]
  if (smart) {
    if (protectedSuffixes.length > 0) routeRules.push({ domain_suffix: protectedSuffixes, action: 'route', outbound: 'proxy' })
    if (fiveSuffixes.length > 0) routeRules.push({ domain_suffix: fiveSuffixes, action: 'route', outbound: 'proxy' })
    routeRules.push({ network: 'tcp', port: 853, action: 'route', outbound: 'proxy' })
    routeRules.push({ rule_set: RULE_SET_GEOIP_CN, action: 'route', outbound: 'direct' })
    ruleSets.push(localRuleSet(RULE_SET_GEOIP_CN, srsDir), localRuleSet(RULE_SET_GEOSITE_CN, srsDir))
  }

  return {
    log: { level: 'warning', timestamp: true },
    dns: {
      servers,
      rules: dnsRules,
      final: smart ? 'dns_non_cn_a1' : 'dns_proxy',
      independent_cache: true,
    },
    // No clash_api: nothing in the client uses it, and an open controller would let any local
    // page drive the core.
    experimental: { cache_file: { enabled: true, path: 'cache.db', store_rdrc: true } },
    inbounds: [
      {
        type: 'tun',
        tag: 'tun-in',
        interface_name: TUN_NAME[platform] ?? 'tun0',
        mtu: 1400,
        address: ['172.19.0.1/30'],
        auto_route: true,
        stack: 'system',
        strict_route: desktop,
        route_exclude_address: routeExclude,
      },
    ],
    outbounds,
    route: {
      auto_detect_interface: true,
      final: 'proxy',
      default_domain_resolver: { server: 'dns_proxy', rewrite_ttl: 3600 },
      rule_set: ruleSets,
      rules: routeRules,
    },
  }
}

// The helper reads one JSON-RPC line of at most 65,535 bytes; the request around the profile
// takes the rest.
export const MAX_ENCODED_PROFILE = 65535 - 256

// JSON, UTF-8, standard padded base64. Throws when the result would not fit the helper's line.
export function encodeProfile(profile: unknown): string {
  const bytes = new TextEncoder().encode(JSON.stringify(profile))
  const encodedSize = Math.ceil(bytes.length / 3) * 4
  if (encodedSize > MAX_ENCODED_PROFILE) {
    throw new Error(`profile too large for the helper: ${encodedSize} bytes encoded, limit ${MAX_ENCODED_PROFILE}`)
  }
  let binary = ''
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768))
  }
  return btoa(binary)
}

export type RoutingMode = 'smart' | 'global'
export interface SmartLists {
  protectedSuffixes: string[]
  fiveSuffixes: string[]
}

const smartMode = (l: SmartLists) => ({ mode: 'smart' as const, protectedSuffixes: [...l.protectedSuffixes], fiveSuffixes: [...l.fiveSuffixes] })

// After the first profile was taken, hot swaps and routing-mode switches rebuild from the same
// legs and options; the smart-mode lists are read afresh on every call, and the builder gets
// copies of the two suffix lists only.
export function profileRebuilder(
  legs: { pool: Outbound[]; carriers: Outbound[]; probeUrl: string | undefined },
  options: Omit<BuilderOptions, 'connectionMode'>,
  platform: string,
  smartLists: () => SmartLists,
  deps: Pick<BuilderDeps, 'random'>,
): (mode: RoutingMode) => Obj {
  return (mode) =>
    buildSingBoxProfile(PROXY_DNS, legs.pool[0], legs.pool, legs.carriers, platform, legs.probeUrl, {
      ...options,
      connectionMode: mode === 'smart' ? smartMode(smartLists()) : undefined,
    }, deps)
}
