import { beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import QiraConnectionSettings from './QiraConnectionSettings.vue'
import { installNative } from '../test/native'

beforeEach(() => localStorage.clear())

describe('connection settings overlay', () => {
  it('disables "最小化到托盘" with its reason when the desktop has no tray', async () => {
    for (const tray of [false, true]) {
      const pinia = createPinia()
      setActivePinia(pinia)
      installNative({ App: { GetSettings: () => ({ autoStart: false, minimizeToTray: true }), IsTrayAvailable: () => tray } })
      const w = mount(QiraConnectionSettings, { global: { plugins: [pinia] } })
      await flushPromises()
      const input = w.get('[data-testid="switch-tray"]').element as HTMLInputElement
      expect(input.disabled).toBe(!tray)
      expect(w.get('[data-testid="tray-hint"]').text()).toBe(tray ? '关闭窗口时缩小到托盘，连接不中断' : '当前桌面不支持托盘')
      w.unmount()
    }
  })

  it('"登录后自动连接" sits under "开机时启动", read back from the native settings, usable only while that is on', async () => {
    for (const [autoStart, autoConnect] of [[false, true], [true, true], [true, false]]) {
      const pinia = createPinia()
      setActivePinia(pinia)
      installNative({ App: { GetSettings: () => ({ autoStart, minimizeToTray: true, autoConnect }), IsTrayAvailable: () => true } })
      const w = mount(QiraConnectionSettings, { global: { plugins: [pinia] } })
      await flushPromises()
      const rows = w.findAll('.qm-switch-row').map((r) => r.find('.qm-switch-label').text())
      expect(rows.slice(0, 2)).toEqual(['开机时启动', '登录后自动连接'])
      const input = w.get('[data-testid="switch-autoconnect"]').element as HTMLInputElement
      expect([input.checked, input.disabled], `${autoStart}/${autoConnect}`).toEqual([autoConnect, !autoStart])
      w.unmount()
    }
  })
})
