// Sign-in with the device limit, token refresh, registration with e-mail codes, password reset,
// the legacy refresh and logout, and the token check of every member call.
import type {
  AuthTokenData,
  DeviceLimitData,
  DeviceLimitDevice,
  EmailCodeData,
  EmailCodeRequest,
  ForgotPasswordData,
  LegacyLogoutRequest,
  LegacyRefreshRequest,
  LoginRequest,
  RefreshRequest,
  RegisterRequest,
  ReplaceDeviceRequest,
  ResetPasswordData,
  ResetPasswordRequest,
} from '../../../frontend/src/api/contract.ts'
import { randomId, sixDigitCode, hashPassword, verifyPassword } from './crypto.ts'
import { ApiError, header, jsonReply, okReply, requireFields, type Reply } from './http.ts'
import { apiRoute, type Ctx, type Route } from './route.ts'
import type { Service } from './server.ts'
import {
  activeAuthorizations,
  addAuthorization,
  addMember,
  findMemberByEmail,
  findMemberByName,
  type Authorization,
  type Member,
  type Session,
  type State,
} from './state.ts'

const USERNAME_RE = /^[A-Za-z1-9][A-Za-z0-9]{3,19}$/
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/
const FULLWIDTH_RE = /[\uFF01-\uFF5E\u3000\u3002]/
const DEVICE_ID_RE = /^(ha:[0-9a-f]{40}|lt:[0-9a-f-]{36})$/
const LOGIN_WINDOW_MS = 5 * 60_000
const LOGIN_MAX_FAILURES = 10

export function validPassword(p: string): boolean {
  return p.length >= 8 && p.length <= 128 && /[A-Za-z]/.test(p) && /\d/.test(p)
}

function validEmail(e: string): boolean {
  return EMAIL_RE.test(e) && !FULLWIDTH_RE.test(e) && e.length <= 254
}

function checkDeviceId(deviceId: string): void {
  if (!DEVICE_ID_RE.test(deviceId)) throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'invalid device id', { reason: 'deviceId' })
}

/** The member, session and authorization of a bearer token; 401 with the reason otherwise. */
export function authenticate(
  svc: Service,
  authHeader: string | undefined,
  now: number,
): { member: Member; session: Session; authorization: Authorization | undefined } {
  const st = svc.st
  if (!authHeader || !authHeader.startsWith('Bearer ') || authHeader.slice(7).trim() === '') {
    throw new ApiError(401, 'TOKEN_MISSING', 'authorization required', { action: 'sign_in' })
  }
  const claims = svc.signer.verify(authHeader.slice(7).trim())
  const session = claims ? st.sessions.get(claims.sid) : undefined
  const member = session ? st.members.get(session.memberId) : undefined
  if (!claims || !session || !member || claims.memberAccountId !== member.id) {
    throw new ApiError(401, 'TOKEN_INVALID', 'invalid token', { action: 'sign_in' })
  }
  const authorization = session.authorizationId ? st.authorizations.get(session.authorizationId) : undefined
  if (session.revoked || (session.authorizationId && authorization?.status !== 'active')) {
    throw new ApiError(401, 'DEVICE_SESSION_REVOKED', '此装置已被登出', { reason: 'device_signed_out', action: 'sign_in' })
  }
  if (claims.jti !== session.accessJti || now >= session.accessExpMs) {
    throw new ApiError(401, 'TOKEN_EXPIRED', 'token expired', { action: 'refresh' })
  }
  if (authorization) authorization.lastSeenAtMs = now
  return { member, session, authorization }
}

/** A new access token for the session (the previous one stops working). */
function issueAccess(svc: Service, session: Session, now: number): string {
  const ttl = svc.st.settings.accessTokenTtlSeconds
  session.accessJti = randomId('', 12)
  session.accessExpMs = now + ttl * 1000
  return svc.signer.sign({
    sub: `m${session.memberId}`,
    memberAccountId: session.memberId,
    sid: session.id,
    authorizationId: session.authorizationId,
    iat: Math.floor(now / 1000),
    exp: Math.floor(session.accessExpMs / 1000),
    jti: session.accessJti,
  })
}

