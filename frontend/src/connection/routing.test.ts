import { describe, expect, it } from 'vitest'
import { native, setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('routing mode', () => {
  it('offline saves the preference; connected applies a rebuilt profile', async () => {
    const s = setup()
    expect(await s.switchRoutingMode('global')).toBe('noop')
    expect(await s.switchRoutingMode('smart')).toBe('saved-offline')
    expect(s.routingModePreferred).toBe('smart')
    await s.loadServers()
    await s.connect()
    expect(s.routingModeEffective).toBe('smart')
    expect(await s.switchRoutingMode('global')).toBe('applied')
    expect(s.routingModeEffective).toBe('global')
    native.ops.SetProfile = async () => {
      throw new Error('bad profile')
    }
    expect(await s.switchRoutingMode('smart')).toBe('disconnected')
    expect(s.status).toBe('disconnected')
  })
})
