import { describe, expect, it } from 'vitest'
import { deferred, flush, logHas, native, service, setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('connect', () => {
  it('drives the native calls in order and ends connected; disconnect sends the notice', async () => {
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(102, 'manual')
    await s.connect()
    expect(s.status).toBe('connected')
    expect(s.error).toBeNull()
    expect(s.connectedServerId).toBe(102)
    expect(native.calls.filter((c) => !c.startsWith('Measure') && c !== 'LogExplicitStop')).toEqual([
      'GetDeviceID',
      'GetUpstreamHost',
      'InitLibrary',
      'RequirePermission',
      'GetSrsCacheDir',
      'SetProfile',
      'GetPublicIP',
      'OpenVpn',
    ])
    const t = service.calls.find((c) => c.key === 'POST /api/connection/ticket')!
    expect(t.body).toEqual({ deviceId: 'ha:machine-1', nodeId: 102, platform: 'Linux' })
    expect(t.headers['X-Member-Ticket-Version']).toBe('3')
    expect(t.headers['x-platform']).toBe('linux')
    expect(s.lastConnectTrace.map((x) => x.step)).toContain('connect-after-open-vpn')
    expect(logHas(s, '[srs] local dir=/home/***/.cache/qmvpn-vpn/srs nonascii=0')).toBe(true)

    native.emit('statistics', [JSON.stringify({ Uplink: 1024, Downlink: 2048 })])
    expect(s.statistics).toMatchObject({ Uplink: 1024 })

    await s.disconnect()
    await s.flushMemberDisconnectNotify()
    expect(s.status).toBe('disconnected')
    expect(s.statistics).toBeNull()
    const d = service.calls.find((c) => c.key === 'POST /api/connection/disconnect')!
    expect(d.body).toEqual({ deviceId: 'ha:machine-1', nodeId: 102, platform: 'Linux', connectionRef: 'cr_' + 'x'.repeat(32) })
    expect(logHas(s, '[VPN635] member.disconnect outcome=sent reason=user-disconnect node=102 ref=1')).toBe(true)
    expect(logHas(s, '[Disconnect] 斷線 reason=user-disconnect')).toBe(true)
  })

  it('a failure after "connecting" sets the error, closes nothing unopened and logs it', async () => {
    const s = setup()
    await s.loadServers()
    native.openVpn = async () => {
      throw new Error('open vpn failed: configure tun interface: device busy')
    }
    await expect(s.connect()).rejects.toThrow()
    expect(s.status).toBe('disconnected')
    expect(s.error).toContain('啟動 VPN 失敗:')
    expect(s.error).toContain('configure tun interface')
    expect(s.preparing).toBe(false)
    expect(logHas(s, '錯誤: 連線失敗: Error: 啟動 VPN 失敗')).toBe(true)
  })

  it('a pre-step failure writes the pre-stage line', async () => {
    const s = setup()
    await expect(s.connect()).rejects.toThrow('請選擇 VPN 線路')
    expect(s.error).toContain('請選擇 VPN 線路')
    expect(logHas(s, '連線失敗（前置階段）: Error: 請選擇 VPN 線路')).toBe(true)
    expect(native.calls).not.toContain('InitLibrary')
  })

  it('signing out while OpenVpn runs aborts at connect-after-open-vpn, closes, shows no error', async () => {
    const s = setup()
    await s.loadServers()
    const open = deferred()
    native.openVpn = () => open.promise
    const p = s.connect().catch((e) => e)
    for (let i = 0; i < 50 && !native.calls.includes('OpenVpn'); i++) await new Promise((r) => setTimeout(r, 0))
    expect(native.calls).toContain('OpenVpn')
    await s.disconnect() // sign-out disconnects with the default reason
    open.resolve()
    const e = await p
    expect(e.name).toBe('RecoveryExplicitStopError')
    expect(s.status).toBe('disconnected')
    expect(s.error).toBeNull()
    expect(native.calls.filter((c) => c === 'CloseVpn').length).toBe(1)
    expect(logHas(s, '[connect-abort] explicit-stop checkpoint=connect-after-open-vpn origin=user tunnelOpened=true close=completed epoch=0->1')).toBe(true)
  })
})
