import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { SETTINGS_KEY, useSettingsStore } from './settings'
import { installNative } from '../test/native'

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
})

describe('settings store', () => {
  it('loads local storage first and lets the native values win', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ autoStart: true, minimizeToTray: false }))
    installNative({ App: { GetSettings: () => ({ autoStart: false, minimizeToTray: true }) } })
    const s = useSettingsStore()
    await s.init()
    expect([s.autoStart, s.minimizeToTray, s.isInitialized]).toEqual([false, true, true])
  })

  it('falls back to local storage when the native call fails', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ autoStart: true, minimizeToTray: false }))
    installNative({ App: { GetSettings: () => { throw new Error('nope') } } })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const s = useSettingsStore()
    await s.init()
    expect([s.autoStart, s.minimizeToTray]).toEqual([true, false])
    expect(warn).toHaveBeenCalledWith('Backend settings not available, using local storage')
  })

  it('flips a failed switch back with its text, and stores both values on success', async () => {
    let fail = true
    installNative({
      App: { SetAutoStart: () => { if (fail) throw new Error('x') }, SetMinimizeToTray: () => { throw new Error('y') }, SetAutoConnect: () => { throw new Error('z') } },
    })
    const s = useSettingsStore()
    const pending = s.setAutoStart(true)
    expect(s.isLoading).toBe(true)
    expect(await pending).toBe(false)
    expect([s.autoStart, s.isLoading, s.error]).toEqual([false, false, '无法修改开机启动设置，请稍后重试'])
    fail = false
    expect(await s.setAutoStart(true)).toBe(true)
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({ autoStart: true, minimizeToTray: true, autoConnect: false })
    expect(await s.setMinimizeToTray(false)).toBe(false)
    expect([s.minimizeToTray, s.error]).toEqual([true, '无法修改最小化设置，请稍后重试'])
    expect(await s.setAutoConnect(true)).toBe(false)
    expect([s.autoConnect, s.error]).toEqual([false, '无法修改自动连接设置，请稍后重试'])
  })

  it('learns whether the desktop has a tray; an older shell without the query keeps it usable', async () => {
    const cases: Array<[() => unknown, boolean]> = [
      [() => false, false],
      [() => true, true],
      [() => { throw new Error('native bridge unavailable: App.IsTrayAvailable') }, true],
    ]
    for (const [answer, want] of cases) {
      setActivePinia(createPinia())
      installNative({ App: { GetSettings: () => ({ autoStart: false, minimizeToTray: true }), IsTrayAvailable: answer } })
      const s = useSettingsStore()
      await s.init()
      expect(s.trayAvailable).toBe(want)
    }
  })
})
