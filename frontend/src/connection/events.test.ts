import { describe, expect, it } from 'vitest'
import { connected, native, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('backend events', () => {
  it('the engine reporting disconnected drops to disconnected without an error', async () => {
    const s = await connected()
    native.emit('vpn-status', ['disconnected'])
    expect(s.status).toBe('disconnected')
    expect(s.error).toBeNull()
    expect(native.calls).toContain('FlushAppLogTail')
    expect(native.calls).not.toContain('CloseVpn')
    native.emit('status', ['permission ungranted'])
    expect(s.hasPermission).toBe(false)
  })
})
