// The client identity record (device id and platform as the native side reports them). This
// client never had earlier installations on this platform, so no legacy session is carried: the
// store keeps only the identity and the invalidation hook other screens register with.
import { defineStore } from 'pinia'
import { storageKey } from '../brand'
import { NO_DEVICE_ID_TEXT } from '../api/member'
import { NativeApp } from '../native/bridge'

export type ClientPlatform = 'Windows' | 'macOS' | 'Linux' | 'Web'

export interface ClientIdentity {
  deviceId: string
  platform: ClientPlatform
}

export const IDENTITY_KEYS = { deviceId: storageKey('auth_device_id'), platform: storageKey('auth_platform') }

export function mapClientPlatform(platform: string): ClientPlatform {
  const p = (platform ?? '').toLowerCase()
  if (p.includes('win')) return 'Windows'
  if (p.includes('darwin') || p.includes('mac')) return 'macOS'
  if (p.includes('linux')) return 'Linux'
  return 'Web'
}

export type InvalidationHandler = (message: string, silent: boolean) => void

let identityInFlight: Promise<ClientIdentity> | null = null
let invalidationHandler: InvalidationHandler | null = null

export function registerAuthInvalidationHandler(handler: InvalidationHandler): () => void {
  invalidationHandler = handler
  return () => {
    if (invalidationHandler === handler) invalidationHandler = null
  }
}

const read = (k: string) => {
  try {
    return (localStorage.getItem(k) ?? '').trim()
  } catch {
    return ''
  }
}

export const useAuthStore = defineStore('auth', {
  state: () => ({
    deviceId: read(IDENTITY_KEYS.deviceId) || null,
    platform: (read(IDENTITY_KEYS.platform) || null) as ClientPlatform | null,
    token: null as string | null,
    error: null as string | null,
  }),
  actions: {
    async ensureClientIdentity(): Promise<ClientIdentity> {
      if (this.deviceId && this.platform) return { deviceId: this.deviceId, platform: this.platform }
      const d = read(IDENTITY_KEYS.deviceId)
      const p = read(IDENTITY_KEYS.platform)
      if (d && p) {
        this.deviceId = d
        this.platform = p as ClientPlatform
        return { deviceId: d, platform: p as ClientPlatform }
      }
      if (!identityInFlight) {
        identityInFlight = (async () => {
          const info = await NativeApp.GetClientInfo()
          const deviceId = String(info?.deviceId ?? '').trim()
          if (!deviceId) throw new Error(NO_DEVICE_ID_TEXT)
          const platform = mapClientPlatform(String(info?.platform ?? ''))
          this.deviceId = deviceId
          this.platform = platform
          try {
            localStorage.setItem(IDENTITY_KEYS.deviceId, deviceId)
            localStorage.setItem(IDENTITY_KEYS.platform, platform)
          } catch {
            /* ignored */
          }
          return { deviceId, platform }
        })().finally(() => {
          identityInFlight = null
        })
      }
      return identityInFlight
    },
    async signIn(): Promise<never> {
      throw new Error('[brand] unavailable in this build')
    },
    async signInAnonymously(): Promise<void> {},
    clearAuthState(message: string, notify = true, silent = false) {
      this.token = null
      this.error = message
      if (!notify || !invalidationHandler) return
      try {
        invalidationHandler(message, silent)
      } catch {
        console.warn('[desktop-auth] auth invalidation handler failed')
      }
    },
  },
})