function rotateRefresh(st: State, session: Session, now: number): void {
  st.refreshIndex.delete(session.refreshToken)
  session.refreshToken = randomId('rt_', 32)
  session.refreshExpMs = now + st.settings.refreshTokenTtlSeconds * 1000
  st.refreshIndex.set(session.refreshToken, session.id)
}

export function openSession(svc: Service, member: Member, authorizationId: number, now: number): AuthTokenData {
  const st = svc.st
  const session: Session = {
    id: randomId('s_', 12),
    memberId: member.id,
    authorizationId,
    accessJti: '',
    accessExpMs: 0,
    refreshToken: '',
    refreshExpMs: 0,
    revoked: false,
  }
  st.sessions.set(session.id, session)
  rotateRefresh(st, session, now)
  return tokenData(svc, session, member, now)
}

function tokenData(svc: Service, session: Session, member: Member, now: number): AuthTokenData {
  const token = issueAccess(svc, session, now)
  return {
    token,
    refreshToken: session.refreshToken,
    expiresIn: svc.st.settings.accessTokenTtlSeconds,
    tokenType: 'Bearer',
    deviceRef: session.authorizationId ? `da_${session.authorizationId}` : '',
    memberAccountId: member.id,
    username: member.username,
  }
}

/** Revokes every session bound to the authorization (or all of the member's with `memberId`). */
export function revokeSessions(st: State, match: { authorizationId?: number; memberId?: number }): number {
  let n = 0
  for (const s of st.sessions.values()) {
    if ((match.authorizationId !== undefined && s.authorizationId === match.authorizationId) || (match.memberId !== undefined && s.memberId === match.memberId)) {
      if (!s.revoked) n++
      s.revoked = true
      st.refreshIndex.delete(s.refreshToken)
    }
  }
  return n
}

function deviceLimitDevices(st: State, memberId: number): DeviceLimitDevice[] {
  return activeAuthorizations(st, memberId).map((a) => ({
    authorizationId: a.id,
    deviceId: maskDeviceId(a.deviceId),
    displayName: a.displayName,
    platform: a.platform,
    appVersion: a.appVersion,
    lastSeenAt: new Date(a.lastSeenAtMs).toISOString(),
  }))
}

export function maskDeviceId(id: string): string {
  return id.length <= 10 ? id : `${id.slice(0, 7)}…${id.slice(-4)}`
}

/** Signs in on a device: its own authorization, a free slot, or the device-limit challenge. */
function signInOnDevice(ctx: Ctx, member: Member, deviceId: string, platform: string, appVersion: string): Reply {
  const { st, now } = ctx
  const mine = activeAuthorizations(st, member.id).find((a) => a.deviceId === deviceId)
  if (mine) {
    mine.platform = platform
    mine.appVersion = appVersion
    mine.lastSeenAtMs = now
    return okReply(openSession(ctx.svc, member, mine.id, now))
  }
  if (activeAuthorizations(st, member.id).length < member.maxDevices) {
    const a = addAuthorization(st, member.id, deviceId, { displayName: `${platform} 装置`, platform, appVersion, lastSeenAtMs: now })
    return okReply(openSession(ctx.svc, member, a.id, now))
  }
  const challenge = {
    id: randomId('ch_', 18),
    memberId: member.id,
    deviceId,
    platform,
    appVersion,
    expiresAtMs: now + st.settings.deviceChallengeTtlSeconds * 1000,
    used: false,
  }
  st.challenges.set(challenge.id, challenge)
  const data: DeviceLimitData = {
    errorCode: 'DEVICE_LIMIT_REACHED',
    reason: 'device_limit',
    challengeId: challenge.id,
    devices: deviceLimitDevices(st, member.id),
    maxDevices: member.maxDevices,
    challengeExpiresInSeconds: st.settings.deviceChallengeTtlSeconds,
  }
  return jsonReply(409, { code: 409, msg: '已达装置上限', data })
}

