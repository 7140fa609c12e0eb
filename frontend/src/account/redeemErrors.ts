// The text a failed redeem shows: the service's error code first, then key phrases of its
// message, then what the transport and the HTTP status say.
import { isObj } from '../api/member'

export const REDEEM_TEXTS: Record<string, string> = {
  INVALID: '序号不存在或输入有误，请确认后再试一次。',
  DISABLED: '此序号已被停用，请联系客服或改用其他序号。',
  NOT_STARTED: '此序号尚未开始，请于活动开始后再兑换。',
  EXPIRED: '此序号已过期，无法兑换。',
  EXHAUSTED: '此序号已被领完，请改用其他序号。',
  DEVICE_CAP: '此装置的免费流量领取额度已用尽，无法再兑换。',
  ACTIVE_EXISTS: '此装置已有使用中的权益，请待其用完后再兑换。',
  REDEEM_LIMIT: '此装置的兑换次数已达上限，无法再兑换。',
  NETWORK: '网络连接不稳，兑换失败，请稍后再试一次。',
  UNKNOWN: '兑换失败，请稍后再试一次。',
}

// Key phrases of the service's messages (simplified and traditional), in the order they are tried.
const PHRASES: Array<[string, RegExp]> = [
  ['ACTIVE_EXISTS', /使用中|已有(?:权益|權益)|权益未用完|權益未用完/],
  ['REDEEM_LIMIT', /兑换次数|兌換次數/],
  ['DEVICE_CAP', /(?:装置|裝置|设备|設備).*(?:上限|额度|額度)|(?:发放|發放|领取|領取)(?:上限|额度|額度)/],
  ['EXHAUSTED', /领完|領完|已被领取|已被領取|已领取完|已領取完/],
  ['EXPIRED', /过期|過期|已失效/],
  ['NOT_STARTED', /未开始|未開始|尚未生效/],
  ['DISABLED', /停用|禁用/],
  ['INVALID', /不存在|无效|無效|格式|序号错误|序號錯誤|输入有误|輸入有誤/],
]

export interface RedeemFailure {
  /** The `errorCode` of `data`, else its `error`, else the top-level `error`. */
  code: string | null
  httpStatus: number
  message: string
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v.trim() !== ''

/** The failure details of a redeem reply body. */
export function redeemFailureOf(httpStatus: number, body: unknown): RedeemFailure {
  const env = isObj(body) ? body : {}
  const data = isObj(env.data) ? env.data : {}
  const raw = [data.errorCode, data.error, env.error].find(nonEmpty)
  const msg = [env.msg, env.message].find((m): m is string => typeof m === 'string') ?? ''
  return { code: raw ? raw.trim().toUpperCase() : null, httpStatus, message: msg }
}

export function redeemErrorText(f: RedeemFailure): string {
  if (f.code && Object.prototype.hasOwnProperty.call(REDEEM_TEXTS, f.code)) return REDEEM_TEXTS[f.code]!
  for (const [code, re] of PHRASES) if (re.test(f.message)) return REDEEM_TEXTS[code]!
  if (f.code === 'NETWORK_ERROR') return '网络异常，请稍后再试'
  if (f.code === 'NEED_LOGIN') return '请先登录'
  if (f.httpStatus === 401) return '登录状态已失效，请重新登录后再试'
  if (f.httpStatus === 429) return '操作过于频繁，请稍后再试'
  if (f.httpStatus >= 500) return '服务器暂时无法回应，请稍后再试'
  if (f.code) return `${REDEEM_TEXTS.UNKNOWN}（错误码 ${f.code}）`
  if (f.httpStatus && (f.httpStatus < 200 || f.httpStatus >= 300)) return `${REDEEM_TEXTS.UNKNOWN}（HTTP ${f.httpStatus}）`
  return REDEEM_TEXTS.UNKNOWN
}

/** "[qira-redeem] fail code=<code> http=<status> server_msg=<first 200 characters>". */
export function redeemFailLine(f: RedeemFailure): string {
  return `[qira-redeem] fail code=${f.code ?? ''} http=${f.httpStatus} server_msg=${[...f.message].slice(0, 200).join('').replace(/[\r\n]+/g, ' ')}`
}
