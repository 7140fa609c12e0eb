// The member API: sign-in, refresh, registration, e-mail verification and password reset, with
// their result shapes and error texts.
import type { DeviceLimitDevice, Envelope } from './contract'
import { currentAppVersion, mapMemberPlatform, nativePlatform, warmAppVersion } from './identity'
import { postJson, type Reply } from './request'

export const NO_DEVICE_ID_TEXT = '無法取得裝置 ID'

// A failed member call as the service (or the transport) described it.
export interface MemberApiFailure {
  ok: false
  errorCode: string
  httpStatus: number
  message: string
  reason?: string
  retryAfterSeconds?: number
  action?: string
}

export type MemberApiResult<T = unknown> = { ok: true; data: T } | MemberApiFailure

export const noTokenResult = (): MemberApiResult<never> => ({ ok: false, errorCode: 'MEMBER_NO_TOKEN', httpStatus: 0, message: '' })

/** A plain object (not null, not an array). */
export const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== ''

export function toMemberResult<T>(reply: Reply<unknown>, fallbackCode: string): MemberApiResult<T> {
  const body = reply.body as unknown
  const env = isObj(body) ? body : {}
  if (reply.httpStatus >= 200 && reply.httpStatus < 300 && env.code === 0) {
    return { ok: true, data: (env.data ?? {}) as T }
  }
  const data = isObj(env.data) ? env.data : {}
  const r: MemberApiResult<T> = {
    ok: false,
    errorCode: nonEmpty(data.errorCode) ? data.errorCode : fallbackCode,
    httpStatus: reply.httpStatus,
    message: typeof env.msg === 'string' ? env.msg : '',
  }
  if (nonEmpty(data.reason)) r.reason = data.reason
  if (typeof data.retryAfterSeconds === 'number') r.retryAfterSeconds = data.retryAfterSeconds
  if (nonEmpty(data.action)) r.action = data.action
  return r
}

// ---- device id and idempotency keys ----

const ANON_KEY = 'anon_device_fp'
let anonThisRun: string | null = null

function randomUuid(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  const b = new Uint8Array(16)
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b)
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256)
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}

export function anonymousInstallationId(): string {
  try {
    const stored = localStorage.getItem(ANON_KEY)
    if (stored && /^[0-9a-f-]{36}$/.test(stored)) return stored
  } catch {
    /* storage unavailable: a new id for this run */
  }
  if (!anonThisRun) anonThisRun = randomUuid()
  try {
    localStorage.setItem(ANON_KEY, anonThisRun)
  } catch {
    /* ignored */
  }
  return anonThisRun
}

// The service never sees the raw device id: "ha:" + the first 40 hex digits of its SHA-256.
export async function memberDeviceId(raw: string): Promise<string> {
  const trimmed = (raw ?? '').trim()
  if (!trimmed) throw new Error(NO_DEVICE_ID_TEXT)
  const subtle = globalThis.crypto?.subtle
  if (!subtle || typeof subtle.digest !== 'function') return `lt:${anonymousInstallationId()}`
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(trimmed))
  const hex = [...new Uint8Array(digest)].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `ha:${hex.slice(0, 40)}`
}

const idempotencyKeys = new Map<string, string>()

export function idempotencyKeyFor(challengeId: string): string {
  let key = idempotencyKeys.get(challengeId)
  if (!key) {
    try {
      key = globalThis.crypto.randomUUID()
    } catch {
      const rnd = Array.from({ length: 10 }, () => Math.floor(Math.random() * 16).toString(16)).join('')
      key = `idem-${Date.now().toString(16)}-${rnd}`
    }
    idempotencyKeys.set(challengeId, key)
  }
  return key
}

export const forgetIdempotencyKey = (challengeId: string): void => {
  idempotencyKeys.delete(challengeId)
}

// ---- error texts ----