function login(ctx: Ctx): Reply {
  const body = requireFields<LoginRequest>(
    ctx.body,
    { username: 'nonempty', password: 'nonempty', deviceId: 'nonempty', platform: 'nonempty', appVersion: 'nonempty' },
    'MEMBER_AUTH_INVALID_INPUT',
  )
  checkDeviceId(body.deviceId)
  // Failures are counted per name whether or not it exists, so the limit tells nothing either.
  const name = body.username.trim().toLowerCase()
  const failures = (ctx.st.loginFailures.get(name) ?? []).filter((t) => ctx.now - t < LOGIN_WINDOW_MS)
  if (failures.length >= LOGIN_MAX_FAILURES) {
    throw new ApiError(429, 'RATE_LIMITED', '操作过于频繁，请稍后再试', { retryAfterSeconds: 60, action: 'retry_later' })
  }
  const member = findMemberByName(ctx.st, body.username)
  if (!member || !verifyPassword(body.password, member.passwordHash)) {
    ctx.st.loginFailures.set(name, [...failures, ctx.now])
    throw new ApiError(401, 'LOGIN_INVALID', '账号或密码错误')
  }
  ctx.st.loginFailures.delete(name)
  return signInOnDevice(ctx, member, body.deviceId, body.platform, body.appVersion)
}

function replaceDevice(ctx: Ctx): Reply {
  const { st, now } = ctx
  const key = header(ctx.req, 'idempotency-key')?.trim()
  if (!key || key.length > 200) throw new ApiError(400, 'IDEMPOTENCY_KEY_REQUIRED', 'Idempotency-Key is required')
  const body = requireFields<ReplaceDeviceRequest>(
    ctx.body,
    { challengeId: 'nonempty', selectedAuthorizationId: 'posint', deviceId: 'nonempty', platform: 'nonempty', appVersion: 'nonempty' },
    'MEMBER_AUTH_INVALID_INPUT',
  )
  const earlier = st.replaceReplies.get(key)
  if (earlier) {
    if (earlier.challengeId !== body.challengeId || earlier.selected !== body.selectedAuthorizationId) {
      throw new ApiError(422, 'IDEMPOTENCY_KEY_REUSED', 'Idempotency-Key was used for another request')
    }
    return { status: earlier.status, body: earlier.body, headers: { 'content-type': 'application/json; charset=utf-8', 'idempotent-replayed': 'true' } }
  }
  const challenge = st.challenges.get(body.challengeId)
  if (!challenge || challenge.used || now >= challenge.expiresAtMs || challenge.deviceId !== body.deviceId) {
    throw new ApiError(400, 'INVALID_MEMBER_DEVICE_CHALLENGE', 'INVALID_MEMBER_DEVICE_CHALLENGE')
  }
  const member = st.members.get(challenge.memberId)!
  const target = st.authorizations.get(body.selectedAuthorizationId)
  if (!target || target.memberId !== member.id || target.status !== 'active') {
    throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'the selected device is not signed in', { reason: 'selectedAuthorizationId' })
  }
  challenge.used = true
  target.status = 'revoked'
  revokeSessions(st, { authorizationId: target.id })
  const reply = signInOnDevice(ctx, member, challenge.deviceId, body.platform, body.appVersion)
  st.replaceReplies.set(key, { challengeId: body.challengeId, selected: body.selectedAuthorizationId, status: reply.status, body: reply.body })
  return reply
}

function refresh(ctx: Ctx): Reply {
  const body = requireFields<RefreshRequest>(ctx.body, { refreshToken: 'nonempty', deviceId: 'nonempty' }, 'MEMBER_AUTH_INVALID_INPUT')
  const session = sessionOfRefresh(ctx.st, body.refreshToken, ctx.now)
  const authorization = ctx.st.authorizations.get(session.authorizationId)
  if (!authorization || authorization.deviceId !== body.deviceId) {
    throw new ApiError(401, 'REFRESH_TOKEN_INVALID', 'refresh token invalid')
  }
  if (authorization.status !== 'active') {
    throw new ApiError(401, 'DEVICE_SESSION_REVOKED', '此装置已被登出', { reason: 'device_signed_out', action: 'sign_in' })
  }
  rotateRefresh(ctx.st, session, ctx.now)
  return okReply(tokenData(ctx.svc, session, ctx.st.members.get(session.memberId)!, ctx.now))
}

