import { describe, expect, it, vi } from 'vitest'
import { clock, connected, deferred, flush, logHas, native, service, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('disconnect', () => {
  it('stays disconnecting while CloseVpn has not answered, and logs it truthfully', async () => {
    vi.useFakeTimers()
    const s = await connected()
    const close = deferred()
    native.closeVpn = () => close.promise
    const p = s.disconnect()
    await vi.advanceTimersByTimeAsync(9000)
    expect(s.status).toBe('disconnecting')
    expect(logHas(s, '警告: 切換較慢，正在重新連線')).toBe(true)
    expect(logHas(s, 'still running after 8s')).toBe(true)
    expect(logHas(s, 'force-killing')).toBe(false)
    clock.now += 9000
    close.resolve()
    await p
    expect(s.status).toBe('disconnected')
    expect(logHas(s, '[closeVpn] slow path (>3s) — native close eventually returned')).toBe(true)
  })

  it('a failing CloseVpn rolls back to connected with the error', async () => {
    const s = await connected()
    native.closeVpn = async () => {
      throw new Error('sbox.close failed')
    }
    await expect(s.disconnect()).rejects.toThrow('sbox.close failed')
    expect(s.status).toBe('connected')
    expect(s.connectedServerId).toBe(101)
    expect(s.error).toContain('sbox.close failed')
    expect(logHas(s, '斷線失敗: Error: sbox.close failed')).toBe(true)
    expect(service.count('POST /api/connection/disconnect')).toBe(0)
  })

  it('the tray\'s "断开连接" (tunnel already closed) runs the member\'s disconnect without a second close', async () => {
    const s = await connected()
    await flush()
    expect(native.tray).toEqual(['', '香港 01'])
    native.emit('tray-disconnect')
    await flush()
    await s.flushMemberDisconnectNotify()
    expect(s.status).toBe('disconnected')
    expect(s.connectedServerId).toBeNull()
    expect(s.error).toBeNull()
    expect(native.calls).not.toContain('CloseVpn')
    expect(native.tray).toEqual(['', '香港 01', ''])
    expect(logHas(s, '[VPN635] member.disconnect outcome=sent reason=user-disconnect node=101 ref=1')).toBe(true)
    expect(logHas(s, '[Disconnect] 斷線 reason=user-disconnect')).toBe(true)
    // Heard again once disconnected, it changes nothing.
    native.emit('tray-disconnect')
    await flush()
    expect(service.count('POST /api/connection/disconnect')).toBe(1)
  })
})