export const ERROR_TEXTS: Record<string, string> = {
  MEMBER_EMAIL_ALREADY_REGISTERED: '此邮箱已注册，请直接登录',
  MEMBER_USERNAME_ALREADY_REGISTERED: '用户名已被使用，请换一个',
  USERNAME_REQUIRED: '请输入用户名',
  USERNAME_INVALID: '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0',
  MEMBER_EMAIL_VERIFICATION_INVALID: '验证码无效或已过期，请重新获取',
  MEMBER_REGISTRATION_UNAVAILABLE: '注册暂时不可用，请稍后再试',
  MEMBER_EMAIL_DELIVERY_FAILED: '暂时无法发送验证码，请稍后再试',
  MEMBER_EMAIL_VERIFICATION_KEY_UNAVAILABLE: '注册暂未开放，请稍后再试',
  FORGOT_PASSWORD_SENT: '若该邮箱已注册，重设邮件已发送，请查收',
  RESET_PASSWORD_SUCCESS: '密码已重设，请用新密码登录',
  RESET_CODE_INVALID: '验证码无效或已失效，请重新获取',
  LOGIN_INVALID: '账号或密码错误，请重新输入',
  DEVICE_LIMIT_REACHED: '已达装置上限',
  INVALID_MEMBER_DEVICE_CHALLENGE: '装置替换逾时，请重新登录后再试',
  MEMBER_AUTH_INVALID_INPUT: '请求无效，请稍后再试',
  MALFORMED_RESPONSE: '服务器回应格式异常，请稍后再试',
  MISSING_TOKEN: '服务器回应缺少凭证，请稍后再试',
  TRANSPORT: '网络异常，请稍后再试',
  NETWORK_ERROR: '网络异常，请稍后再试',
}

const hasText = (code: string | null | undefined): code is string =>
  !!code && Object.prototype.hasOwnProperty.call(ERROR_TEXTS, code)

export function loginErrorText(errorCode: string | null | undefined, envelopeCode: unknown): string {
  if (hasText(errorCode)) return ERROR_TEXTS[errorCode]
  let text: string
  if (envelopeCode === 401) text = '账号或密码错误，请重新输入'
  else if (envelopeCode === 429) text = '操作过于频繁，请稍后再试'
  else if (typeof envelopeCode === 'number' && envelopeCode >= 500) text = '服务器暂时无法回应，请稍后再试'
  else text = '登录失败，请稍后再试'
  if (typeof envelopeCode === 'number' || (typeof envelopeCode === 'string' && envelopeCode !== '')) {
    text += `（错误码 ${envelopeCode}）`
  }
  return text
}

export function memberAuthErrorText(errorCode: string | null | undefined, httpStatus: number): string {
  if (hasText(errorCode)) return ERROR_TEXTS[errorCode]
  let text: string
  if (httpStatus === 401) text = '账号或密码错误，请重新输入'
  else if (httpStatus === 404) text = '此功能暂未开放，请稍后再试'
  else if (httpStatus === 400 || httpStatus === 422) text = '输入有误，请检查后重试'
  else if (httpStatus === 429) text = '操作过于频繁，请稍后再试'
  else if (httpStatus >= 500) text = '服务器暂时无法回应，请稍后再试'
  else text = '操作失败，请稍后再试'
  if (errorCode) text += `（错误码 ${errorCode}）`
  return text
}

export type AuthFailureKind = 'revoked' | 'expired' | 'none'

export function classifyAuthFailure(httpStatus: number, body: unknown): AuthFailureKind {
  const b = isObj(body) ? body : {}
  const data = isObj(b.data) ? b.data : {}
  if (b.errorCode === 'DEVICE_SESSION_REVOKED' || data.errorCode === 'DEVICE_SESSION_REVOKED') return 'revoked'
  if (httpStatus === 401 || b.code === 401) return 'expired'
  return 'none'
}

// ---- sign-in-type replies ----

export interface TokenSet {
  token: string
  refreshToken: string
  expiresIn: number | null
  deviceRef: unknown
}

export type AuthOutcome =
  | { kind: 'ok'; tokens: TokenSet }
  | { kind: 'device_limit'; challengeId: string; devices: DeviceLimitDevice[] }
  | { kind: 'challenge_invalid'; message: string }
  | { kind: 'error'; errorCode: string; message: string }