function sessionOfRefresh(st: State, token: string, now: number): Session {
  const id = st.refreshIndex.get(token)
  const session = id ? st.sessions.get(id) : undefined
  if (!session || now >= session.refreshExpMs) throw new ApiError(401, 'REFRESH_TOKEN_INVALID', 'refresh token invalid')
  if (session.revoked) throw new ApiError(401, 'DEVICE_SESSION_REVOKED', '此装置已被登出', { reason: 'device_signed_out', action: 'sign_in' })
  return session
}

/**
 * Makes (and keeps, for the control interface) a code, or with `deliver` false only starts the
 * cool-down; 429 during the cool-down.
 */
function sendCode(ctx: Ctx, email: string, purpose: 'register' | 'reset', deliver = true): EmailCodeData {
  const { st, now } = ctx
  const key = email.toLowerCase()
  const last = st.emailCodes.find((c) => c.email === key && c.purpose === purpose)
  const cooldownMs = st.settings.emailCooldownSeconds * 1000
  if (last && now - last.sentAtMs < cooldownMs) {
    throw new ApiError(429, 'RATE_LIMITED', '操作过于频繁，请稍后再试', {
      retryAfterSeconds: Math.ceil((cooldownMs - (now - last.sentAtMs)) / 1000),
      action: 'retry_later',
    })
  }
  st.emailCodes = st.emailCodes.filter((c) => !(c.email === key && c.purpose === purpose))
  st.emailCodes.push({ email: key, purpose, code: deliver ? sixDigitCode() : null, sentAtMs: now, expiresAtMs: now + st.settings.emailCodeTtlSeconds * 1000, attempts: 0 })
  return { cooldownSeconds: st.settings.emailCooldownSeconds, expiresInSeconds: st.settings.emailCodeTtlSeconds }
}

/** Uses up the code when it matches; a wrong code counts, and five wrong ones end it. */
function takeCode(ctx: Ctx, email: string, purpose: 'register' | 'reset', code: string): boolean {
  const key = email.toLowerCase()
  const rec = ctx.st.emailCodes.find((c) => c.email === key && c.purpose === purpose)
  if (!rec || rec.code === null || ctx.now >= rec.expiresAtMs) return false
  if (rec.code !== code) {
    rec.attempts++
    if (rec.attempts >= 5) rec.expiresAtMs = 0
    return false
  }
  rec.expiresAtMs = 0
  return true
}

function emailVerification(ctx: Ctx): Reply {
  const body = requireFields<EmailCodeRequest>(ctx.body, { email: 'string' }, 'MEMBER_AUTH_INVALID_INPUT')
  const email = body.email.trim()
  if (!validEmail(email)) throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'invalid e-mail', { reason: 'email' })
  if (findMemberByEmail(ctx.st, email)) throw new ApiError(409, 'MEMBER_EMAIL_ALREADY_REGISTERED', '此邮箱已注册')
  return okReply(sendCode(ctx, email, 'register'))
}

function register(ctx: Ctx): Reply {
  const body = requireFields<RegisterRequest>(
    ctx.body,
    { username: 'string', email: 'string', verificationCode: 'string', password: 'string', deviceId: 'nonempty', platform: 'nonempty', appVersion: 'nonempty' },
    'MEMBER_AUTH_INVALID_INPUT',
  )
  const email = body.email.trim()
  if (body.username === '') throw new ApiError(422, 'USERNAME_REQUIRED', '请输入用户名')
  if (!USERNAME_RE.test(body.username)) throw new ApiError(422, 'USERNAME_INVALID', 'invalid username')
  if (!validEmail(email)) throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'invalid e-mail', { reason: 'email' })
  if (!validPassword(body.password)) throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'invalid password', { reason: 'password' })
  checkDeviceId(body.deviceId)
  if (findMemberByName(ctx.st, body.username)) throw new ApiError(409, 'MEMBER_USERNAME_ALREADY_REGISTERED', '用户名已被使用')
  if (findMemberByEmail(ctx.st, email)) throw new ApiError(409, 'MEMBER_EMAIL_ALREADY_REGISTERED', '此邮箱已注册')
  if (!takeCode(ctx, email, 'register', body.verificationCode)) {
    throw new ApiError(400, 'MEMBER_EMAIL_VERIFICATION_INVALID', '验证码无效或已过期')
  }
  const member = addMember(ctx.st, body.username, email.toLowerCase(), body.password, ctx.now)
  return signInOnDevice(ctx, member, body.deviceId, body.platform, body.appVersion)
}

