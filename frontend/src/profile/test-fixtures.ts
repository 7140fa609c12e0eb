// Test support for the profile builder: deterministic randomness and clock, a log that keeps its
// lines, and a representative node as the ticket flattening hands it over.
import { assembleLegs, seededRandom, type AssembledLegs, type NodeAddress, type SessionCredential } from './legs'
import { buildSingBoxProfile, PROXY_DNS, type BuilderOptions } from './profile'
import type { BuilderDeps, LogLevel, VlessDropReport } from './types'

export const NOW_MS = Date.UTC(2026, 0, 15, 12, 0, 0)
export const NOW_S = NOW_MS / 1000

export { seededRandom }

export interface TestDeps extends BuilderDeps {
  lines: Array<{ level: LogLevel; line: string }>
  reports: VlessDropReport[]
}

export function testDeps(seed = 1): TestDeps {
  const lines: TestDeps['lines'] = []
  const reports: TestDeps['reports'] = []
  return {
    random: seededRandom(seed),
    now: () => NOW_MS,
    log: (level, line) => lines.push({ level, line }),
    reportVlessDropped: (d) => reports.push(d),
    lines,
    reports,
  }
}

// A member token whose payload says what it is given.
export function memberToken(payload: Record<string, unknown>): string {
  const b64u = (s: string): string => btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  return `${b64u('{"alg":"HS256"}')}.${b64u(JSON.stringify(payload))}.sig`
}

export const NODE: NodeAddress = { ip: '198.51.100.7', port: 8443 }
export const SESSION: SessionCredential = { token: 'sess-token-1', expired: NOW_S + 7200 }
export const SRS_DIR = '/home/member/.cache/qmvpn-vpn/srs'

// An sk6 node with everything a ticket can carry: the CDN relay, AnyTLS with the ticket's inner
// endpoint, and reality VLESS, Trojan and Hysteria 2 entries.
export function representativeNode(): Record<string, unknown> {
  return {
    nodeId: 42,
    brand: 'qira_morvik',
    region: 'JP',
    hasSk6Ws: false,
    cdnRelay: {
      enabled: true,
      domain: 'relay.cdn.example.net',
      port: 443,
      wsPath: '/sk6',
      host: 'edge.cdn.example.net',
      serverName: 'sni.cdn.example.net',
      token: 'relay-token-1',
    },
    anytls: {
      enabled: true,
      domain: 'anytls.example.net',
      port: 8444,
      password: 'anytls-pass',
      sni: 'anytls-sni.example.net',
      innerServer: '10.8.0.1',
      innerPort: 9443,
      innerToken: 'inner-token-1',
    },
    protocols: [
      {
        type: 'vless-reality',
        tag: 'vless-reality',
        server: '198.51.100.7',
        port: 2443,
        uuid: '0f5e4b1a-1111-2222-3333-444455556666',
        sni: 'www.example.com',
        public_key: 'pubkey-abc',
        short_id: 'a1b2',
        flow: 'xtls-rprx-vision',
      },
      { type: 'trojan', tag: 'trojan', server: '198.51.100.8', port: 3443, password: 'trojan-pass', sni: 'trojan.example.net', alpn: 'h2, http/1.1' },
      {
        type: 'hysteria2',
        tag: 'hysteria2',
        server: '198.51.100.9',
        port: 4443,
        password: 'hy2-pass',
        sni: 'hy2.example.net',
        obfs: { type: 'salamander', password: 'obfs-pass' },
        productionVisible: true,
        productionProof: { by: 'ops' },
      },
    ],
    fallbackPriority: ['vless-reality', 'hysteria2', 'anytls', 'sk6-ws', 'sk6'],
    dnsTransports: [
      { type: 'h3', server: 'dns.example.net' },
      { type: 'tls', server: '9.9.9.9', tag: 'dot_quad9' },
    ],
    dnsTransportOrder: 'fixed',
  }
}

export const SMART = { mode: 'smart' as const, protectedSuffixes: ['protected.example'], fiveSuffixes: ['five.example'] }

export interface Built {
  legs: AssembledLegs
  profile: Record<string, any>
  deps: TestDeps
}

// assembleLegs and buildSingBoxProfile the way the connection flow calls them.
export function buildFor(
  nodeConfig: unknown,
  opts: {
    node?: NodeAddress
    session?: SessionCredential
    platform?: string
    token?: string
    options?: Partial<BuilderOptions>
    seed?: number
  } = {},
): Built {
  const deps = testDeps(opts.seed)
  const platform = opts.platform ?? 'linux'
  const node = opts.node ?? NODE
  const legs = assembleLegs(node, opts.session ?? SESSION, nodeConfig, platform, opts.token ?? memberToken({ canAccessVless: true }), deps)
  const profile = buildSingBoxProfile(PROXY_DNS, legs.pool[0], legs.pool, legs.carriers, platform, legs.probeUrl, {
    srsCacheDir: SRS_DIR,
    dnsTransports: legs.dnsTransports,
    urltestConfig: legs.urltestConfig,
    nodeIps: legs.relayOnly ? [] : [node.ip],
    controlPlaneDomains: ['api.qiramorvik.com', 'mirror.qiramorvik.com'],
    ...opts.options,
  }, deps)
  return { legs, profile, deps }
}
