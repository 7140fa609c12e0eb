// How the re-ticketing's own fetch reads a failed ticket fetch (the machine's result kinds) and
// which toast, if any, tells the member about it. Pure.
import type { FetchResultKind } from './reticketMachine'
import type { TicketDiagnostics } from './tickets'

export interface ReadResult {
  result: FetchResultKind
  /** For "throttled": epoch ms until which no fetch is made. */
  until?: number
  /** For "retry-later": the seconds the service asked for. */
  retryAfter?: number
}

const CONCURRENT_THROTTLE_MS = 30 * 60 * 1000
const NO_ENTITLEMENT = /(?:^|:)(?:MEMBER_)?NO_ENTITLEMENT(?![A-Z0-9_])/

export function readFetchFailure(message: string, diag: TicketDiagnostics, now: number): ReadResult {
  const http = diag.httpStatus ?? 0
  if (message.includes('MEMBER_RATE_LIMIT_WINDOW')) {
    const s = typeof diag.retryAfterSeconds === 'number' && diag.retryAfterSeconds > 0 ? diag.retryAfterSeconds : 1
    return { result: 'throttled', until: now + s * 1000 }
  }
  if (message.includes(':CONCURRENT_CONNECTION_LIMIT')) return { result: 'throttled', until: now + CONCURRENT_THROTTLE_MS }
  if (message.includes('RETICKET_WALL_TIMEOUT') || message.includes('NETWORK_TIMEOUT')) return { result: 'timeout' }
  if (message.includes('NETWORK_ERROR')) return { result: 'network' }
  if (diag.action === 'retry_later' && (http === 200 || http === 0)) return { result: 'retry-later', retryAfter: diag.retryAfterSeconds }
  if (message.includes('MEMBER_ENTITLEMENT_UNAVAILABLE')) return { result: 'unavailable' }
  if (message.includes('MEMBER_SERVICE_PROFILE_NOT_FOUND')) return { result: 'not-found' }
  if (NO_ENTITLEMENT.test(message)) return { result: 'no-entitlement' }
  if (http === 403) return { result: 'forbidden' }
  // HTTP 5xx, an empty node list, the service's temporary failures and pending windows, and
  // anything else.
  return { result: '5xx' }
}

export const TOAST_CONCURRENT = '同时在线的设备已达上限，请先断开其他设备后再连接'
export const TOAST_DEVICE_LIMIT = '已登录的设备数已达套餐上限，请到「账号与装置」移除不用的设备'
export const TOAST_DEVICE_POLICY = '此设备不在当前套餐可用的设备内'
export const TOAST_FORBIDDEN = '节点拒绝了这次连接的授权，请稍后再试或换一个服务器'

/** The toast a fetch result brings, or null. */
export function fetchToast(message: string, read: ReadResult, errorCode: string | undefined): string | null {
  if (read.result === 'throttled' && message.includes(':CONCURRENT_CONNECTION_LIMIT')) return TOAST_CONCURRENT
  if (read.result !== 'forbidden') return null
  const code = errorCode ?? message
  if (code.includes('DEVICE_LIMIT_EXCEEDED')) return TOAST_DEVICE_LIMIT
  if (code.includes('DEVICE_POLICY_RESTRICTED')) return TOAST_DEVICE_POLICY
  if (code.includes('APP_VERSION_TOO_OLD')) return null
  return TOAST_FORBIDDEN
}
