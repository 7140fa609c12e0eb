// The user settings, mirrored in local storage; the native values win once they arrive.
import { defineStore } from 'pinia'
import { storageKey } from '../brand'
import { NativeApp } from '../native/bridge'

export const SETTINGS_KEY = storageKey('settings')
export const AUTOSTART_FAILED_TEXT = '无法修改开机启动设置，请稍后重试'
export const TRAY_FAILED_TEXT = '无法修改最小化设置，请稍后重试'
export const AUTOCONNECT_FAILED_TEXT = '无法修改自动连接设置，请稍后重试'
export const NO_TRAY_TEXT = '当前桌面不支持托盘'

export const useSettingsStore = defineStore('settings', {
  state: () => ({
    autoStart: false,
    minimizeToTray: true,
    // Connect when the desktop starts the client at login (only with autoStart on).
    autoConnect: false,
    // Whether the desktop has a tray to minimize to; assumed until the native side says otherwise.
    trayAvailable: true,
    isLoading: false,
    isInitialized: false,
    error: null as string | null,
  }),
  actions: {
    loadLocal() {
      try {
        const raw = localStorage.getItem(SETTINGS_KEY)
        if (!raw) return
        const v = JSON.parse(raw) as Record<string, unknown>
        if (typeof v.autoStart === 'boolean') this.autoStart = v.autoStart
        if (typeof v.minimizeToTray === 'boolean') this.minimizeToTray = v.minimizeToTray
        if (typeof v.autoConnect === 'boolean') this.autoConnect = v.autoConnect
      } catch {
        /* unreadable local copy: keep the defaults */
      }
    },
    saveLocal() {
      try {
        localStorage.setItem(SETTINGS_KEY, JSON.stringify({ autoStart: this.autoStart, minimizeToTray: this.minimizeToTray, autoConnect: this.autoConnect }))
      } catch {
        /* ignored */
      }
    },
    async init() {
      this.loadLocal()
      try {
        const s = await NativeApp.GetSettings()
        if (typeof s?.autoStart === 'boolean') this.autoStart = s.autoStart
        if (typeof s?.minimizeToTray === 'boolean') this.minimizeToTray = s.minimizeToTray
        if (typeof s?.autoConnect === 'boolean') this.autoConnect = s.autoConnect
        this.saveLocal()
      } catch {
        console.warn('Backend settings not available, using local storage')
      }
      try {
        this.trayAvailable = (await NativeApp.IsTrayAvailable()) !== false
      } catch {
        /* an older shell without the query: keep the switch usable */
      }
      this.isInitialized = true
    },
    async setAutoStart(on: boolean): Promise<boolean> {
      const before = this.autoStart
      this.autoStart = on
      this.isLoading = true
      this.error = null
      try {
        await NativeApp.SetAutoStart(on)
        this.saveLocal()
        return true
      } catch {
        this.autoStart = before
        this.error = AUTOSTART_FAILED_TEXT
        return false
      } finally {
        this.isLoading = false
      }
    },
    async setAutoConnect(on: boolean): Promise<boolean> {
      const before = this.autoConnect
      this.autoConnect = on
      this.error = null
      try {
        await NativeApp.SetAutoConnect(on)
        this.saveLocal()
        return true
      } catch {
        this.autoConnect = before
        this.error = AUTOCONNECT_FAILED_TEXT
        return false
      }
    },
    async setMinimizeToTray(on: boolean): Promise<boolean> {
      const before = this.minimizeToTray
      this.minimizeToTray = on
      this.error = null
      try {
        await NativeApp.SetMinimizeToTray(on)
        this.saveLocal()
        return true
      } catch {
        this.minimizeToTray = before
        this.error = TRAY_FAILED_TEXT
        return false
      }
    },
  },
})
