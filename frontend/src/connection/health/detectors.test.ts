import { describe, expect, it } from 'vitest'
import type { VpnStatus } from '../state'
import { createLegTrace, createPoolDetector, createTicketStormDetector, isPoolDialFailure, isTicketInvalid, legFailReason } from './detectors'

const DIAL = 'ERROR[0042] [3141 5003ms] outbound/anytls[sk6-anytls-out]: dial tcp 203.0.113.7:443: i/o timeout'

function rig(status: VpnStatus = 'connected') {
  const lines: string[] = []
  const clock = { t: 0, status }
  const log = (text: string, level?: string) => void lines.push(level ? `${level}:${text}` : text)
  return { lines, clock, log, now: () => clock.t }
}

describe('line detectors', () => {
  it.each([
    [DIAL, true],
    ['ERROR[0042] outbound/sk6[sk6-direct]: dial tcp [2001:db8::1]:443: connect: connection refused', true],
    ['ERROR[0042] outbound/sk6[sk6-direct]: dial tcp 203.0.113.7:443: connect: Network is unreachable', true],
    ['ERROR[0042] outbound/direct[direct]: dial tcp 198.51.100.3:443: i/o timeout', false],
    ['WARN[0042] outbound/urltest[proxy]: outbound node-jp-01 unavailable: dial tcp 203.0.113.7:443: i/o timeout', false],
    ['ERROR[0042] read tcp 192.168.1.10:50000->203.0.113.7:443: read: connection reset by peer', false],
    ['ERROR[0042] outbound/sk6[sk6-direct]: dial tcp 203.0.113.7:443: tls: bad certificate', false],
  ])('dial failure %#', (line, want) => expect(isPoolDialFailure(line)).toBe(want))

  it.each([
    ['ERROR[0001] outbound/anytls[sk6-anytls-out]: verify failed: ticket invalid (code=1)', true],
    ['error verify  failed:TICKET INVALID ( code = 1 )', true],
    ['verify failed: ticket invalid (code=2)', false],
    ['verify failed: NO_ENTITLEMENT', false],
  ])('ticket invalid %#', (line, want) => expect(isTicketInvalid(line)).toBe(want))

  it('pool: three failures within 20 s → probing, 30 s later → degraded; an available leg heals; leaving the connection resets', () => {
    const r = rig()
    const d = createPoolDetector({ log: r.log, now: r.now, status: () => r.clock.status })
    d.line(DIAL)
    r.clock.t = 15_000
    d.line(DIAL)
    r.clock.t = 21_000
    d.line(DIAL) // the first has left the window
    expect(d.state()).toBe('healthy')
    r.clock.t = 25_000
    d.line(DIAL)
    expect(d.state()).toBe('probing')
    expect(r.lines).toContain('warn:節點探測中：偵測到多次連線失敗，正在評估網路狀態')
    r.clock.t = 54_999
    d.tick()
    expect(d.state()).toBe('probing')
    r.clock.t = 55_000
    d.tick()
    expect(d.state()).toBe('degraded')
    expect(r.lines).toContain('warn:目前網路偵測中，建議重新連線')
    d.line('DEBUG[0099] outbound/urltest[proxy]: outbound node-hk-02 available: 40ms')
    expect(d.state()).toBe('healthy')
    expect(r.lines).toContain('[degenerate-pool] recovered via=urltest')
    for (let i = 0; i < 3; i++) d.line(DIAL)
    d.statusChanged('disconnected')
    expect(d.state()).toBe('healthy')
    expect(r.lines.at(-1)).toBe('[degenerate-pool] reset why=status-disconnected was=probing')
    r.clock.status = 'disconnected'
    for (let i = 0; i < 5; i++) d.line(DIAL)
    expect(d.state()).toBe('healthy')
  })

  it('ticket storm: storm line at most every 30 s, burst at ten within 60 s at most every 60 s', () => {
    const r = rig()
    const d = createTicketStormDetector({ log: r.log, now: r.now })
    const bad = 'ERROR[0001] outbound/anytls[sk6-anytls-out]: verify failed: ticket invalid (code=1)'
    for (let i = 0; i < 12; i++) {
      r.clock.t = i * 4_000
      d.line(bad)
    }
    expect(r.lines).toEqual([
      'warn:[TicketInvalid] verify-failed code=1 storm (windowCount=1)',
      'warn:[TicketInvalid] verify-failed code=1 storm (windowCount=9)',
      'error:[TicketInvalid] burst threshold reached (windowCount=10) — user reconnect recommended',
    ])
  })

  it.each([
    ['member-v3 entitlement denied', 'auth'],
    ['dial tcp 203.0.113.7:443: i/o timeout', 'timeout'],
    ['dial tcp 203.0.113.7:443: connect: connection refused', 'refused'],
    ['dial tcp 203.0.113.7:443: operation was canceled', 'canceled'],
    ['tls: handshake failure', 'hs'],
    ['dial tcp 203.0.113.7:443: connect: no route to host', 'dial'],
    ['EOF', 'closed'],
    ['remote error', 'remote'],
    ['something else', 'other'],
  ])('leg failure reason %s', (cause, want) => expect(legFailReason(cause)).toBe(want))

  it('leg trace: start, the first handshake, each new failure kind, a restart, the ten-minute sum and the end', () => {
    const r = rig()
    const t = createLegTrace({ log: r.log, now: r.now })
    t.line('INFO[0001] [1 2ms] outbound/anytls[sk6-anytls-out]: sk6 handshake finished') // no session yet
    t.start(101, ['sk6-direct', 'sk6-anytls'], 'ticket:inner')
    r.clock.t = 120
    t.line('INFO[0001] [1 2ms] outbound/anytls[sk6-anytls-out]: outbound connection to 142.250.72.14:443')
    t.line('INFO[0001] [1 2ms] outbound/anytls[sk6-anytls-out]: sk6 handshake finished')
    t.line('INFO[0001] [1 2ms] outbound/anytls[sk6-anytls-out]: sk6 handshake finished')
    t.line('WARN[0002] outbound/urltest[proxy]: outbound sk6-direct unavailable: dial tcp 203.0.113.7:443: i/o timeout')
    t.line('WARN[0002] outbound/urltest[proxy]: outbound sk6-direct unavailable: dial tcp 203.0.113.7:443: i/o timeout')
    t.line('WARN[0002] outbound/urltest[proxy]: outbound sk6-direct unavailable: member-v3 entitlement denied')
    t.line('INFO[0000] router: started (12ms)')
    r.clock.t = 600_120
    t.line('DEBUG[0003] dns: exchanged example.com A 93.184.216.34')
    t.end('status-disconnected')
    expect(r.lines).toEqual([
      '[legtrace] v=1 ev=start sid=1 node=101 legs=sk6-direct,sk6-anytls inner=detour:sk6-anytls-in@inner',
      '[legtrace] v=1 ev=hs sid=1 node=101 t_ms=120 leg=sk6-anytls-out',
      '[legtrace] v=1 ev=fail sid=1 node=101 t_ms=120 leg=sk6-direct reason=timeout',
      '[legtrace] v=1 ev=fail sid=1 node=101 t_ms=120 leg=sk6-direct reason=auth',
      '[legtrace] v=1 ev=restart sid=1 node=101 t_ms=120',
      '[legtrace] v=1 ev=sum sid=1 node=101 t_ms=600120 legs=sk6-anytls-out:tcp=1,udp=0,probe=0,hs=2,fail=0;sk6-direct:tcp=0,udp=0,probe=0,hs=0,fail=3',
      '[legtrace] v=1 ev=end sid=1 node=101 t_ms=600120 why=status-disconnected',
    ])
    expect(t.active()).toBe(false)
  })
})
