// The table of node configurations and what the builder must make of them. The leg tests check
// each row; the stand-in test sends every profile the rows build to the real helper.
import { expect } from 'vitest'
import { memberToken, NODE, NOW_S, representativeNode, SESSION, type Built } from './test-fixtures'

export const relay = (extra: Record<string, unknown> = {}) => ({
  cdnRelay: { enabled: true, domain: 'relay.example.net', port: 443, wsPath: '/ws', token: 'relay-tok', ...extra },
})
const reality = (extra: Record<string, unknown> = {}) => ({
  type: 'vless-reality',
  tag: 'vless-reality',
  port: 2443,
  uuid: 'u-1',
  sni: 'www.example.com',
  public_key: 'pk',
  short_id: 'sid',
  flow: 'xtls-rprx-vision',
  ...extra,
})
const hy2 = (extra: Record<string, unknown> = {}) => ({
  type: 'hysteria2',
  tag: 'hysteria2',
  port: 4443,
  password: 'p1',
  sni: 'hy2.example.net',
  productionVisible: true,
  obfs: { type: 'salamander', password: 'o1' },
  ...extra,
})
export const anytlsBlock = (extra: Record<string, unknown> = {}) => ({
  anytls: { enabled: true, domain: 'anytls.example.net', port: 8444, password: 'pw', sni: 'a.example.net', ...extra },
})

type Leg = Record<string, any>
const leg = (b: Built, tag: string): Leg => b.legs.pool.find((l) => l.tag === tag) as Leg

export interface LegCase {
  name: string
  cfg: unknown
  node?: typeof NODE
  session?: typeof SESSION
  token?: string
  tags?: string[] // the pool in order
  carriers?: string[]
  logs?: string[] // lines that must be written (substrings)
  check?: (b: Built) => void
}

