// The update check: the native version check at start, every 10 minutes and — at most once per
// 60 s — when the window comes back; a force-update verdict with an address sticks per client
// version, so a failed check cannot lift it.
import { defineStore } from 'pinia'
import { storageKey } from '../brand'
import { currentAppVersion, warmAppVersion } from '../api/identity'
import { NativeApp, type NativeVersionCheck } from '../native/bridge'
import { BrowserOpenURL } from '../native/runtime'
import { emitLog } from './appLog'
import { createRepeatLimiter } from '../shell/logRepeat'

export const FORCE_UPDATE_KEY = storageKey('vpn501.forceUpdate')
export const CHECK_INTERVAL_MS = 10 * 60 * 1000
export const RECHECK_MIN_GAP_MS = 60 * 1000

interface StickyRecord {
  v: string
  message: string
  updateUrl: string
  latestVersion: string
}

function readSticky(version: string): StickyRecord | null {
  try {
    const raw = localStorage.getItem(FORCE_UPDATE_KEY)
    if (!raw) return null
    const r = JSON.parse(raw) as StickyRecord
    return r && r.v === version && typeof r.updateUrl === 'string' && r.updateUrl ? r : null
  } catch {
    return null
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')

let logLimited: ((t: string) => boolean) | null = null
const logOnce = (t: string) => {
  if (!logLimited) logLimited = createRepeatLimiter(emitLog)
  logLimited(t)
}

// Only https addresses are opened in the browser; anything else is refused and logged.
export function isSafeDownloadUrl(url: string): boolean {
  try {
    return new URL(url).protocol === 'https:'
  } catch {
    return false
  }
}

export const useUpdateStore = defineStore('update', {
  state: () => ({
    status: 'checking' as string,
    message: '',
    updateUrl: '',
    latestVersion: '',
    dismissed: false,
    generation: 0,
    lastCheckAt: null as number | null,
  }),
  actions: {
    applyAnswer(ans: NativeVersionCheck | null, failure: string | null) {
      const version = currentAppVersion()
      if (failure === null && ans && !ans.checkError) {
        this.status = str(ans.status) || 'ok'
        this.message = str(ans.message)
        this.updateUrl = str(ans.updateUrl)
        this.latestVersion = str(ans.latestVersion)
        try {
          if (this.status === 'force_update' && this.updateUrl) {
            const rec: StickyRecord = { v: version, message: this.message, updateUrl: this.updateUrl, latestVersion: this.latestVersion }
            localStorage.setItem(FORCE_UPDATE_KEY, JSON.stringify(rec))
          } else {
            localStorage.removeItem(FORCE_UPDATE_KEY)
          }
        } catch {
          /* ignored */
        }
        logOnce(`[vercheck] status=${this.status} latest=${this.latestVersion || '-'} hasUrl=${this.updateUrl ? 1 : 0}`)
        return
      }
      const reason = failure ?? str(ans?.checkError)
      const sticky = readSticky(version)
      if (this.status === 'force_update' || sticky) {
        if (this.status !== 'force_update' && sticky) {
          this.status = 'force_update'
          this.message = sticky.message
          this.updateUrl = sticky.updateUrl
          this.latestVersion = sticky.latestVersion
        }
        logOnce(`[vercheck-sticky] reason=${reason}`)
      } else {
        this.status = 'ok'
        logOnce(`[vercheck-fail] reason=${reason}`)
      }
    },

    async check(now: number = performance.now()) {
      const gen = ++this.generation
      this.lastCheckAt = now
      await warmAppVersion()
      let ans: NativeVersionCheck | null = null
      let failure: string | null = null
      try {
        ans = await NativeApp.CheckVersion()
      } catch (err) {
        const m = err instanceof Error ? err.message : String(err)
        failure = `bridge: ${m}`.slice(0, 160)
      }
      if (gen !== this.generation) return
      this.applyAnswer(ans, failure)
    },

    // A check on focus, visibility or "vpn501:recheck": at most once per 60 s since the last.
    recheck(now: number = performance.now()): boolean {
      if (this.lastCheckAt !== null && now - this.lastCheckAt < RECHECK_MIN_GAP_MS) return false
      void this.check(now)
      return true
    },

    dismiss() {
      this.dismissed = true
    },

    openDownload() {
      emitLog(`[vercheck-open] status=${this.status} latest=${this.latestVersion || '-'} hasUrl=${this.updateUrl ? 1 : 0}`)
      if (!isSafeDownloadUrl(this.updateUrl)) {
        emitLog(`[vercheck-open] refused scheme url-len=${this.updateUrl.length}`)
        return false
      }
      BrowserOpenURL(this.updateUrl)
      return true
    },
  },
})

// Runs the schedule for as long as the caller keeps it; returns the stop function.
export function checkVersionLoop(): () => void {
  const store = useUpdateStore()
  void store.check()
  const timer = setInterval(() => void store.check(), CHECK_INTERVAL_MS)
  const onFocus = () => store.recheck()
  const onVisible = () => {
    if (document.visibilityState === 'visible') store.recheck()
  }
  window.addEventListener('focus', onFocus)
  window.addEventListener('vpn501:recheck', onFocus)
  document.addEventListener('visibilitychange', onVisible)
  return () => {
    clearInterval(timer)
    window.removeEventListener('focus', onFocus)
    window.removeEventListener('vpn501:recheck', onFocus)
    document.removeEventListener('visibilitychange', onVisible)
  }
}

export function resetUpdateLogForTests() {
  logLimited = null
}
