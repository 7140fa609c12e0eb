// The account, subscription and store calls, each through the member request layer
// (`withMemberAuth`) with a time limit. A call's outcome is its answer (any HTTP status), a
// time-out, a transport failure, or "not sent" (no token, or the token belongs to another account).
import type {
  CreateOrderRequest,
  DevicesData,
  HistoryPage,
  OrderByAttemptData,
  OrdersPage,
  PaymentConfigData,
  PaymentOrder,
  PreviewData,
  PreviewRequest,
  ProductsData,
  RedeemData,
  RemoveDeviceData,
  AccountProfileData,
} from '../api/contract'
import { useMemberAuthStore } from '../stores/memberAuth'
import { isObj } from '../api/member'

export type CallFailureKind = 'answer' | 'timeout' | 'transport' | 'no-token' | 'account-changed'

export interface CallFailure {
  ok: false
  kind: CallFailureKind
  httpStatus: number
  /** The service's `errorCode` (else "HTTP_<status>"), or NETWORK_TIMEOUT, NETWORK_ERROR, NEED_LOGIN, ACCOUNT_CHANGED. */
  errorCode: string
  message: string
  body: unknown
}

export type CallResult<T> = { ok: true; data: T; httpStatus: number; body: unknown } | CallFailure

export interface CallOptions {
  method?: 'GET' | 'POST' | 'DELETE'
  body?: unknown
  timeoutMs?: number
  /** Checked against the token just before each send; false sends nothing. */
  beforeSend?: (token: string) => boolean
}


export const DEFAULT_TIMEOUT_MS = 15_000

/** A 5xx answer or a time-out: the service may or may not have acted on the request. */
export const answerUnknown = (r: CallFailure): boolean => r.kind === 'timeout' || (r.kind === 'answer' && r.httpStatus >= 500)

export async function memberCall<T>(path: string, opts: CallOptions = {}): Promise<CallResult<T>> {
  const member = useMemberAuthStore()
  const abort = new AbortController()
  let timer: ReturnType<typeof setTimeout> | undefined
  const limit = new Promise<'timeout'>((resolve) => {
    timer = setTimeout(() => {
      abort.abort(new DOMException('timeout', 'TimeoutError'))
      resolve('timeout')
    }, opts.timeoutMs ?? DEFAULT_TIMEOUT_MS)
  })
  const fail = (kind: CallFailureKind, httpStatus: number, errorCode: string, message: string, body: unknown = undefined): CallFailure => ({
    ok: false,
    kind,
    httpStatus,
    errorCode,
    message,
    body,
  })
  try {
    const reply = await Promise.race([
      member.withMemberAuth<T>(path, { method: opts.method, body: opts.body, signal: abort.signal, beforeSend: opts.beforeSend }),
      limit,
    ])
    if (reply === 'timeout') return fail('timeout', 0, 'NETWORK_TIMEOUT', 'timeout')
    if ('noToken' in reply) return fail('no-token', 0, 'NEED_LOGIN', '')
    const env: Record<string, unknown> = isObj(reply.body) ? reply.body : {}
    const data = isObj(env.data) ? env.data : {}
    const message = typeof env.msg === 'string' ? env.msg : typeof env.message === 'string' ? env.message : ''
    if (reply.httpStatus === 0 && data.errorCode === 'ACCOUNT_CHANGED') return fail('account-changed', 0, 'ACCOUNT_CHANGED', message, reply.body)
    if (reply.httpStatus >= 200 && reply.httpStatus < 300 && env.code === 0) {
      return { ok: true, data: (env.data ?? {}) as T, httpStatus: reply.httpStatus, body: reply.body }
    }
    const code = typeof data.errorCode === 'string' && data.errorCode ? data.errorCode : `HTTP_${reply.httpStatus}`
    return fail('answer', reply.httpStatus, code, message, reply.body)
  } catch (err) {
    const text = String((err as { message?: unknown })?.message ?? err)
    if (abort.signal.aborted || text.startsWith('NETWORK_TIMEOUT')) return fail('timeout', 0, 'NETWORK_TIMEOUT', text)
    return fail('transport', 0, 'NETWORK_ERROR', text)
  } finally {
    clearTimeout(timer)
  }
}

const page = (limit: number, cursor: string | null) => `?limit=${limit}${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ''}`

/** Every call of the account and store screens. */
export const accountApi = {
  profile: (o?: CallOptions) => memberCall<AccountProfileData>('/api/v1/account/profile', o),
  devices: (o?: CallOptions) => memberCall<DevicesData>('/api/v1/account/devices', o),
  removeDevice: (authorizationId: number, o?: CallOptions) =>
    memberCall<RemoveDeviceData>(`/api/v1/account/devices/${encodeURIComponent(String(authorizationId))}`, { ...o, method: 'DELETE' }),
  subscription: (o?: CallOptions) => memberCall<unknown>('/api/v1/me/subscription', o),
  usage: (o?: CallOptions) => memberCall<unknown>('/api/v1/me/subscription/usage', o),
  history: (cursor: string | null, o?: CallOptions) => memberCall<HistoryPage>(`/api/v1/me/subscription/history${page(20, cursor)}`, o),
  redeem: (code: string, o?: CallOptions) => memberCall<RedeemData>('/api/v1/member/redeem', { ...o, method: 'POST', body: { code } }),
  redeemRecords: (o?: CallOptions) => memberCall<unknown>('/api/v1/member/redeem/records', o),
  products: (o?: CallOptions) => memberCall<ProductsData>('/api/v1/subscription/products?locale=zh-CN', o),
  paymentConfig: (o?: CallOptions) => memberCall<PaymentConfigData>('/api/v1/member/payment-config', o),
  preview: (body: PreviewRequest, o?: CallOptions) => memberCall<PreviewData>('/api/v1/payment-orders/preview', { ...o, method: 'POST', body }),
  createOrder: (body: CreateOrderRequest, o?: CallOptions) => memberCall<PaymentOrder>('/api/v1/payment-orders', { ...o, method: 'POST', body }),
  order: (orderId: string, o?: CallOptions) => memberCall<PaymentOrder>(`/api/v1/payment-orders/${encodeURIComponent(orderId)}`, o),
  orderByAttempt: (key: string, o?: CallOptions) =>
    memberCall<OrderByAttemptData>(`/api/v1/payment-orders/by-attempt/${encodeURIComponent(key)}`, o),
  orders: (cursor: string | null, o?: CallOptions) => memberCall<OrdersPage>(`/api/v1/payment-orders${page(20, cursor)}`, o),
}

export type AccountApi = typeof accountApi
