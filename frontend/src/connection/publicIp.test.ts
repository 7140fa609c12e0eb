import { describe, expect, it, vi } from 'vitest'
import { configureVpnStore } from '../stores/vpn'
import { connected, deferred, flush, native, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('public address of the status card', () => {
  it('is fetched after connecting and after each resume; an older answer never replaces a newer one', async () => {
    vi.useFakeTimers()
    const resumed: Array<(trigger: string) => void> = []
    configureVpnStore({ onResume: (fn) => (resumed.push(fn), () => {}) })
    const answers: Array<ReturnType<typeof deferred<string>>> = []
    // The address moves once the tunnel is up: the exit check is done with its first read.
    let reads = 0
    const s = await connected(() => (native.publicIp = () => (reads++ === 0 ? '203.0.113.9' : '203.0.113.50')))
    native.ops.GetPublicIP = () => {
      const d = deferred<string>()
      answers.push(d)
      return d.promise
    }
    await vi.advanceTimersByTimeAsync(3000)
    expect(answers.length).toBe(1)
    expect(s.publicIpLoading).toBe(true)
    // A resume asks again before the first answer came.
    for (const fn of resumed) fn('visible')
    await vi.advanceTimersByTimeAsync(0)
    expect(answers.length).toBe(2)
    answers[1].resolve('198.51.100.2')
    await flush()
    expect(s.publicIp).toBe('198.51.100.2')
    answers[0].resolve('203.0.113.1')
    await flush()
    expect(s.publicIp).toBe('198.51.100.2')
    expect(s.publicIpLoading).toBe(false)
  })
})
