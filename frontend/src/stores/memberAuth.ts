// The member session: sign-in, the device-limit replacement flow, refresh on demand, local
// sign-out and restore at start. Mirrored in local storage under the brand's prefix.
import { defineStore } from 'pinia'
import type { DeviceLimitDevice, Envelope } from '../api/contract'
import {
  classifyAuthFailure,
  forgetIdempotencyKey,
  memberLogin,
  NO_DEVICE_ID_TEXT,
  noTokenResult,
  refreshMemberToken,
  replaceMemberDevice,
  type AuthOutcome,
  type MemberApiResult,
  type TokenSet,
} from '../api/member'
import { memberFetch, NETWORK_ERROR_TEXT, type Reply } from '../api/request'
import { storageKey } from '../brand'
import { NativeApp } from '../native/bridge'
import { connectionPort } from '../shell/ports'

export const MEMBER_KEYS = {
  token: storageKey('member_auth_token'),
  refreshToken: storageKey('member_auth_refresh_token'),
  expiresAt: storageKey('member_auth_expires_at'),
  username: storageKey('member_auth_user'),
}

export interface PendingDeviceLimit {
  challengeId: string
  devices: DeviceLimitDevice[]
  issuedAtMs: number
}

// A device-limit challenge is answered within five minutes of its arrival.
export const DEVICE_LIMIT_WINDOW_MS = 300_000

// Whole seconds left to answer a challenge issued at `issuedAtMs`, within 0–300 even when `nowMs`
// is earlier than the challenge (a clock set back).
export function deviceLimitSecondsLeft(issuedAtMs: number, nowMs: number): number {
  const left = Math.ceil((issuedAtMs + DEVICE_LIMIT_WINDOW_MS - nowMs) / 1000)
  return Math.min(DEVICE_LIMIT_WINDOW_MS / 1000, Math.max(0, left))
}

export type SignInOutcome = AuthOutcome

export interface NoTokenReply {
  httpStatus: 0
  body: undefined
  noToken: true
}

export interface MemberAuthRequest {
  method?: string
  body?: unknown
  beforeSend?: (token: string) => boolean
  signal?: AbortSignal
}

const accountChangedReply = (): Reply => ({
  httpStatus: 0,
  body: { code: 1, msg: 'ACCOUNT_CHANGED', data: { errorCode: 'ACCOUNT_CHANGED' } } as Envelope,
})

function readKey(key: string): string {
  try {
    return (localStorage.getItem(key) ?? '').trim()
  } catch {
    return ''
  }
}
function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key)
    else localStorage.setItem(key, value)
  } catch {
    /* storage unavailable: the session lives in memory only */
  }
}

async function rawDeviceId(): Promise<string> {
  const id = String((await NativeApp.GetDeviceID()) ?? '').trim()
  if (!id) throw new Error(NO_DEVICE_ID_TEXT)
  return id
}

let refreshInFlight: Promise<boolean> | null = null

