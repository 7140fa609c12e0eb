import { describe, expect, it } from 'vitest'
import type { MemberNode } from '../api/contract'
import { buildServerEntries, chooseSmart, filterServers, getServerUiLabel, listStaleness, type ServerEntry } from './list'

const node = (nodeId: number, over: Partial<MemberNode> = {}): MemberNode => ({
  nodeId,
  displayName: `N${nodeId}`,
  region: 'R',
  probeIp: '127.0.0.1',
  probePort: 1000 + nodeId,
  health: 'healthy',
  ...over,
})
const entries = (spec: Array<[number, number | null, string | null]>): ServerEntry[] =>
  buildServerEntries(spec.map(([id, , health]) => node(id, { health: health as MemberNode['health'] }))).map((e, i) => ({
    ...e,
    latencyMs: spec[i][1],
  }))

describe('server entries', () => {
  it('builds placeholders, names and carries latencies by id', () => {
    const prev = buildServerEntries([node(1), node(2)]).map((e) => ({ ...e, latencyMs: e.id * 10 }))
    const list = buildServerEntries([node(2), node(3, { displayName: null, region: '' })], prev)
    expect(list.map((e) => [e.id, e.latencyMs])).toEqual([
      [2, 20],
      [3, null],
    ])
    expect(list[1]).toMatchObject({ name: '节点 3', displayName: null, ip: 'member.invalid', port: 443, config: '{}', nodeType: 'sk6', reportNodeId: 3 })
  })

  it('labels by display name, else region, else name', () => {
    expect(getServerUiLabel({ displayName: ' 东京 ', region: '日本', name: 'x' })).toBe('东京')
    expect(getServerUiLabel({ displayName: null, region: ' 日本 ', name: 'x' })).toBe('日本')
    expect(getServerUiLabel({ displayName: ' ', region: '', name: '节点 9' })).toBe('节点 9')
  })

  it('filters on label or region, trimmed and case-insensitive', () => {
    const list = buildServerEntries([node(1, { displayName: 'Tokyo 01', region: '日本' }), node(2, { displayName: 'London', region: 'UK' })])
    expect(filterServers(list, '  tokyo ').map((e) => e.id)).toEqual([1])
    expect(filterServers(list, 'uk').map((e) => e.id)).toEqual([2])
    expect(filterServers(list, '').length).toBe(2)
    expect(filterServers(list, 'paris')).toEqual([])
  })
})

describe('staleness', () => {
  const M = 60_000
  it.each([
    [0, false, false],
    [30 * M, false, false],
    [30 * M + 1, true, false],
    [48 * 60 * M, true, false],
    [48 * 60 * M + 1, true, true],
  ])('age %d ms → stale %s, hard %s', (age, stale, hard) => {
    expect(listStaleness(1_000_000, 1_000_000 + age)).toEqual({ stale, hardExpired: hard })
  })
  it('is fresh without a load', () => {
    expect(listStaleness(null, 5)).toEqual({ stale: false, hardExpired: false })
  })
})

describe('automatic choice', () => {
  it('lowest healthy latency; the earlier entry wins a tie', () => {
    const c = chooseSmart(entries([[1, 40, 'healthy'], [2, 12, 'healthy'], [3, 12, null], [4, 5, 'degraded']]), true)
    expect(c.reason).toBe('lowest')
    expect(c.chosen?.id).toBe(2)
    expect(c.candidates).toBe(3)
    expect(c.haveLatency).toBe(4)
  })
  it('never picks a degraded node by latency, but falls back in wire order', () => {
    // The only measured node is degraded: the first healthy entry is the fallback.
    expect(chooseSmart(entries([[1, 3, 'degraded'], [2, null, 'maintenance'], [3, null, 'healthy']]), true)).toMatchObject({
      reason: 'fallback-wire-order',
      chosen: { id: 3 },
      candidates: 0,
      haveLatency: 1,
    })
    // Nothing healthy: the first entry, even a degraded one.
    expect(chooseSmart(entries([[1, null, 'degraded'], [2, null, 'maintenance']]), true)).toMatchObject({ reason: 'fallback-wire-order', chosen: { id: 1 } })
  })
  it('takes only healthy or unreported nodes as candidates, not maintenance or overloaded ones', () => {
    const c = chooseSmart(entries([[1, 5, 'maintenance'], [2, 9, 'overloaded'], [3, 20, 'healthy'], [4, 30, null]]), true)
    expect(c).toMatchObject({ reason: 'lowest', chosen: { id: 3 }, candidates: 2 })
  })
  it('while not disconnected only earlier measurements count, else it skips', () => {
    expect(chooseSmart(entries([[1, null, 'healthy'], [2, null, 'healthy']]), false)).toMatchObject({ reason: 'skip-no-measurement', chosen: null })
    expect(chooseSmart(entries([[1, null, 'healthy'], [2, 7, 'healthy']]), false)).toMatchObject({ reason: 'lowest', chosen: { id: 2 } })
    expect(chooseSmart([], true)).toMatchObject({ reason: 'no-candidates', chosen: null })
  })
})
