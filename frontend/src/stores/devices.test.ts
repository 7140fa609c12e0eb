import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIdentityCache } from '../api/identity'
import { installNative } from '../test/native'
import { failure, fakeService, ok, signInAs } from '../test/service'
import { useDevicesStore } from './devices'
import { useMemberAuthStore } from './memberAuth'
import { useVpnStore } from './vpn'

const LIST = 'GET /api/v1/account/devices'
const device = (id: number, current: boolean, status = 'active') => ({
  authorizationId: id,
  displayName: current ? null : `PC ${id}`,
  platform: current ? 'Linux' : 'Windows',
  appVersion: '2.0.153',
  deviceId: 'ha:1234****abcd',
  lastSeenAt: '2026-06-01T10:00:00Z',
  status,
  currentDevice: current,
})

// The order in which the sign-out's steps happen.
const steps: string[] = []
function fakeVpn(status: string, preparing = false) {
  const vpn = useVpnStore()
  vpn.status = status as never
  vpn.preparing = preparing
  let notice!: () => void
  vpn.disconnect = vi.fn(async () => {
    steps.push('disconnect')
    vpn.status = 'disconnected'
  }) as never
  vpn.flushMemberDisconnectNotify = vi.fn(
    () => new Promise<void>((r) => (notice = () => (steps.push('notice'), r()))),
  ) as never
  return { vpn, notice: () => notice() }
}

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative()
  steps.length = 0
})
afterEach(() => vi.unstubAllGlobals())

describe('devices', () => {
  it('sign-out ends the tunnel and waits for its disconnect notice before the session goes', async () => {
    fakeService({})
    signInAs(7)
    const member = useMemberAuthStore()
    const { vpn, notice } = fakeVpn('connected')
    const devices = useDevicesStore()
    const done = devices.signOut()
    await vi.waitFor(() => expect(vpn.flushMemberDisconnectNotify).toHaveBeenCalled())
    expect(steps).toEqual(['disconnect'])
    expect(member.isSignedIn).toBe(true)
    notice()
    expect(await done).toBe(true)
    expect(steps).toEqual(['disconnect', 'notice'])
    expect(member.isSignedIn).toBe(false)
  })

  it.each([
    ['connecting', false],
    ['disconnected', true],
  ])('while a connection is being set up (%s, preparing %s) signing out and removing this device are refused', async (status, preparing) => {
    const svc = fakeService({ 'DELETE /api/v1/account/devices/1': () => ok({ authorizationId: 1, removed: true }) })
    signInAs(7)
    fakeVpn(status, preparing)
    const devices = useDevicesStore()
    expect(await devices.signOut()).toBe(false)
    expect(devices.message).toBe('连接建立中，请稍候再退出登录。')
    expect(await devices.remove(device(1, true) as never)).toBe('refused')
    expect(devices.message).toBe('连接建立中，请稍候再移除当前装置。')
    expect(svc.calls).toHaveLength(0)
    expect(useMemberAuthStore().isSignedIn).toBe(true)
  })

  it('removing another device keeps the session and reloads the list; removing this one signs out', async () => {
    let list = [device(1, true), device(2, false), device(3, false, 'revoked')]
    const svc = fakeService({
      [LIST]: () => ok({ devices: list, maxDevices: 3 }),
      'DELETE /api/v1/account/devices/2': () => ((list = list.filter((d) => d.authorizationId !== 2)), ok({ authorizationId: 2, removed: true })),
      'DELETE /api/v1/account/devices/1': () => ok({ authorizationId: 1, removed: true }),
    })
    signInAs(7)
    const { notice } = fakeVpn('disconnected')
    const devices = useDevicesStore()
    expect(await devices.load()).toBe('ok')
    expect(devices.devices.map((d) => d.authorizationId)).toEqual([1, 2])
    expect(await devices.remove(devices.devices[1]!)).toBe('removed')
    expect(devices.devices.map((d) => d.authorizationId)).toEqual([1])
    expect(svc.count(LIST)).toBe(2)
    expect(useMemberAuthStore().isSignedIn).toBe(true)
    const out = devices.remove(devices.devices[0]!)
    await vi.waitFor(() => expect(useVpnStore().flushMemberDisconnectNotify).toHaveBeenCalled())
    notice()
    expect(await out).toBe('signed-out')
    expect(useMemberAuthStore().isSignedIn).toBe(false)
  })

  it('a failed removal says so; a failed list is "failed", not empty; no token is "no-token"', async () => {
    fakeService({ [LIST]: () => failure(500, 'INTERNAL_ERROR'), 'DELETE /api/v1/account/devices/2': () => failure(503, 'BACKEND_TEMPORARY_FAILURE') })
    const devices = useDevicesStore()
    expect(await devices.load()).toBe('no-token')
    signInAs(7)
    fakeVpn('disconnected')
    expect(await devices.load()).toBe('failed')
    expect(devices.listState).toBe('failed')
    expect(await devices.remove(device(2, false) as never)).toBe('failed')
    expect(devices.message).toBe('移除失败，请稍后重试。')
  })
})
