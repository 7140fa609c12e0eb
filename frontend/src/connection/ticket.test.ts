import { describe, expect, it } from 'vitest'
import { checkConfigVersion, flattenMemberTicket, mapFallbackPriority, Repeat409, ticketVersionAccepted } from './ticket'

const session = (token: string, expiresAt = 1_900_000_000) => ({ token, expiresAt, expired: expiresAt })
const direct = (over: Record<string, unknown> = {}) => ({
  protocol: 'sk6-direct',
  server: '198.51.100.7',
  serverPort: 8443,
  publicParams: {},
  auth: {},
  profileSession: session('direct-tok', 1_900_000_100),
  innerEndpoint: null,
  productionProof: null,
  productionVisible: false,
  ...over,
})
const ticket = (profiles: unknown[], over: Record<string, unknown> = {}) => ({
  connectTicketVersion: 3,
  nodeId: 101,
  profiles,
  fallbackPriority: ['vless-reality', 'sk6-direct', 'bogus', 'sk6-direct', 'sk6-ws-cdn'],
  nodeConfigJson: { region: 'HK' },
  connectionRef: 'cr_' + 'a'.repeat(32),
  expiresAt: '2030-01-01T00:00:00.000Z',
  ttlSeconds: 3600,
  ...over,
})

describe('ticket versions', () => {
  it('configuration version must be 2 or 3', () => {
    expect(checkConfigVersion(3)).toBe(3)
    expect(checkConfigVersion(2)).toBe(2)
    expect(() => checkConfigVersion(undefined)).toThrow('MEMBER_TICKET_VERSION_MISSING')
    expect(() => checkConfigVersion(4)).toThrow('MEMBER_TICKET_VERSION_UNSUPPORTED')
    expect(() => checkConfigVersion('3')).toThrow('MEMBER_TICKET_VERSION_UNSUPPORTED')
  })
  it.each([
    [2, { connectTicketVersion: 2 }, true],
    [2, { connectTicketVersion: 3 }, false],
    [2, {}, true],
    [3, { connectTicketVersion: 3 }, true],
    [3, { connectTicketVersion: 2 }, false],
    [3, { profiles: [direct()] }, true],
    [3, { profiles: [] }, false],
    [3, {}, false],
  ] as const)('config %d, ticket %j → %s', (v, t, ok) => {
    expect(ticketVersionAccepted(v, t as Record<string, unknown>)).toBe(ok)
  })
})

describe('flattenMemberTicket', () => {
  it('refuses tickets without a usable main profile', () => {
    expect(() => flattenMemberTicket(ticket([]))).toThrow('MEMBER_V3_NO_PROFILES')
    expect(() => flattenMemberTicket(ticket([direct({ server: '' })]))).toThrow('MEMBER_V3_DIRECT_PROFILE_INCOMPLETE')
    expect(() => flattenMemberTicket(ticket([direct({ profileSession: null })]))).toThrow('MEMBER_V3_DIRECT_PROFILE_INCOMPLETE')
  })

  it('flattens every protocol into the node configuration', () => {
    const f = flattenMemberTicket(
      ticket([
        direct(),
        {
          protocol: 'vless-reality',
          server: '198.51.100.8',
          serverPort: 2443,
          publicParams: { serverName: 'www.example.com', publicKey: 'pk', shortId: 'a1', flow: 'xtls-rprx-vision' },
          auth: { uuid: 'u-1' },
        },
        { protocol: 'trojan', server: 't.example', serverPort: 3443, publicParams: { serverName: 'sni.t', alpn: 'h2, http/1.1,h2' }, auth: { password: 'tp' } },
        {
          protocol: 'hysteria2',
          server: 'h.example',
          serverPort: 4443,
          publicParams: { serverName: 'sni.h', obfuscationType: 'salamander' },
          auth: { password: 'hp', obfuscationPassword: 'op' },
          productionProof: { exitIps: ['1.2.3.4'] },
          productionVisible: true,
        },
        {
          protocol: 'sk6-anytls',
          server: 'a.example',
          serverPort: 8444,
          publicParams: { serverName: 'sni.a' },
          auth: { password: 'ap' },
          profileSession: session('any-tok'),
          innerEndpoint: { server: '10.8.0.1', serverPort: 9443 },
        },
        {
          protocol: 'sk6-ws-cdn',
          server: 'relay.example',
          serverPort: 443,
          publicParams: { serverName: 'sni.r', path: '/ws', host: 'edge.example' },
          auth: {},
          profileSession: session('ws-tok'),
        },
      ]),
    )
    expect(f.address).toEqual({ ip: '198.51.100.7', port: 8443 })
    expect(f.token).toBe('direct-tok')
    expect(f.sessionExpiry).toBe(1_900_000_100)
    expect(f.earliestSessionExpiry).toBe(1_900_000_000)
    const cfg = f.nodeConfig
    expect(cfg.region).toBe('HK')
    expect(cfg.hasSk6Ws).toBe(false)
    expect(cfg.fallbackPriority).toEqual(['vless-reality', 'sk6', 'sk6-ws'])
    expect((cfg.protocols as Array<{ tag: string }>).map((p) => p.tag)).toEqual(['vless-reality', 'trojan', 'hysteria2'])
    const [reality, trojan, hy2] = cfg.protocols as Array<Record<string, unknown>>
    expect(reality).toMatchObject({ uuid: 'u-1', sni: 'www.example.com', public_key: 'pk', short_id: 'a1', flow: 'xtls-rprx-vision', port: 2443 })
    expect(trojan.alpn).toEqual(['h2', 'http/1.1'])
    expect(hy2).toMatchObject({ obfs: { type: 'salamander', password: 'op' }, productionVisible: true, productionProof: { exitIps: ['1.2.3.4'] } })
    expect(cfg.anytls).toEqual({ enabled: true, domain: 'a.example', port: 8444, password: 'ap', sni: 'sni.a', innerServer: '10.8.0.1', innerPort: 9443, innerToken: 'any-tok' })
    expect(cfg.cdnRelay).toEqual({ enabled: true, domain: 'relay.example', port: 443, wsPath: '/ws', host: 'edge.example', serverName: 'sni.r', token: 'ws-tok' })
  })

  it('drops incomplete entries with notes', () => {
    const f = flattenMemberTicket(
      ticket(
        [
          direct(),
          { protocol: 'vless-reality', server: 's', serverPort: 1, publicParams: { flow: 'none' }, auth: {} },
          { protocol: 'trojan', server: 't', serverPort: 2, publicParams: {}, auth: { password: 'p' } },
          { protocol: 'hysteria2', server: 'h', serverPort: 3, publicParams: { serverName: 'x' }, auth: { password: 'p' } },
          { protocol: 'sk6-anytls', server: 'a', serverPort: 4, publicParams: { serverName: 'x' }, auth: { password: 'p' }, profileSession: null, innerEndpoint: { server: '', serverPort: 0 } },
          { protocol: 'sk6-ws-cdn', server: 'r', serverPort: 70000, publicParams: {}, auth: {}, profileSession: null },
        ],
        { nodeConfigJson: { anytls: { enabled: true, domain: 'stale' }, fallbackPriority: ['sk6'] } },
      ),
    )
    expect(f.notes.dropped).toEqual([
      'vless-reality(flow:not-allowed)',
      'trojan(missing:sni)',
      'hysteria2.obfs',
      'sk6-anytls-composite(innerEndpoint:invalid)',
      'sk6-ws-cdn(missing:port+wsPath+serverName+token)',
    ])
    // Without its own session the AnyTLS profile is a plain entry and the stale block goes.
    expect((f.nodeConfig.protocols as Array<{ tag: string }>).map((p) => p.tag)).toEqual(['anytls'])
    expect(f.nodeConfig.anytls).toBeUndefined()
    expect(f.nodeConfig.cdnRelay).toBeUndefined()
    // The node configuration's own priority list wins.
    expect(f.nodeConfig.fallbackPriority).toEqual(['sk6'])
  })

  it('maps priority names to families without repeats', () => {
    expect(mapFallbackPriority(['sk6-anytls', 'trojan', 'hysteria2', 'trojan', 'x'])).toEqual(['anytls', 'trojan', 'hysteria2'])
    expect(mapFallbackPriority(null)).toEqual([])
  })
})