export const useMemberAuthStore = defineStore('member-auth', {
  state: () => ({
    token: null as string | null,
    refreshToken: null as string | null,
    expiresAt: null as number | null,
    username: '',
    isLoading: false,
    error: null as string | null,
    pendingDeviceLimit: null as PendingDeviceLimit | null,
  }),
  getters: {
    isSignedIn: (s): boolean => !!s.token,
  },
  actions: {
    storeTokens(tokens: TokenSet, username: string) {
      const expiresAt = Date.now() + (tokens.expiresIn ?? 1800) * 1000
      this.token = tokens.token
      this.refreshToken = tokens.refreshToken || this.refreshToken
      this.expiresAt = expiresAt
      this.username = username
      writeKey(MEMBER_KEYS.token, this.token)
      writeKey(MEMBER_KEYS.refreshToken, this.refreshToken ?? '')
      writeKey(MEMBER_KEYS.expiresAt, String(expiresAt))
      writeKey(MEMBER_KEYS.username, username)
    },

    dropChallenge() {
      if (this.pendingDeviceLimit) forgetIdempotencyKey(this.pendingDeviceLimit.challengeId)
      this.pendingDeviceLimit = null
    },

    loadStoredMemberAuth() {
      const token = readKey(MEMBER_KEYS.token)
      const expires = readKey(MEMBER_KEYS.expiresAt)
      if (!token && !expires) return
      const at = Number(expires)
      if (!token || !expires || !Number.isFinite(at) || at <= 0 || at < Date.now()) {
        for (const k of Object.values(MEMBER_KEYS)) writeKey(k, null)
        return
      }
      this.token = token
      this.refreshToken = readKey(MEMBER_KEYS.refreshToken) || null
      this.expiresAt = at
      this.username = readKey(MEMBER_KEYS.username)
    },

    handleOutcome(out: AuthOutcome, username: string) {
      if (out.kind === 'ok') {
        this.storeTokens(out.tokens, username)
        this.dropChallenge()
        this.error = null
      } else if (out.kind === 'device_limit') {
        this.dropChallenge()
        this.pendingDeviceLimit = { challengeId: out.challengeId, devices: out.devices, issuedAtMs: Date.now() }
        this.error = null
      } else {
        this.dropChallenge()
        this.error = out.message
      }
    },

    transportFailure(err: unknown): AuthOutcome {
      console.warn('[member-auth] transport failure:', err)
      this.error = NETWORK_ERROR_TEXT
      return { kind: 'error', errorCode: 'TRANSPORT', message: NETWORK_ERROR_TEXT }
    },

    async signInMember(username: string, password: string): Promise<AuthOutcome> {
      this.isLoading = true
      this.error = null
      this.username = username
      try {
        const out = await memberLogin(username, password, await rawDeviceId())
        this.handleOutcome(out, username)
        return out
      } catch (err) {
        return this.transportFailure(err)
      } finally {
        this.isLoading = false
      }
    },

    async replaceDeviceAndSignIn(authorizationId: number): Promise<AuthOutcome> {
      const pending = this.pendingDeviceLimit
      if (!pending) return { kind: 'error', errorCode: 'NO_PENDING_CHALLENGE', message: '没有进行中的装置替换' }
      this.isLoading = true
      try {
        const out = await replaceMemberDevice(pending.challengeId, authorizationId, await rawDeviceId())
        if (out.kind !== 'device_limit') forgetIdempotencyKey(pending.challengeId)
        this.handleOutcome(out, this.username)
        return out
      } catch (err) {
        return this.transportFailure(err)
      } finally {
        this.isLoading = false
      }
    },

    adoptMemberSession(username: string, tokens: TokenSet) {
      this.storeTokens(tokens, username)
      this.dropChallenge()
      this.error = null
    },

    cancelDeviceLimit() {
      this.dropChallenge()
    },

    signOutMember() {
      this.dropChallenge()
      this.token = null
      this.refreshToken = null
      this.expiresAt = null
      this.username = ''
      for (const k of Object.values(MEMBER_KEYS)) writeKey(k, null)
      this.error = null
      connectionPort.value?.resetTicketBackoff?.('reset')
    },

    // Single-flight: concurrent callers share one answer. Stores nothing when the held refresh
    // token changed while the call ran (a sign-out or another sign-in).
    refreshMemberSession(): Promise<boolean> {
      if (refreshInFlight) return refreshInFlight
      const run = async (): Promise<boolean> => {
        const held = this.refreshToken
        if (!held) return false
        try {
          const out = await refreshMemberToken(held, await rawDeviceId())
          if (this.refreshToken !== held) return false
          if (out.kind !== 'ok') return false
          this.storeTokens({ ...out.tokens, refreshToken: out.tokens.refreshToken || held }, this.username)
          return true
        } catch {
          return false
        }
      }
      refreshInFlight = run().finally(() => {
        refreshInFlight = null
      })
      return refreshInFlight
    },

    async withMemberAuth<T = unknown>(path: string, opts: MemberAuthRequest = {}): Promise<Reply<T> | NoTokenReply> {
      const token = this.token
      if (!token) return { httpStatus: 0, body: undefined, noToken: true }
      if (opts.beforeSend && !opts.beforeSend(token)) return accountChangedReply() as Reply<T>
      const send = (t: string) => memberFetch<T>(path, t, { method: opts.method, body: opts.body, signal: opts.signal })
      const first = await send(token)
      const kind = classifyAuthFailure(first.httpStatus, first.body)
      if (kind === 'none') return first
      if (kind === 'revoked') {
        this.signOutMember()
        return first
      }
      if (!(await this.refreshMemberSession()) || !this.token) {
        this.signOutMember()
        return first
      }
      const fresh = this.token
      if (opts.beforeSend && !opts.beforeSend(fresh)) return accountChangedReply() as Reply<T>
      const second = await send(fresh)
      if (classifyAuthFailure(second.httpStatus, second.body) === 'revoked') this.signOutMember()
      return second
    },

    async withMemberToken<T>(call: (token: string) => Promise<MemberApiResult<T>>): Promise<MemberApiResult<T>> {
      const first = await call(this.token ?? '')
      if (first.ok) return first
      const kind = classifyAuthFailure(first.httpStatus, { data: { errorCode: first.errorCode } })
      if (kind === 'none') return first
      if (kind === 'revoked') {
        this.signOutMember()
        return first
      }
      if (!(await this.refreshMemberSession())) {
        this.signOutMember()
        return first
      }
      const second = await call(this.token ?? '')
      if (!second.ok && classifyAuthFailure(second.httpStatus, { data: { errorCode: second.errorCode } }) === 'revoked') {
        this.signOutMember()
      }
      return second
    },
  },
})

export { noTokenResult }