export function parseMemberAuthReply(body: unknown): AuthOutcome {
  if (!isObj(body)) return { kind: 'error', errorCode: 'MALFORMED_RESPONSE', message: ERROR_TEXTS.MALFORMED_RESPONSE }
  const data = isObj(body.data) ? body.data : {}
  if (body.code === 0) {
    const token = data.token
    if (!nonEmpty(token)) return { kind: 'error', errorCode: 'MISSING_TOKEN', message: ERROR_TEXTS.MISSING_TOKEN }
    const exp = data.expiresIn
    return {
      kind: 'ok',
      tokens: {
        token,
        refreshToken: typeof data.refreshToken === 'string' ? data.refreshToken : '',
        expiresIn: typeof exp === 'number' && Number.isFinite(exp) && exp > 0 ? exp : null,
        deviceRef: data.deviceRef,
      },
    }
  }
  if (data.errorCode === 'DEVICE_LIMIT_REACHED') {
    if (nonEmpty(data.challengeId)) {
      const devices = (Array.isArray(data.devices) ? data.devices : []).filter(
        (d): d is DeviceLimitDevice => isObj(d) && Number.isInteger(d.authorizationId) && (d.authorizationId as number) > 0,
      )
      return { kind: 'device_limit', challengeId: data.challengeId, devices }
    }
    return { kind: 'error', errorCode: 'DEVICE_LIMIT_REACHED', message: ERROR_TEXTS.DEVICE_LIMIT_REACHED }
  }
  const words = [body.msg, body.message].filter((m): m is string => typeof m === 'string')
  if (data.errorCode === 'INVALID_MEMBER_DEVICE_CHALLENGE' || words.some((m) => m.includes('INVALID_MEMBER_DEVICE_CHALLENGE'))) {
    return { kind: 'challenge_invalid', message: ERROR_TEXTS.INVALID_MEMBER_DEVICE_CHALLENGE }
  }
  const code = nonEmpty(data.errorCode) ? data.errorCode : 'UNKNOWN'
  return { kind: 'error', errorCode: code, message: loginErrorText(nonEmpty(data.errorCode) ? data.errorCode : null, body.code) }
}

// ---- endpoint functions ----

async function deviceFields(rawDeviceId: string) {
  const deviceId = await memberDeviceId(rawDeviceId)
  const [platform, appVersion] = await Promise.all([nativePlatform(), warmAppVersion()])
  return { deviceId, platform: mapMemberPlatform(platform), appVersion: appVersion || currentAppVersion() }
}

export async function memberLogin(username: string, password: string, rawDeviceId: string): Promise<AuthOutcome> {
  const f = await deviceFields(rawDeviceId)
  const reply = await postJson('/api/v1/auth/login', { username, password, ...f })
  return parseMemberAuthReply(reply.body)
}

export async function replaceMemberDevice(challengeId: string, authorizationId: number, rawDeviceId: string): Promise<AuthOutcome> {
  const f = await deviceFields(rawDeviceId)
  const reply = await postJson(
    '/api/v1/auth/device-limit/replace',
    { challengeId, selectedAuthorizationId: authorizationId, ...f },
    { 'Idempotency-Key': idempotencyKeyFor(challengeId) },
  )
  return parseMemberAuthReply(reply.body)
}

export async function refreshMemberToken(refreshToken: string, rawDeviceId: string): Promise<AuthOutcome> {
  const deviceId = await memberDeviceId(rawDeviceId)
  const reply = await postJson('/api/v1/auth/refresh', { refreshToken, deviceId })
  return parseMemberAuthReply(reply.body)
}

export async function requestMemberEmailCode(email: string): Promise<MemberApiResult> {
  const reply = await postJson('/api/v1/auth/member-registration/email-verifications', { email: email.trim() })
  return toMemberResult(reply, 'MEMBER_EMAIL_CODE_FAILED')
}

export async function registerMember(
  username: string,
  email: string,
  code: string,
  password: string,
  rawDeviceId: string,
): Promise<MemberApiResult<TokenSet>> {
  const f = await deviceFields(rawDeviceId)
  const reply = await postJson('/api/v1/auth/member-registration', {
    username,
    email: email.trim(),
    verificationCode: code,
    password,
    ...f,
  })
  const out = parseMemberAuthReply(reply.body)
  const httpStatus = reply.httpStatus
  if (out.kind === 'ok') return { ok: true, data: out.tokens }
  if (out.kind === 'device_limit') return { ok: false, errorCode: 'DEVICE_LIMIT_REACHED', message: '', httpStatus }
  if (out.kind === 'challenge_invalid') return { ok: false, errorCode: 'INVALID_MEMBER_DEVICE_CHALLENGE', message: out.message, httpStatus }
  return { ok: false, errorCode: out.errorCode, message: out.message, httpStatus }
}

export async function forgotMemberPassword(email: string): Promise<MemberApiResult> {
  const reply = await postJson('/api/v1/auth/forgot-password', { email: email.trim() })
  return toMemberResult(reply, 'MEMBER_FORGOT_PASSWORD_FAILED')
}

export async function resetMemberPassword(email: string, code: string, newPassword: string): Promise<MemberApiResult> {
  const reply = await postJson('/api/v1/auth/reset-password', { email: email.trim(), verificationCode: code, newPassword })
  return toMemberResult(reply, 'RESET_PASSWORD_FAILED_UNSPECIFIED')
}

export type { Envelope }
