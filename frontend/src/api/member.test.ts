import { describe, expect, it } from 'vitest'
import { classifyAuthFailure, loginErrorText, memberAuthErrorText, memberDeviceId, parseMemberAuthReply, toMemberResult } from './member'

describe('parseMemberAuthReply', () => {
  const dev = (id: unknown) => ({ authorizationId: id, deviceId: 'd', displayName: null, platform: null })
  it.each([
    ['not an object', 'oops', { kind: 'error', errorCode: 'MALFORMED_RESPONSE', message: '服务器回应格式异常，请稍后再试' }],
    ['code 0 without a token', { code: 0, msg: '', data: {} }, { kind: 'error', errorCode: 'MISSING_TOKEN', message: '服务器回应缺少凭证，请稍后再试' }],
    ['code 0 with a token', { code: 0, data: { token: 't', refreshToken: 'r', expiresIn: 300, deviceRef: 'x' } },
      { kind: 'ok', tokens: { token: 't', refreshToken: 'r', expiresIn: 300, deviceRef: 'x' } }],
    ['a bad expiresIn and no refresh token', { code: 0, data: { token: 't', expiresIn: -5 } },
      { kind: 'ok', tokens: { token: 't', refreshToken: '', expiresIn: null, deviceRef: undefined } }],
    ['device limit with a challenge keeps devices with a positive integer id',
      { code: 409, data: { errorCode: 'DEVICE_LIMIT_REACHED', challengeId: 'c1', devices: [dev(3), dev(0), dev(1.5), dev(7)] } },
      { kind: 'device_limit', challengeId: 'c1', devices: [dev(3), dev(7)] }],
    ['device limit without a challenge', { code: 409, data: { errorCode: 'DEVICE_LIMIT_REACHED' } },
      { kind: 'error', errorCode: 'DEVICE_LIMIT_REACHED', message: '已达装置上限' }],
    ['an invalid challenge by code', { code: 400, data: { errorCode: 'INVALID_MEMBER_DEVICE_CHALLENGE' } },
      { kind: 'challenge_invalid', message: '装置替换逾时，请重新登录后再试' }],
    ['an invalid challenge by message', { code: 400, message: 'x INVALID_MEMBER_DEVICE_CHALLENGE', data: {} },
      { kind: 'challenge_invalid', message: '装置替换逾时，请重新登录后再试' }],
    ['wrong password', { code: 401, msg: 'bad', data: { errorCode: 'LOGIN_INVALID' } },
      { kind: 'error', errorCode: 'LOGIN_INVALID', message: '账号或密码错误，请重新输入' }],
    ['an unknown failure', { code: 503, msg: 'x', data: null }, { kind: 'error', errorCode: 'UNKNOWN', message: '服务器暂时无法回应，请稍后再试（错误码 503）' }],
  ])('%s', (_n, body, want) => {
    expect(parseMemberAuthReply(body)).toEqual(want)
  })
})

describe('loginErrorText', () => {
  it.each([
    ['LOGIN_INVALID', 401, '账号或密码错误，请重新输入'],
    ['NETWORK_ERROR', 1, '网络异常，请稍后再试'],
    [null, 401, '账号或密码错误，请重新输入（错误码 401）'],
    ['RATE_LIMITED', 429, '操作过于频繁，请稍后再试（错误码 429）'],
    [null, 500, '服务器暂时无法回应，请稍后再试（错误码 500）'],
    [null, 3, '登录失败，请稍后再试（错误码 3）'],
    [null, undefined, '登录失败，请稍后再试'],
  ])('%s / %s', (code, env, want) => {
    expect(loginErrorText(code, env)).toBe(want)
  })
})

describe('memberAuthErrorText', () => {
  it.each([
    ['MEMBER_EMAIL_ALREADY_REGISTERED', 409, '此邮箱已注册，请直接登录'],
    ['', 401, '账号或密码错误，请重新输入'],
    ['', 404, '此功能暂未开放，请稍后再试'],
    ['INVALID_REQUEST', 422, '输入有误，请检查后重试（错误码 INVALID_REQUEST）'],
    ['', 400, '输入有误，请检查后重试'],
    ['RATE_LIMITED', 429, '操作过于频繁，请稍后再试（错误码 RATE_LIMITED）'],
    ['', 502, '服务器暂时无法回应，请稍后再试'],
    ['', 0, '操作失败，请稍后再试'],
  ])('%s / %s', (code, status, want) => {
    expect(memberAuthErrorText(code, status)).toBe(want)
  })
})

describe('classifyAuthFailure', () => {
  it.each([
    [401, { code: 401, data: { errorCode: 'DEVICE_SESSION_REVOKED' } }, 'revoked'],
    [200, { errorCode: 'DEVICE_SESSION_REVOKED' }, 'revoked'],
    [401, { code: 401, data: { errorCode: 'TOKEN_EXPIRED' } }, 'expired'],
    [200, { code: 401, data: {} }, 'expired'],
    [403, { code: 403, data: {} }, 'none'],
    [401, undefined, 'expired'],
  ])('%s %j', (status, body, want) => {
    expect(classifyAuthFailure(status, body)).toBe(want)
  })
})

describe('toMemberResult', () => {
  it('copies the failure details of the right type and falls back to the endpoint code', () => {
    expect(toMemberResult({ httpStatus: 429, body: { code: 429, msg: 'slow', data: { errorCode: '', reason: 'r', retryAfterSeconds: 30, action: 1 } } } as never, 'FB'))
      .toEqual({ ok: false, errorCode: 'FB', httpStatus: 429, message: 'slow', reason: 'r', retryAfterSeconds: 30 })
    expect(toMemberResult({ httpStatus: 200, body: { code: 0, msg: '' } } as never, 'FB')).toEqual({ ok: true, data: {} })
    expect(toMemberResult({ httpStatus: 500, body: { code: 0, data: {} } } as never, 'FB')).toMatchObject({ ok: false, errorCode: 'FB' })
  })
})

describe('memberDeviceId', () => {
  it('is "ha:" + the first 40 hex digits of SHA-256 of the trimmed id', async () => {
    // sha256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    expect(await memberDeviceId('  abc ')).toBe('ha:ba7816bf8f01cfea414140de5dae2223b00361a3')
  })
  it('refuses an empty id', async () => {
    await expect(memberDeviceId('  ')).rejects.toThrow('無法取得裝置 ID')
  })
})
