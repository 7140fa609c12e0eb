import { describe, expect, it } from 'vitest'
import { buildSingBoxProfile, encodeProfile, MAX_ENCODED_PROFILE, normaliseSrsCacheDir, profileRebuilder, PROXY_DNS } from './profile'
import { CAPTIVE_PORTAL_HOSTS, SERVICE_ENDPOINTS } from './deployment'
import { parsePredefinedAnswers } from './predefined'
import { buildFor, NODE, representativeNode, SMART, SRS_DIR } from './test-fixtures'
import type { Outbound } from './types'

const tags = (list: Array<{ tag?: unknown }>) => list.map((o) => o.tag)

describe('buildSingBoxProfile', () => {
  it('one leg: no selection group, the leg itself is "proxy"', () => {
    const { profile } = buildFor({})
    expect(tags(profile.outbounds)).toEqual(['proxy', 'direct'])
    expect(profile.outbounds[0]).toMatchObject({ type: 'sk6', server: NODE.ip })
  })

  it('several legs: a jittered selection group in pool order, then legs, carriers and direct', () => {
    const { profile, legs } = buildFor(representativeNode())
    const pool = legs.pool.map((l) => l.tag)
    expect(tags(profile.outbounds)).toEqual(['proxy', ...pool, 'anytls-carrier', 'direct'])
    const g = profile.outbounds[0]
    expect(g).toMatchObject({ type: 'urltest', outbounds: pool, url: 'https://www.gstatic.com/generate_204', interrupt_exist_connections: true, idle_timeout: '300s' })
    expect(Object.values(g.priority_tags)).toEqual(pool.map((_, i) => (i + 1) * 10))
    const interval = Number(/^(\d+)ms$/.exec(g.interval)![1])
    expect(interval).toBeGreaterThanOrEqual(60050)
    expect(interval).toBeLessThanOrEqual(60150)
    expect(g.tolerance).toBeGreaterThanOrEqual(180)
    expect(g.tolerance).toBeLessThanOrEqual(220)
    // Drawn anew on each build.
    const others = new Set(Array.from({ length: 8 }, (_, i) => buildFor(representativeNode(), { seed: i + 2 }).profile.outbounds[0].interval))
    expect(others.size).toBeGreaterThan(1)
  })

  it.each([
    [{ interval_ms: 1000, tolerance_ms: 5000, idle_timeout_s: 10, interrupt_exist_connections: false }, '5000ms', 2000, '30s', false],
    [{ intervalMs: 400000, toleranceMs: 10, idleTimeoutS: 5000 }, '300000ms', 50, '3600s', true],
    [{ interval_ms: 90000.4, tolerance_ms: 300, idle_timeout_s: 600 }, '90000ms', 300, '600s', true],
  ])('urltestConfig %j is clamped', (cfg, interval, tolerance, idle, interrupt) => {
    const { profile } = buildFor({ ...representativeNode(), urltestConfig: cfg })
    expect(profile.outbounds[0]).toMatchObject({ interval, tolerance, idle_timeout: idle, interrupt_exist_connections: interrupt })
  })

  it('takes an https probe URL and refuses others', () => {
    const url = (u: string) => buildFor({ ...representativeNode(), urltestUrl: u }).profile.outbounds[0].url
    expect(url('https://probe.example.net/204')).toBe('https://probe.example.net/204')
    expect(buildFor({ ...representativeNode(), urltestProbeUrl: 'https://p2.example.net/' }).profile.outbounds[0].url).toBe('https://p2.example.net/')
    for (const bad of ['http://probe.example.net/', 'https://user:pw@probe.example.net/', 'not a url']) {
      expect(url(bad)).toBe('https://www.gstatic.com/generate_204')
    }
  })

  it.each([
    ['linux', 'qmvpn0', true, true],
    ['windows', 'wintun', true, true],
    ['darwin', 'tun0', false, false],
  ])('TUN inbound on %s', (platform, name, strict, ranges) => {
    const { profile } = buildFor(representativeNode(), { platform })
    const tun = profile.inbounds[0]
    expect(profile.inbounds).toHaveLength(1)
    expect(tun).toMatchObject({ type: 'tun', tag: 'tun-in', interface_name: name, mtu: 1400, address: ['172.19.0.1/30'], auto_route: true, stack: 'system', strict_route: strict })
    expect(tun.route_exclude_address.includes('10.0.0.0/8')).toBe(ranges)
    // tcp_fast_open follows the platform: off on Windows only.
    expect(profile.outbounds.find((o: Outbound) => o.tag === 'sk6-direct').tcp_fast_open).toBe(platform !== 'windows')
  })

  it('keeps every IPv4 server, the node IP and the domestic DNS outside the tunnel, once each', () => {
    const { profile } = buildFor(representativeNode(), { options: { nodeIps: [NODE.ip, '2001:db8::1', 'not-an-ip'] } })
    const exclude = profile.inbounds[0].route_exclude_address
    expect(exclude).toEqual([
      '198.51.100.7/32',
      '198.51.100.9/32',
      '10.8.0.1/32',
      '198.51.100.8/32',
      '223.5.5.5/32',
      '10.0.0.0/8',
      '172.16.0.0/12',
      '192.168.0.0/16',
      '169.254.0.0/16',
      '224.0.0.0/4',
      '255.255.255.255/32',
    ])
    expect(profile.route.rules[2]).toEqual({ ip_cidr: exclude, action: 'route', outbound: 'direct' })
  })

  it('global mode: DNS final through the domestic resolver, one rule set, no smart rules', () => {
    const { profile } = buildFor(representativeNode())
    expect(profile.dns.final).toBe('dns_proxy')
    expect(profile.route.rule_set).toEqual([
      { tag: 'geosite-geolocation-!cn', type: 'local', format: 'binary', path: `${SRS_DIR}/geosite-geolocation-!cn.srs` },
    ])
    const rules = profile.route.rules
    expect(rules.map((r: Record<string, unknown>) => r.action)).toEqual(['sniff', 'hijack-dns', 'route', 'route', 'route', 'route'])
    expect(rules.at(-1)).toEqual({ ip_is_private: true, action: 'route', outbound: 'direct' })
    expect(rules[4]).toEqual({ domain: ['api.qiramorvik.com', 'mirror.qiramorvik.com'], action: 'route', outbound: 'direct' })
    // No predefined answers unless the build names them.
    const dnsRules = profile.dns.rules
    expect(dnsRules).toHaveLength(6)
    expect(dnsRules.some((r: Record<string, unknown>) => r.action === 'predefined')).toBe(false)
    expect(dnsRules[2].domain_suffix).toHaveLength(16)
    expect(dnsRules[4]).toMatchObject({ server: 'dns_non_cn_a1', rewrite_ttl: 60, disable_cache: true })
    expect(dnsRules[4].domain_suffix).toHaveLength(54)
    expect(dnsRules[5]).toEqual({ rule_set: 'geosite-geolocation-!cn', server: 'dns_non_cn_a1', rewrite_ttl: 60 })
  })

  it('predefined answers from the build setting come first; documentation addresses are refused', () => {
    const predefinedAnswers = parsePredefinedAnswers('api.qiramorvik.com=8.8.4.4, Edge.QiraMorvik.com.=1.0.0.1')
    const { profile } = buildFor(representativeNode(), { options: { predefinedAnswers } })
    expect(profile.dns.rules.slice(0, 3)).toEqual([
      { domain: ['api.qiramorvik.com'], action: 'predefined', answer: ['api.qiramorvik.com. 86400 IN A 8.8.4.4'] },
      { domain: ['edge.qiramorvik.com'], action: 'predefined', answer: ['edge.qiramorvik.com. 86400 IN A 1.0.0.1'] },
      { domain: [...CAPTIVE_PORTAL_HOSTS], server: 'dns_direct' },
    ])
    expect(parsePredefinedAnswers('')).toEqual([])
    expect(parsePredefinedAnswers(undefined)).toEqual([])
    for (const bad of [
      'api.qiramorvik.com=192.0.2.1',
      'api.qiramorvik.com=198.51.100.7',
      'api.qiramorvik.com=203.0.113.10',
      'api.qiramorvik.com=8.8.8.8,edge.qiramorvik.com=203.0.113.11',
      'api.qiramorvik.com',
      'api.qiramorvik.com=256.1.1.1',
      '=8.8.8.8',
      'bad host=8.8.8.8',
    ]) {
      expect(() => parsePredefinedAnswers(bad), bad).toThrow(/predefined DNS answer/)
    }
    // What this build was given passes the same rule (so a release cannot ship such an answer).
    for (const e of SERVICE_ENDPOINTS) expect(['192.0.2.', '198.51.100.', '203.0.113.'].some((b) => e.address.startsWith(b))).toBe(false)
  })

  it('smart mode: suffix rules, DoT and geoip-cn to their ways, the China rule sets', () => {
    const { profile } = buildFor(representativeNode(), { options: { connectionMode: SMART } })
    expect(profile.dns.final).toBe('dns_non_cn_a1')
    expect(profile.route.rules.slice(-4)).toEqual([
      { domain_suffix: ['protected.example'], action: 'route', outbound: 'proxy' },
      { domain_suffix: ['five.example'], action: 'route', outbound: 'proxy' },
      { network: 'tcp', port: 853, action: 'route', outbound: 'proxy' },
      { rule_set: 'geoip-cn', action: 'route', outbound: 'direct' },
    ])
    expect(profile.dns.rules.slice(-3)).toEqual([
      { domain_suffix: ['protected.example'], server: 'dns_non_cn_a1', rewrite_ttl: 60, disable_cache: true },
      { domain_suffix: ['five.example'], server: 'dns_non_cn_a1', rewrite_ttl: 60, disable_cache: true },
      { rule_set: 'geosite-cn', server: 'dns_proxy' },
    ])
    expect(tags(profile.route.rule_set)).toEqual(['geosite-geolocation-!cn', 'geoip-cn', 'geosite-cn'])
    expect(profile.route.rule_set[1].path).toBe(`${SRS_DIR}/geoip-cn.srs`)
  })

  it('smart mode with empty suffix lists still sends DoT through the tunnel and China direct', () => {
    const { profile } = buildFor({}, { options: { connectionMode: { mode: 'smart', protectedSuffixes: ['', 3 as unknown as string], fiveSuffixes: [] } } })
    expect(profile.route.rules.slice(-2)).toEqual([
      { network: 'tcp', port: 853, action: 'route', outbound: 'proxy' },
      { rule_set: 'geoip-cn', action: 'route', outbound: 'direct' },
    ])
    expect(profile.dns.rules.at(-1)).toEqual({ rule_set: 'geosite-cn', server: 'dns_proxy' })
  })

  it('lists the DNS servers in order with the node transports in the middle', () => {
    const { profile } = buildFor({
      dnsTransports: [
        { type: 'H3', server: 'dns.example.net' },
        { type: 'https', server: 'doh.example.net', path: '/q', port: 8443 },
        { type: 'quic', server: 'doq.example.net', detour: 'direct' },
        { type: 'udp', server: '9.9.9.9', tag: 'plain', port: 99999 },
        { type: 'dnscrypt', server: 'x' },
      ],
      dnsTransportOrder: 'doq-first',
    })
    const servers = profile.dns.servers
    expect(tags(servers)).toEqual([
      'dns_proxy',
      'dns_non_cn_a1',
      'dns_proxy_alt_cf',
      'dns_proxy_alt_google',
      'dns_proxy_alt_quad9',
      'dns_proxy_alt_nextdns',
      'dns_proxy_alt_adguard',
      'dns_proxy_quic_0',
      'dns_proxy_h3_1',
      'dns_proxy_https_2',
      'plain',
      'dns_direct',
      'local',
    ])
    expect(servers[0]).toEqual({ tag: 'dns_proxy', type: 'https', server: '223.5.5.5', server_port: 443 })
    expect(servers[7]).toEqual({ tag: 'dns_proxy_quic_0', type: 'quic', server: 'doq.example.net', server_port: 853, detour: 'direct', tls: { enabled: true, server_name: 'doq.example.net' } })
    expect(servers[8]).toMatchObject({ type: 'https', server_port: 443, detour: 'proxy', tls: { alpn: ['h3'] } })
    expect(servers[9]).toMatchObject({ server_port: 8443, path: '/q', tls: { alpn: ['h2', 'http/1.1'] } })
    expect(servers[10]).toEqual({ tag: 'plain', type: 'udp', server: '9.9.9.9', server_port: 53, detour: 'proxy' })
  })

  it('leaves the controller API out and keeps the cache file', () => {
    const { profile } = buildFor({})
    expect(profile.experimental).toEqual({ cache_file: { enabled: true, path: 'cache.db', store_rdrc: true } })
    expect(profile.log).toEqual({ level: 'warning', timestamp: true })
  })

  it('without any leg the "proxy" tag still exists', () => {
    const leg = { type: 'direct', tag: 'x' } as Outbound
    const p = buildSingBoxProfile(PROXY_DNS, leg, null, null, 'linux', undefined, { srsCacheDir: SRS_DIR }, { random: Math.random })
    expect(tags(p.outbounds as Outbound[])).toEqual(['proxy', 'direct'])
  })
})

