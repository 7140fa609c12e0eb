import { describe, expect, it } from 'vitest'
import { orderDnsTransports, parseAlpn, pickTlsFingerprint, wsUrl } from './legs'
import { anytlsBlock, legCases, relay } from './leg-cases'
import { buildFor, seededRandom, type Built } from './test-fixtures'

const lines = (b: Built): string[] => b.deps.lines.map((l) => l.line)

describe('assembleLegs', () => {
  it.each(legCases)('$name', (c) => {
    const run = (): Built => buildFor(c.cfg, { session: c.session, token: c.token, node: c.node })
    if (c.tags?.length === 0) {
      expect(run).toThrow('no usable anti-blocking fallback candidates')
      return
    }
    const b = run()
    if (c.tags) expect(b.legs.pool.map((l) => l.tag)).toEqual(c.tags)
    if (c.carriers) expect(b.legs.carriers.map((l) => l.tag)).toEqual(c.carriers)
    for (const want of c.logs ?? []) expect(lines(b).some((l) => l.includes(want)), want).toBe(true)
    c.check?.(b)
  })

  it('relay-only node without a relay domain throws before any leg is built', () => {
    for (const cfg of [{ relayOnly: true }, { originHidden: true }, { cdnRelay: { allowDirect: false } }, { allowDirect: false, cdnRelay: { enabled: false, domain: 'x' } }]) {
      expect(() => buildFor(cfg)).toThrow('relay-only/origin-hidden SK6 node requires CDN relay domain')
    }
  })

  it.each([
    ['CN without a region entry', { region: 'cn' }, true],
    ['IR without a region entry', { region: 'IR' }, true],
    ['JP without a region entry', { region: 'JP' }, false],
    ['JP with default true', { region: 'JP', ech: { regions: { default: true } } }, true],
    ['CN switched off by its entry', { region: 'CN', ech: { regions: { CN: false, default: true } } }, false],
    ['ECH not enabled', { region: 'CN', ech: { enabled: false } }, false],
    ['nothing to send', { region: 'CN', ech: { configList: '', queryServerName: '' } }, false],
  ])('ECH on the AnyTLS carrier: %s', (_, extra, on) => {
    const ech = { enabled: true, configList: 'AEX+DQ', queryServerName: 'ech.example.net', ...(extra as { ech?: object }).ech }
    const b = buildFor({ ...anytlsBlock(), ...extra, ech })
    const tls = b.legs.carriers[0].tls as Record<string, unknown>
    if (on) expect(tls.ech).toEqual({ enabled: true, config: ['AEX+DQ'], query_server_name: 'ech.example.net' })
    else expect(tls).not.toHaveProperty('ech')
  })

  it('writes the sk6 gate and pool notes', () => {
    const b = buildFor({ ...relay(), wsPort: 80 }, { session: { token: '', expired: 0 } })
    expect(lines(b)).toContain('[pool] vpn218-sk6direct-suppression pool_size=1 legs=sk6-ws-cdn sk6_credential=false anytls_inner=none sk6_exp=fallback')
    // The plain WebSocket leg is not built beside the relay; the direct leg needs a token.
    expect(b.legs.pool.map((l) => l.tag)).toEqual(['sk6-ws-cdn'])
    const gated = buildFor(anytlsBlock({ innerServer: 's', innerPort: 1, innerToken: 't' }), { session: { token: '', expired: 0 } })
    expect(gated.legs.pool.map((l) => l.tag)).toEqual(['sk6-anytls'])
    const noTok = buildFor({ ...anytlsBlock({ innerServer: 's', innerPort: 1, innerToken: 't' }), backupDomains: ['b.example.net'] }, { session: { token: '', expired: 0 } })
    expect(lines(noTok)).toContain('[sk6-gate] 無 sk6 憑證（CN 票正常形），閘掉 1 條 sk6 腿: sk6-anytls-bk-1')
  })
})

describe('leg helpers', () => {
  it('picks TLS fingerprints from the map, else safari for Trojan and VLESS, else a rotation', () => {
    const rnd = seededRandom(3)
    expect(pickTlsFingerprint('anytls', { anytls: ' Chrome ' }, rnd)).toBe('chrome')
    expect(pickTlsFingerprint('trojan', { trojan: 'netscape' }, rnd)).toBe('safari')
    expect(pickTlsFingerprint('vless-reality', {}, rnd)).toBe('safari')
    const seen = new Set(Array.from({ length: 200 }, () => pickTlsFingerprint('sk6-ws', {}, rnd)))
    expect([...seen].sort()).toEqual(['chrome', 'firefox', 'ios', 'random', 'safari'])
    expect(pickTlsFingerprint('anytls', {}, () => 0.999999)).toBe('random')
  })

  it('splits alpn lists and builds WebSocket URLs', () => {
    expect(parseAlpn(['h2,http/1.1', ' h2 ', 3, ''])).toEqual(['h2', 'http/1.1'])
    expect(parseAlpn(undefined)).toEqual([])
    expect(wsUrl('::1', 443, 443, '/p')).toBe('ws://[::1]/p')
    expect(wsUrl('[::1]', 80, 443, '/')).toBe('ws://[::1]:80/')
  })

  it('orders DNS transports; the random order is stable for the same list', () => {
    const list = [
      { type: 'udp', server: '1.1.1.1', tag: 'u' },
      { type: 'https', server: 'a', tag: 'h' },
      { type: 'quic', server: 'b', tag: 'q' },
      { type: 'h3', server: 'c', tag: 'h3' },
      { type: 'smtp', server: 'd', tag: 'x' },
      { type: 'tls', server: '', tag: 'empty' },
    ]
    const tags = (l: Array<Record<string, unknown>>) => l.map((e) => e.tag)
    expect(tags(orderDnsTransports(list, 'fixed'))).toEqual(['u', 'h', 'q', 'h3'])
    expect(tags(orderDnsTransports(list, 'doh3-first'))).toEqual(['h3', 'u', 'h', 'q'])
    expect(tags(orderDnsTransports(list, 'doq-first'))).toEqual(['q', 'u', 'h', 'h3'])
    expect(tags(orderDnsTransports(list, 'doh-first'))).toEqual(['h', 'u', 'q', 'h3'])
    const r1 = tags(orderDnsTransports(list, 'random'))
    expect(tags(orderDnsTransports([...list], 'random'))).toEqual(r1)
    expect([...r1].sort()).toEqual(['h', 'h3', 'q', 'u'])
  })
})