function forgotPassword(ctx: Ctx): Reply {
  const body = requireFields<EmailCodeRequest>(ctx.body, { email: 'string' }, 'MEMBER_AUTH_INVALID_INPUT')
  const email = body.email.trim()
  if (!validEmail(email)) throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'invalid e-mail', { reason: 'email' })
  // The same answers, cool-down included, whether or not the address is registered; a code is
  // made only when it is.
  sendCode(ctx, email, 'reset', findMemberByEmail(ctx.st, email) !== undefined)
  const data: ForgotPasswordData = { status: 'FORGOT_PASSWORD_SENT' }
  return okReply(data)
}

function resetPassword(ctx: Ctx): Reply {
  const body = requireFields<ResetPasswordRequest>(ctx.body, { email: 'string', verificationCode: 'string', newPassword: 'string' }, 'MEMBER_AUTH_INVALID_INPUT')
  const email = body.email.trim()
  if (!validPassword(body.newPassword)) throw new ApiError(422, 'MEMBER_AUTH_INVALID_INPUT', 'invalid password', { reason: 'newPassword' })
  const member = findMemberByEmail(ctx.st, email)
  if (!member || !takeCode(ctx, email, 'reset', body.verificationCode)) throw new ApiError(400, 'RESET_CODE_INVALID', '验证码无效或已失效')
  member.passwordHash = hashPassword(body.newPassword)
  revokeSessions(ctx.st, { memberId: member.id })
  const data: ResetPasswordData = { status: 'RESET_PASSWORD_SUCCESS' }
  return okReply(data)
}

function legacyRefresh(ctx: Ctx): Reply {
  const body = requireFields<LegacyRefreshRequest>(ctx.body, { refreshToken: 'nonempty' })
  const session = sessionOfRefresh(ctx.st, body.refreshToken, ctx.now)
  if (session.authorizationId !== 0) throw new ApiError(401, 'REFRESH_TOKEN_INVALID', 'refresh token invalid')
  rotateRefresh(ctx.st, session, ctx.now)
  return okReply(tokenData(ctx.svc, session, ctx.st.members.get(session.memberId)!, ctx.now))
}

function legacyLogout(ctx: Ctx): Reply {
  const body = requireFields<LegacyLogoutRequest>(ctx.body, { refreshToken: 'string' })
  const id = ctx.st.refreshIndex.get(body.refreshToken)
  const session = id ? ctx.st.sessions.get(id) : undefined
  if (session && session.authorizationId === 0) {
    session.revoked = true
    ctx.st.refreshIndex.delete(session.refreshToken)
  }
  return okReply({})
}

const open = { auth: false, clientHeaders: true }

export const authRoutes: Route[] = [
  apiRoute('POST /api/v1/auth/login', { ...open, handler: login }),
  apiRoute('POST /api/v1/auth/device-limit/replace', { ...open, handler: replaceDevice }),
  apiRoute('POST /api/v1/auth/refresh', { ...open, handler: refresh }),
  apiRoute('POST /api/v1/auth/member-registration/email-verifications', { ...open, handler: emailVerification }),
  apiRoute('POST /api/v1/auth/member-registration', { ...open, handler: register }),
  apiRoute('POST /api/v1/auth/forgot-password', { ...open, handler: forgotPassword }),
  apiRoute('POST /api/v1/auth/reset-password', { ...open, handler: resetPassword }),
  apiRoute('POST /api/auth/refresh', { ...open, handler: legacyRefresh }),
  apiRoute('POST /api/auth/logout', { ...open, handler: legacyLogout }),
]
