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

  it('the disconnect notice is given up at 4 s: pending at 3,999 ms, code=TIMEOUT at 4,000 ms', async () => {
    vi.useFakeTimers()
    const s = await connected()
    // A service that never answers; the request ends only when the client aborts it.
    service.routes.set('POST /api/connection/disconnect', (_b, _h, signal) =>
      new Promise((_, reject) => signal?.addEventListener('abort', () => reject(signal.reason))),
    )
    await s.disconnect()
    let settled = false
    const notice = s.flushMemberDisconnectNotify().then(() => (settled = true))
    clock.now += 3999
    await vi.advanceTimersByTimeAsync(3999)
    expect(settled).toBe(false)
    expect(logHas(s, 'member.disconnect outcome=fail')).toBe(false)
    clock.now += 1
    await vi.advanceTimersByTimeAsync(1)
    expect(logHas(s, '[VPN635] member.disconnect outcome=fail reason=user-disconnect node=101 ref=1 ms=4000 code=TIMEOUT')).toBe(true)
    await notice
  })

  // The engine may drop (helper gone) while the close runs; a late close answer must not bring
  // "connected" back without a tunnel.
  it.each([
    { name: 'close ok', drop: false, closeFails: false, lateMs: 0, status: 'disconnected', error: false, notice: true },
    { name: 'close fails', drop: false, closeFails: true, lateMs: 0, status: 'connected', error: true, notice: false },
    { name: 'drop, then the close fails', drop: true, closeFails: true, lateMs: 0, status: 'disconnected', error: false, notice: true },
    { name: 'drop, then the close succeeds', drop: true, closeFails: false, lateMs: 0, status: 'disconnected', error: false, notice: true },
    { name: 'answer after 8 s', drop: false, closeFails: false, lateMs: 9000, status: 'disconnected', error: false, notice: true },
  ])('user disconnect: $name', async ({ drop, closeFails, lateMs, status, error, notice }) => {
    vi.useFakeTimers()
    const s = await connected()
    const close = deferred()
    native.closeVpn = () => close.promise
    const p = s.disconnect().catch((e) => e)
    await vi.advanceTimersByTimeAsync(lateMs)
    if (drop) native.emit('vpn-status', ['disconnected'])
    if (closeFails) close.reject(new Error('sbox.close failed: pipe closed'))
    else close.resolve()
    await p
    await s.flushMemberDisconnectNotify()
    await flush()
    expect(s.status).toBe(status)
    expect(s.error !== null).toBe(error)
    expect(service.count('POST /api/connection/disconnect')).toBe(notice ? 1 : 0)
    if (s.status === 'disconnected') {
      // Nothing is stuck: the next connect goes through.
      native.closeVpn = null
      await s.connect()
      expect(s.status).toBe('connected')
    }
  })
})