describe('profileRebuilder', () => {
  it('rebuilds the same legs in either mode with the smart lists read afresh', () => {
    const { legs } = buildFor(representativeNode())
    let lists = { protectedSuffixes: ['a.example'], fiveSuffixes: [] as string[] }
    const rebuilder = profileRebuilder(legs, { srsCacheDir: SRS_DIR }, 'linux', () => lists, { random: Math.random })
    const rebuild = (mode: 'smart' | 'global') => rebuilder(mode) as Record<string, any>
    expect(rebuild('smart').route.rules).toContainEqual({ domain_suffix: ['a.example'], action: 'route', outbound: 'proxy' })
    lists = { protectedSuffixes: ['b.example'], fiveSuffixes: [] }
    const smart = rebuild('smart')
    expect(smart.route.rules).toContainEqual({ domain_suffix: ['b.example'], action: 'route', outbound: 'proxy' })
    expect(smart.outbounds.slice(1, 1 + legs.pool.length)).toEqual(legs.pool)
    const global = rebuild('global')
    expect(global.dns.final).toBe('dns_proxy')
    expect(tags(global.route.rule_set)).toEqual(['geosite-geolocation-!cn'])
  })
})

describe('rule-set folder', () => {
  it.each([
    ['', 'linux', 'SRS_EMBEDDED_PREPARE_FAILED: embedded rule-set directory is empty'],
    ['  ', 'linux', 'SRS_EMBEDDED_PREPARE_FAILED: embedded rule-set directory is empty'],
    ['relative/srs', 'linux', 'SRS_EMBEDDED_PREPARE_FAILED: rule-set path is not absolute for sbox: relative/srs'],
    ['C:\\Users\\m\\srs', 'linux', 'SRS_EMBEDDED_PREPARE_FAILED: rule-set path is not absolute for sbox: C:\\Users\\m\\srs'],
    ['/home/m\\x/srs', 'linux', 'SRS_EMBEDDED_PREPARE_FAILED: rule-set path is not absolute for sbox: /home/m\\x/srs'],
    ['srs', 'windows', 'SRS_EMBEDDED_PREPARE_FAILED: rule-set path is not absolute for sbox: srs'],
  ])('%j on %s is refused', (dir, platform, msg) => {
    expect(() => buildFor({}, { platform, options: { srsCacheDir: dir } })).toThrow(msg)
  })

  it('is used unchanged on Linux and rewritten for the helper on Windows', () => {
    expect(normaliseSrsCacheDir(' /home/m/.cache/qmvpn-vpn/srs ', 'linux')).toBe('/home/m/.cache/qmvpn-vpn/srs')
    expect(normaliseSrsCacheDir('C:\\Users\\m\\AppData\\Local\\qmvpn-vpn\\srs', 'windows')).toBe('//./C:/Users/m/AppData/Local/qmvpn-vpn/srs')
    const { profile } = buildFor({}, { platform: 'windows', options: { srsCacheDir: 'C:\\cache\\srs' } })
    expect(profile.route.rule_set[0].path).toBe('//./C:/cache/srs/geosite-geolocation-!cn.srs')
  })
})

describe('encodeProfile', () => {
  const decode = (b64: string) => JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))))

  it('is padded standard base64 of the UTF-8 JSON text', () => {
    const p = { note: '已啟用 ✓', n: 1 }
    const b64 = encodeProfile(p)
    expect(b64).toMatch(/^[A-Za-z0-9+/]+={0,2}$/)
    expect(b64.length % 4).toBe(0)
    expect(decode(b64)).toEqual(p)
    expect(encodeProfile({ a: 'xy' })).toBe(btoa('{"a":"xy"}'))
  })

  it('encodes profiles larger than one slice and refuses one the helper could not read', () => {
    const big = { pad: 'é'.repeat(20000) } // 40 000 UTF-8 bytes, more than one 32 768-byte slice
    expect(decode(encodeProfile(big))).toEqual(big)
    const tooBig = { pad: 'x'.repeat(MAX_ENCODED_PROFILE) }
    expect(() => encodeProfile(tooBig)).toThrow(/^profile too large for the helper: \d+ bytes encoded, limit 65279$/)
  })
})
