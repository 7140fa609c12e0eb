import { describe, expect, it } from 'vitest'
import { REDEEM_TEXTS, redeemErrorText, redeemFailLine, redeemFailureOf } from './redeemErrors'

const body = (data: Record<string, unknown>, top: Record<string, unknown> = {}) => ({ code: 400, msg: '', data, ...top })
const UNKNOWN = '兑换失败，请稍后再试一次。'

describe('redeem error texts', () => {
  it.each(['INVALID', 'DISABLED', 'NOT_STARTED', 'EXPIRED', 'EXHAUSTED', 'DEVICE_CAP', 'ACTIVE_EXISTS', 'REDEEM_LIMIT'])(
    'the code %s has its own text, whatever the message or status',
    (code) => {
      const f = redeemFailureOf(409, body({ errorCode: code }, { msg: '已有使用中的权益' }))
      expect(redeemErrorText(f)).toBe(REDEEM_TEXTS[code])
    },
  )

  it('the code comes from data.errorCode, else data.error, else the top-level error, upper-cased', () => {
    expect(redeemFailureOf(400, body({ errorCode: 'device_cap', error: 'INVALID' }, { error: 'EXPIRED' })).code).toBe('DEVICE_CAP')
    expect(redeemFailureOf(400, body({ error: 'disabled' }, { error: 'EXPIRED' })).code).toBe('DISABLED')
    expect(redeemFailureOf(400, body({}, { error: 'not_started' })).code).toBe('NOT_STARTED')
    expect(redeemFailureOf(400, '<html>').code).toBeNull()
  })

  it.each([
    ['此装置已有使用中的权益', 'ACTIVE_EXISTS'],
    ['兑换次数已达上限', 'REDEEM_LIMIT'],
    ['該裝置領取額度已達上限', 'DEVICE_CAP'],
    ['序号已被领完', 'EXHAUSTED'],
    ['序號已過期', 'EXPIRED'],
    ['活动尚未开始', 'NOT_STARTED'],
    ['此序号已停用', 'DISABLED'],
    ['序号不存在', 'INVALID'],
    ['序号格式不正确', 'INVALID'],
  ])('an unknown code is matched by the message "%s" → %s', (msg, code) => {
    expect(redeemErrorText(redeemFailureOf(400, body({ errorCode: 'SOMETHING_ELSE' }, { msg })))).toBe(REDEEM_TEXTS[code])
  })

  it.each([
    [0, { errorCode: 'NETWORK_ERROR' }, '网络异常，请稍后再试'],
    [0, { errorCode: 'NEED_LOGIN' }, '请先登录'],
    [401, { errorCode: 'TOKEN_EXPIRED' }, '登录状态已失效，请重新登录后再试'],
    [429, { errorCode: 'RATE_LIMITED' }, '操作过于频繁，请稍后再试'],
    [500, { errorCode: 'INTERNAL_ERROR' }, '服务器暂时无法回应，请稍后再试'],
    [503, {}, '服务器暂时无法回应，请稍后再试'],
    [422, { errorCode: 'INVALID_REQUEST' }, `${UNKNOWN}（错误码 INVALID_REQUEST）`],
    [418, {}, `${UNKNOWN}（HTTP 418）`],
    [200, {}, UNKNOWN],
  ])('still unknown: HTTP %s with %j → %s', (status, data, want) => {
    expect(redeemErrorText(redeemFailureOf(status, body(data, { msg: 'server busy' })))).toBe(want)
  })

  it('a generic "error" in a server message is not read as a wrong code', () => {
    expect(redeemErrorText(redeemFailureOf(500, body({ errorCode: 'INTERNAL_ERROR' }, { msg: '服务器内部错误' })))).toBe('服务器暂时无法回应，请稍后再试')
  })

  it('the failure line keeps the first 200 characters of the message on one line', () => {
    const msg = `第一行\n${'长'.repeat(300)}`
    const line = redeemFailLine(redeemFailureOf(409, body({ errorCode: 'x' }, { msg })))
    expect(line).toBe(`[qira-redeem] fail code=X http=409 server_msg=第一行 ${'长'.repeat(196)}`)
  })
})