// Node configurations → the legs that matter.
export const legCases: LegCase[] = [
  {
    name: 'plain sk6 node without relay or WebSocket: one leg, the WebSocket leg skipped',
    cfg: {},
    tags: ['sk6-direct'],
    logs: ['[vpn525] sk6-ws:80 skipped (no cdnDomain/wsPort, mobile fix-2370 parity)'],
    check: (b) => {
      const d = leg(b, 'sk6-direct')
      expect(d).toMatchObject({ server: NODE.ip, server_port: NODE.port, token: SESSION.token, expired: SESSION.expired, connect_timeout: '8s', tcp_fast_open: true })
      expect(d.multiplex.max_streams).toBe(16)
    },
  },
  {
    name: 'ticket flattening form: hasSk6Ws false, relay and AnyTLS with inner endpoint, dynamic legs by family',
    cfg: representativeNode(),
    // The relay leg ranks with sk6 and keeps its place after the direct leg.
    tags: ['vless-reality-1', 'hysteria2-3', 'sk6-anytls', 'sk6-direct', 'sk6-ws-cdn', 'trojan-2'],
    carriers: ['anytls-carrier'],
    logs: ['AnyTLS fallback 已啟用', 'anytls_inner=ticket:9443', 'sk6_exp=session', '[hy2-gate] vpn441-hy2-admission decision=include reason=published proof=present'],
    check: (b) => {
      expect(b.legs.anytlsInner).toBe(true)
      expect(leg(b, 'sk6-anytls')).toMatchObject({ server: '10.8.0.1', server_port: 9443, token: 'inner-token-1', detour: 'anytls-carrier', expired: SESSION.expired })
      expect(leg(b, 'trojan-2').tls.alpn).toEqual(['h2', 'http/1.1'])
      expect(leg(b, 'trojan-2').tls.utls.fingerprint).toBe('safari')
    },
  },
  {
    name: 'empty session token with a relay token: only the relay leg, with a fallback expiry',
    cfg: relay(),
    session: { token: '', expired: 0 },
    tags: ['sk6-ws-cdn'],
    check: (b) => expect(leg(b, 'sk6-ws-cdn')).toMatchObject({ token: 'relay-tok', expired: NOW_S + 3600 }),
  },
  {
    name: 'relay without a token of its own carries the session token and expiry',
    cfg: relay({ token: '' }),
    tags: ['sk6-direct', 'sk6-ws-cdn'],
    check: (b) => expect(leg(b, 'sk6-ws-cdn')).toMatchObject({ token: SESSION.token, expired: SESSION.expired }),
  },
  {
    name: 'older top-level forms: cdnDomain, cdnPort as text, wsPath without slash, IPv6 relay host',
    cfg: { cdnDomain: ' old.example.net ', cdnPort: '8443', wsPath: 'path', cdnRelay: { host: '2001:db8::1' } },
    tags: ['sk6-direct', 'sk6-ws-cdn'],
    check: (b) =>
      expect(leg(b, 'sk6-ws-cdn')).toMatchObject({ server: 'old.example.net', server_port: 8443, ws_url: 'ws://[2001:db8::1]:8443/path', token: SESSION.token }),
  },
  {
    name: 'relay switched off: neither relay nor WebSocket fields are read',
    cfg: { cdnRelay: { enabled: false, domain: 'r.example.net' }, cdnDomain: 'x.example.net', sk6WsPort: 8080 },
    tags: ['sk6-direct'],
    logs: ['[vpn525] sk6-ws:80 skipped'],
  },
  {
    name: 'plain WebSocket leg: given port, default port left out of the URL',
    cfg: { wsPort: 80, sk6WsPath: '/s' },
    tags: ['sk6-direct', 'sk6-ws'],
    check: (b) => expect(leg(b, 'sk6-ws')).toMatchObject({ server: NODE.ip, server_port: 80, ws_url: `ws://${NODE.ip}/s`, connect_timeout: '8s' }),
  },
  {
    name: 'plain WebSocket leg on an IPv6 node with another port',
    cfg: { wsPort: '8080' },
    node: { ip: '2001:db8::7', port: 8443 },
    tags: ['sk6-direct', 'sk6-ws'],
    check: (b) => expect(leg(b, 'sk6-ws').ws_url).toBe('ws://[2001:db8::7]:8080/'),
  },
  {
    name: 'relay-only node: no direct leg, relay kept, node IP not excluded',
    cfg: { ...relay(), relayOnly: true },
    tags: ['sk6-ws-cdn'],
    check: (b) => {
      expect(b.legs.relayOnly).toBe(true)
      expect(b.profile.inbounds[0].route_exclude_address).not.toContain(`${NODE.ip}/32`)
    },
  },
  {
    name: 'disableSubOutbounds naming all four sk6 legs keeps the direct leg',
    cfg: { ...relay(), ...anytlsBlock(), disableSubOutbounds: ['sk6-direct', 'sk6-ws-cdn', 'sk6-anytls', 'sk6-shadowtls'] },
    tags: ['sk6-direct'],
    carriers: ['anytls-carrier'],
  },
  {
    name: 'disabling sk6-direct with a relay domain removes it',
    cfg: { ...relay(), disableSubOutbounds: ['sk6-direct', 'unknown-leg'] },
    tags: ['sk6-ws-cdn'],
  },
  {
    name: 'disabling sk6-direct without relay domain or WebSocket port keeps it',
    cfg: { disableSubOutbounds: ['sk6-direct'] },
    tags: ['sk6-direct'],
  },
  {
    name: 'AnyTLS without inner endpoint: node address and session token, backups numbered',
    cfg: { ...anytlsBlock({ innerServer: '10.0.0.1', innerPort: 0, innerToken: 't' }), backupDomains: [' b1.example.net ', '', 'b2.example.net'] },
    tags: ['sk6-anytls', 'sk6-anytls-bk-1', 'sk6-anytls-bk-2', 'sk6-direct'],
    carriers: ['anytls-carrier', 'anytls-carrier-bk-1', 'anytls-carrier-bk-2'],
    logs: ['[cfg] AnyTLS backup hostnames 已啟用 (2)', 'anytls_inner=main:8443'],
    check: (b) => {
      expect(leg(b, 'sk6-anytls')).toMatchObject({ server: NODE.ip, server_port: NODE.port, token: SESSION.token, connect_timeout: '10s' })
      expect(leg(b, 'sk6-anytls')).not.toHaveProperty('tcp_fast_open')
      expect(leg(b, 'sk6-anytls-bk-2').detour).toBe('anytls-carrier-bk-2')
      const bk = b.legs.carriers[2] as Leg
      expect(bk).toMatchObject({ server: 'b2.example.net', tls: { server_name: 'a.example.net' } })
    },
  },
  {
    name: 'AnyTLS with inner endpoint and no session token: the composite leg alone, with a fallback expiry',
    cfg: anytlsBlock({ innerServer: '10.8.0.1', innerPort: '9443', innerToken: 'inner' }),
    session: { token: '', expired: 0 },
    tags: ['sk6-anytls'],
    logs: ['sk6_credential=false anytls_inner=ticket:9443 sk6_exp=fallback'],
    check: (b) => expect(leg(b, 'sk6-anytls')).toMatchObject({ token: 'inner', expired: NOW_S + 3600 }),
  },
  {
    name: 'incomplete AnyTLS block is ignored with a note',
    cfg: anytlsBlock({ password: '' }),
    tags: ['sk6-direct'],
    carriers: [],
    logs: ['[cfg] 忽略不完整的 AnyTLS fallback 配置'],
  },
  {
    name: 'AnyTLS block without a credential to carry is ignored',
    cfg: anytlsBlock(),
    session: { token: '', expired: 0 },
    tags: [],
  },
  {
    name: 'Hysteria 2 admission: not visible, no salamander, salamander without password',
    cfg: {
      protocols: [
        hy2({ productionVisible: false }),
        hy2({ obfs: { type: 'other', password: 'x' } }),
        hy2({ obfs: { type: 'salamander', passwords: [''] } }),
        hy2({ tag: 'ok', productionProof: {} }),
      ],
    },
    tags: ['ok-1', 'sk6-direct'],
    logs: [
      '[hy2-gate] vpn441-hy2-admission decision=exclude reason=not_production_visible proof=absent',
      '[hy2-gate] vpn441-hy2-admission decision=exclude reason=missing_salamander_obfs proof=absent',
      '[hy2-gate] vpn441-hy2-admission decision=include reason=published proof=present',
    ],
  },
  {
    name: 'Hysteria 2 with a second password gets an overlay leg; extras copied',
    cfg: { protocols: [hy2({ passwords: ['p1', 'p2'], server_ports: '20000-30000', hop_interval: '30s', up_mbps: 50 })] },
    tags: ['hysteria2-1', 'hysteria2-1-ovl', 'sk6-direct'],
    check: (b) => {
      expect(leg(b, 'hysteria2-1')).toMatchObject({ password: 'p1', obfs: { type: 'salamander', password: 'o1' }, server_ports: '20000-30000', up_mbps: 50, server: NODE.ip })
      expect(leg(b, 'hysteria2-1-ovl').password).toBe('p2')
    },
  },
  {
    name: 'two reality server names give two VLESS outbounds; pins and dialer fragment',
    cfg: {
      protocols: [
        reality({
          serverNames: [' a.example.com ', '', 'b.example.com'],
          dest: { server: 'd.example.com', expected_cert_pins: ['sha256/PIN1', 'PIN2'] },
          dialerFragment: { packetMin: 10, packetMax: 20, sleepMin: 1, sleepMax: 5 },
        }),
      ],
    },
    tags: ['vless-reality-1', 'vless-reality-1-d1', 'sk6-direct'],
    check: (b) => {
      const [a, c] = [leg(b, 'vless-reality-1'), leg(b, 'vless-reality-1-d1')]
      expect(a.tls.server_name).toBe('a.example.com')
      expect(c.tls.server_name).toBe('b.example.com')
      expect(a.tls.certificate_public_key_sha256).toEqual(['PIN1', 'PIN2'])
      expect(a.tls.reality).toEqual({
        enabled: true,
        public_key: 'pk',
        short_id: 'sid',
        dialer_fragment: { size_min: 10, size_max: 20, sleep_min: '1ms', sleep_max: '5ms' },
      })
      expect(a.tls.utls.fingerprint).toBe('safari')
    },
  },
  {
    name: 'fractional dialer fragment values are cut to whole numbers',
    cfg: { protocols: [reality({ dialerFragment: { packetMin: 10.7, packetMax: 20.2, sleepMin: 1.9, sleepMax: 5.5 } })] },
    tags: ['vless-reality-1', 'sk6-direct'],
    check: (b) => {
      expect(leg(b, 'vless-reality-1').tls.reality.dialer_fragment).toEqual({ size_min: 10, size_max: 20, sleep_min: '1ms', sleep_max: '5ms' })
    },
  },
  {
    name: 'reality server name from dest, invalid dialer fragment left out',
    cfg: { protocols: [reality({ sni: '', dest: { server: 'd.example.com' }, dialerFragment: { packetMin: 0, packetMax: 5, sleepMin: 1, sleepMax: 2 } })] },
    tags: ['vless-reality-1', 'sk6-direct'],
    check: (b) => {
      expect(leg(b, 'vless-reality-1').tls.server_name).toBe('d.example.com')
      expect(leg(b, 'vless-reality-1').tls.reality).not.toHaveProperty('dialer_fragment')
    },
  },
  {
    name: 'incomplete dynamic entries and other families are dropped with one note',
    cfg: {
      protocols: [
        reality({ public_key: '' }),
        { type: 'trojan', tag: 'trojan', port: 70000, password: 'x', sni: 's' },
        { type: 'amneziawg', tag: 'awg', port: 51820 },
        { type: 'anytls', tag: 'anytls', server: 'any.example.net', port: 443, password: 'x', sni: 's' },
      ],
    },
    tags: ['anytls-4', 'sk6-direct'],
    logs: ['[cfg] 忽略不完整的動態協議 fallback 候選'],
  },
  {
    name: 'tier denies VLESS: reality entries dropped, reported',
    cfg: { nodeId: 7, protocols: [reality(), hy2()] },
    token: memberToken({ can_access_vless: '0' }),
    tags: ['hysteria2-1', 'sk6-direct'],
    logs: ['[ACL][gantry] dropped 1 protocol(s) from config — tier denies vless: vless-reality (nodeId=7)'],
    check: (b) => expect(b.deps.reports).toEqual([{ status: 'acl_dropped_vless', nodeId: '7', tags: ['vless-reality'] }]),
  },
  {
    name: 'token without a VLESS claim keeps the reality leg, nothing reported',
    cfg: { nodeId: 7, protocols: [reality()] },
    token: memberToken({ accountId: 42 }),
    tags: ['vless-reality-1', 'sk6-direct'],
    check: (b) => expect(b.deps.reports).toEqual([]),
  },
  {
    name: 'unreadable member token keeps every entry (fail-open)',
    cfg: { protocols: [reality()] },
    token: 'not-a-token',
    tags: ['vless-reality-1', 'sk6-direct'],
    logs: ['[ACL][gantry] permission filter eval failed (fail-open): '],
  },
  {
    name: 'fallbackPriority reorders families; unknown names dropped; unknown family ranks last',
    cfg: { ...relay(), ...anytlsBlock(), fallbackPriority: ['sk6', 'nope', 'anytls', 'sk6'], protocols: [reality(), { type: 'trojan', tag: 't', port: 1, password: 'p', sni: 's' }] },
    tags: ['sk6-direct', 'sk6-ws-cdn', 'sk6-anytls', 'vless-reality-1', 't-2'],
  },
  {
    name: 'shadowtls is never built',
    cfg: { shadowtls: { enabled: true } },
    tags: ['sk6-direct'],
    logs: ['[cfg][w2-2b] shadowtls.enabled=true on wire but client sunset (suppressed outbound)'],
  },
  {
    name: 'a node configuration that does not parse leaves every default',
    cfg: '{"cdnDomain": ',
    tags: ['sk6-direct'],
  },
  {
    name: 'configuration as JSON text is read',
    cfg: JSON.stringify(relay()),
    tags: ['sk6-direct', 'sk6-ws-cdn'],
  },
  {
    name: 'no session token and nothing else: sk6 legs gated, nothing left',
    cfg: { wsPort: 80 },
    session: { token: '', expired: 0 },
    tags: [],
  },
]
