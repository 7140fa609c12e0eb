import { describe, expect, it, vi } from 'vitest'
import { connected, flush, logHas, native, setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('choosing a node', () => {
  it('smart choice picks the lowest healthy latency and is coalesced', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    s.selectServer(104, 'manual')
    const a = s.smartSelectServer('home')
    const b = s.smartSelectServer('servers')
    await Promise.all([a, b])
    expect(s.appLog.filter((l) => l.includes('[smart-pick] reason=')).length).toBe(1)
    expect(s.selectedServerId).toBe(102) // 104 is faster but degraded
    expect(s.userPickedServer).toBe(false)
    expect(logHas(s, '[smart-pick] coalesced trigger=servers')).toBe(true)
    expect(logHas(s, '[smart-pick] reason=lowest chosen=102 ms=12 candidates=2 have_latency=3 fresh=yes status=disconnected trigger=home')).toBe(true)
  })

  it('while connected: same node changes only the pick; back to automatic defers the node in use', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(101, 'manual')
    await s.connect()
    expect(s.status).toBe('connected')
    await s.selectServer(101, 'manual')
    expect(logHas(s, '[node-pick] mode=manual same-node id=101')).toBe(true)
    s.clearManualPick('servers')
    expect(s.smartPickDeferredId).toBe(101)
    expect(logHas(s, '[node-pick] mode=smart cleared=101 status=connected trigger=servers deferred=101')).toBe(true)
    // No measurement through the tunnel: the automatic choice uses earlier latencies.
    const measured = native.calls.filter((c) => c.startsWith('Measure')).length
    await s.smartSelectServer('servers')
    expect(native.calls.filter((c) => c.startsWith('Measure')).length).toBe(measured)
  })
})

describe('node switch', () => {
  it('node switch disconnects, waits and ends connected to the new node', async () => {
    vi.useFakeTimers()
    const s = await connected()
    const p = s.selectServer(102, 'manual')
    await vi.advanceTimersByTimeAsync(800)
    await p
    expect(s.status).toBe('connected')
    expect(s.connectedServerId).toBe(102)
    expect(s.manualPickId).toBe(102)
    expect(logHas(s, '切換節點 → id=102（斷舊→連新）')).toBe(true)
    // The cool-down refuses another switch right away.
    await s.selectServer(101, 'manual')
    expect(logHas(s, '[node-pick] mode=manual skipped=cooldown id=101')).toBe(true)
    // The tray named each node while connected to it, and none in between.
    expect(native.tray).toEqual(['', '香港 01', '', '东京 01'])
  })
})
