import { describe, expect, it, vi } from 'vitest'
import { connected, flush, logHas, native, service, ticketFor, ok, useVpnFixtureHooks } from '../../test/vpnStore'
import { installSeams } from '../seams'
import { countableIp, exitConfirmed, expectedExitIps, readUntilExit } from './validate'

useVpnFixtureHooks()

const entry = (config: unknown, own: Record<string, unknown> = {}) => ({ id: 1, reportNodeId: 1, config: JSON.stringify(config), ...own })

describe('expected exit addresses', () => {
  it.each([
    ['the entry\'s own list first', entry({ expectedExitIps: ['9.9.9.9'] }, { expectedExitIps: ['1.1.1.1'] }), ['1.1.1.1']],
    ['then the entry\'s egress', entry({}, { egressIps: ['2.2.2.2'] }), ['2.2.2.2']],
    ['else the node configuration', entry({ expectedExitIps: ['3.3.3.3'], egressIps: ['3.3.3.4'] }), ['3.3.3.3', '3.3.3.4']],
    [
      'with the Hysteria 2 proofs',
      entry({ protocols: [{ type: 'hysteria2', productionProof: { exitIps: ['4.4.4.4'] }, egressIps: ['4.4.4.5'] }, { type: 'trojan', egressIps: ['5.5.5.5'] }] }),
      ['4.4.4.4', '4.4.4.5'],
    ],
    ['none in a list entry', entry({}), []],
    ['a broken configuration names none', { id: 1, reportNodeId: 1, config: '{' }, []],
  ])('%s', (_name, e, want) => {
    expect(expectedExitIps(e)).toEqual(want)
  })

  it.each([
    ['203.0.113.11', '198.51.100.1', ['203.0.113.11'], true],
    ['198.51.100.7', '198.51.100.1', ['203.0.113.11'], false],
    ['198.51.100.7', '198.51.100.1', [], true],
    ['198.51.100.1', '198.51.100.1', [], false],
    ['198.51.100.1', '', [], true],
    ['198.51.100.1', 'unknown', [], true],
  ])('answer %s before %s expected %j → %s', (answer, before, expected, want) => {
    expect(exitConfirmed(answer, before, expected)).toBe(want)
  })

  it.each([
    ['2001:db8::1', true],
    ['203.0.113.1', true],
    ['unknown', false],
    ['<b>1.2.3.4</b>', false],
    ['', false],
  ])('countable %s', (v, want) => expect(countableIp(v)).toBe(want))
})

describe('reading until the exit shows', () => {
  it('gives up after 40 reads with the last address and the expected list; stops once the connection changed', async () => {
    let reads = 0
    const sleep = vi.fn(async () => {})
    const r = await readUntilExit({ readIp: async () => (reads++, '198.51.100.1'), sleep, stillOurs: () => true }, '198.51.100.1', ['203.0.113.11'])
    expect(reads).toBe(40)
    expect(r).toEqual({ kind: 'failed', error: 'desktop data-plane validation failed: previous=198.51.100.1 current=198.51.100.1 expected=203.0.113.11' })

    reads = 0
    let ours = true
    const r2 = await readUntilExit({ readIp: async () => (++reads === 3 && (ours = false), 'unknown'), sleep, stillOurs: () => ours }, '', [])
    expect(r2).toEqual({ kind: 'dropped' })
    expect(reads).toBe(3)
  })
})

describe('data-plane validation after a connect', () => {
  const withExit = (ip: string) => () =>
    service.routes.set('POST /api/connection/ticket', (b: { nodeId: number }) => ok({ ...ticketFor(b.nodeId), nodeConfigJson: { nodeId: b.nodeId, expectedExitIps: [ip] } }))

  it('the node\'s exit confirmed → verified with the exit record', async () => {
    vi.useFakeTimers()
    let reads = 0
    const s = await connected(() => {
      withExit('203.0.113.11')()
      native.publicIp = () => (reads++ < 3 ? '198.51.100.1' : '203.0.113.11')
    })
    expect(s.softValidationState).toBe('verifying')
    await vi.advanceTimersByTimeAsync(3000)
    expect(s.softValidationState).toBe('verified')
    expect(s.exitRecord()).toEqual({ ip: '203.0.113.11', nodeId: s.connectedServerId })
  })

  it('an exit that never shows → unverified after 40 s, tunnel up, one report', async () => {
    vi.useFakeTimers()
    const reports: Array<[string, string | undefined]> = []
    const s = await connected(() => {
      withExit('203.0.113.11')()
      native.publicIp = () => '198.51.100.1'
    })
    installSeams({ autoLogReport: (st, _d, err) => void reports.push([st, err]) })
    await vi.advanceTimersByTimeAsync(38_000)
    expect(s.softValidationState).toBe('verifying')
    await vi.advanceTimersByTimeAsync(2_000)
    expect(s.softValidationState).toBe('unverified')
    expect(s.status).toBe('connected')
    expect(native.calls).not.toContain('CloseVpn')
    expect(reports).toEqual([['connected_unverified:desktop', 'desktop data-plane validation failed: previous=198.51.100.1 current=198.51.100.1 expected=203.0.113.11']])
    expect(logHas(s, '[soft-validation] (sk6) 背景資料面驗證未通過，保留連線並誠實標示（不 teardown）: desktop data-plane validation failed')).toBe(true)
    expect(s.exitRecord()).toBeNull()
  })

  it('a late answer of the previous connection neither verifies the new one nor sets its exit record', async () => {
    vi.useFakeTimers()
    let release: (ip: string) => void = () => {}
    let held = true
    const s = await connected(() => {
      withExit('203.0.113.11')()
      // The first connection's first read after the open hangs until the next connection runs.
      let n = 0
      native.publicIp = () => {
        n++
        if (n === 2 && held) return new Promise<string>((r) => (release = r))
        return '198.51.100.1'
      }
    })
    await s.disconnect()
    await s.connect()
    expect(s.status).toBe('connected')
    held = false
    release('203.0.113.11')
    await flush()
    expect(s.softValidationState).toBe('verifying')
    expect(s.exitRecord()).toBeNull()
  })
})