describe('409 repeats', () => {
  it('waits 2, 4, 8 s for the policy codes and restarts the count on a new code', () => {
    const r = new Repeat409(0)
    expect(r.next(409, 'MEMBER_NATIVE_POLICY_STALE', 0)).toEqual({ wait: 2000, n: 1 })
    expect(r.next(409, 'MEMBER_NATIVE_POLICY_STALE', 2000)).toEqual({ wait: 4000, n: 2 })
    expect(r.next(409, 'TIER_POLICY_CHANGE_IN_PROGRESS', 6000)).toEqual({ wait: 2000, n: 1 })
    expect(r.next(409, 'TIER_POLICY_CHANGE_IN_PROGRESS', 8000)).toEqual({ wait: 4000, n: 2 })
    // The fifth repeat is never made.
    expect(r.next(409, 'TIER_POLICY_CHANGE_IN_PROGRESS', 12000)).toBeNull()
  })
  it('three policy repeats, then none', () => {
    const r = new Repeat409(0)
    expect([0, 2000, 6000].map((t) => r.next(409, 'MEMBER_NATIVE_POLICY_LEASE_EXPIRED', t)?.wait)).toEqual([2000, 4000, 8000])
    expect(r.next(409, 'MEMBER_NATIVE_POLICY_LEASE_EXPIRED', 14000)).toBeNull()
  })
  it('one 3 s repeat for the concurrent limit; nothing for other answers', () => {
    const r = new Repeat409(0)
    expect(r.next(409, 'CONCURRENT_CONNECTION_LIMIT', 0)).toEqual({ wait: 3000, n: 1 })
    expect(r.next(409, 'CONCURRENT_CONNECTION_LIMIT', 3000)).toBeNull()
    expect(new Repeat409(0).next(409, 'OTHER', 0)).toBeNull()
    expect(new Repeat409(0).next(503, 'MEMBER_NATIVE_POLICY_STALE', 0)).toBeNull()
  })
  it('never ends a repeat more than 24 s after the flow started', () => {
    const r = new Repeat409(0)
    expect(r.next(409, 'MEMBER_NATIVE_POLICY_STALE', 16000)).toEqual({ wait: 2000, n: 1 })
    expect(r.next(409, 'MEMBER_NATIVE_POLICY_STALE', 20001)).toBeNull() // 20001 + 4000 > 24000
    expect(new Repeat409(0).next(409, 'MEMBER_NATIVE_POLICY_STALE', 22000)).toEqual({ wait: 2000, n: 1 })
    expect(new Repeat409(0).next(409, 'MEMBER_NATIVE_POLICY_STALE', 22001)).toBeNull()
  })
})
