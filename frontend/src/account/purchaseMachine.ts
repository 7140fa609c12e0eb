// Creating a payment order without ever paying twice. One creation per account at a time; the
// attempt and its idempotency key are stored before anything is sent; a lost answer (time-out,
// 5xx, dropped connection) leaves the attempt "may have landed" until the service answers for
// that key (the order, or "PAYMENT_ATTEMPT_NOT_FOUND"); while it does not, no new order starts.
import type { CreateOrderRequest, PaymentOrder } from '../api/contract'
import { answerUnknown, type AccountApi, type CallFailure } from './api'
import { orderIsFinal } from './catalogue'
import { accountCheck } from './claims'
import {
  clearPending,
  readPending,
  sameDraft,
  storedAge,
  writePending,
  writeTracked,
  type KeyValueStorage,
  type OrderDraft,
  type PendingOrderRecord,
} from './purchaseRecords'

export type PurchaseAction =
  | 'reconfirm'
  | 'new-preview'
  | 'query-order'
  | 'refresh-usage'
  | 'retry-later'
  | 'blocked'
  | 'upgrade'
  | 'disabled'
  | 'uncertain'
  | 'sign-in'
  | 'busy'
  | 'storage'
  | 'failed'

const ACTIONS: Record<string, PurchaseAction> = {
  CHECKOUT_REQUIRED: 'reconfirm',
  CHECKOUT_STALE: 'new-preview',
  POLICY_CHANGED: 'new-preview',
  QUOTA_GENERATION_CHANGED: 'new-preview',
  CHECKOUT_ALREADY_SUBMITTED: 'query-order',
  QUOTA_RESET_PAYMENT_PENDING: 'query-order',
  PAYMENT_PROVIDER_REJECTED: 'query-order',
  PAYMENT_CREATE_UNKNOWN: 'query-order',
  QUOTA_NOT_EXHAUSTED: 'refresh-usage',
  QUOTA_UNAVAILABLE: 'refresh-usage',
  QUOTA_POLICY_UNAVAILABLE: 'refresh-usage',
  SUBSCRIPTION_EXPIRED: 'refresh-usage',
  CHECKOUT_PREVIEW_RATE_LIMITED: 'retry-later',
  ORDER_CREATE_RATE_LIMITED: 'retry-later',
  OPEN_ORDER_LIMIT_REACHED: 'retry-later',
  POLICY_TRANSITION_REQUIRED: 'blocked',
  RESET_CONTRACT_UPGRADE_REQUIRED: 'upgrade',
  PAYMENT_DISABLED: 'disabled',
  PAYMENT_CONFIG_UNAVAILABLE: 'retry-later',
  PENDING_UNCERTAIN: 'uncertain',
}

export const purchaseAction = (code: string): PurchaseAction => ACTIONS[code] ?? 'failed'

export const PURCHASE_TEXTS: Record<PurchaseAction, string> = {
  reconfirm: '请重新确认订单后再付款',
  'new-preview': '价格或方案已更新，请重新确认',
  'query-order': '订单可能已建立，请到「购买记录」查看，勿重复付款',
  'refresh-usage': '流量状态已变化，请重新确认',
  'retry-later': '操作过于频繁，请稍后再试',
  blocked: '当前套餐暂不支持此项购买',
  upgrade: '请更新应用后再购买',
  disabled: '购买暂不开放',
  uncertain: '上一笔订单结果待确认，请到「购买记录」查看，勿重复付款',
  'sign-in': '登录状态已失效，请重新登录后再购买',
  busy: '另一笔订单正在建立，请稍候再试',
  storage: '无法保存订单记录，未发出购买请求，请稍后再试',
  failed: '下单失败，请稍后再试',
}

export type PlaceOutcome =
  | { kind: 'order'; order: PaymentOrder }
  | { kind: 'error'; code: string; action: PurchaseAction; message: string }

export interface OrderRequest {
  draft: OrderDraft
  /** Set after a checkout preview: the order is created from it. */
  checkoutId: string | null
  checkoutExpiresAt: string | null
  /** The service device id. */
  deviceId: string
}

export interface MachineDeps {
  api: Pick<AccountApi, 'createOrder' | 'orderByAttempt' | 'order'>
  storage: KeyValueStorage
  wallNow(): number
  newKey(): string
  /** The account of the member token now held, or null. */
  accountId(): number | null
  /** The build lock and the payment configuration: false sends nothing. */
  purchaseOpen(): Promise<boolean>
  /** Error codes that move the payment configuration ("PAYMENT_DISABLED", …). */
  onErrorCode(code: string): void
}

export const CREATE_TIMEOUT_MS = 15_000
export const CREATION_WAIT_MS = 45_000
export const RESEND_WINDOW_MS = 30 * 60_000
export const MAX_AUTO_RESENDS = 3

const error = (code: string, action: PurchaseAction = purchaseAction(code)): PlaceOutcome => ({
  kind: 'error',
  code,
  action,
  message: PURCHASE_TEXTS[action],
})

// ---- one creation per account at a time ----

const queues = new Map<number, Promise<void>>()

/** Waits for the account's creation slot up to `waitMs`; returns its release, or null. */
export async function acquireCreation(account: number, waitMs: number): Promise<(() => void) | null> {
  const before = queues.get(account) ?? Promise.resolve()
  let release!: () => void
  let timedOut = false
  const mine = new Promise<void>((r) => (release = r))
  // The next caller waits for this one, whether it runs or gives up.
  const tail = before.then(() => mine)
  queues.set(account, tail)
  const cleanup = () => {
    if (queues.get(account) === tail) queues.delete(account)
  }
  let timer: ReturnType<typeof setTimeout> | undefined
  const gotIt = await Promise.race([
    before.then(() => true),
    new Promise<false>((r) => (timer = setTimeout(() => r(false), waitMs))),
  ])
  clearTimeout(timer)
  if (!gotIt) {
    timedOut = true
    // Give up the place in the queue once the turn comes.
    void before.then(() => {
      release()
      cleanup()
    })
    return null
  }
  return () => {
    if (timedOut) return
    release()
    cleanup()
  }
}

// ---- the machine ----


function requestBody(req: OrderRequest, key: string): CreateOrderRequest {
  if (req.checkoutId) return { checkoutId: req.checkoutId, deviceId: req.deviceId, idempotencyKey: key }
  const d = req.draft
  return {
    productId: d.productId as never,
    planVersion: d.planVersion,
    priceSnapshotId: d.priceSnapshotId,
    paymentMethod: d.paymentMethod as never,
    deviceId: req.deviceId,
    idempotencyKey: key,
    locale: d.locale,
  }
}

const serverNowOf = (o: PaymentOrder): number => Date.parse(o.serverTime) || Date.now()

/** Keeps the order as the account's tracked order and settles the pending record with it. */
export function adoptOrder(deps: MachineDeps, account: number, rec: PendingOrderRecord | null, order: PaymentOrder): void {
  writeTracked(deps.storage, account, { orderId: order.orderId, savedAt: deps.wallNow(), paid: order.paymentStatus === 'PAID' })
  if (!rec) return
  if (orderIsFinal(order, serverNowOf(order))) clearPending(deps.storage, account)
  else writePending(deps.storage, account, { ...rec, orderId: order.orderId, mayHaveLanded: false })
}

export type AttemptResolution = { kind: 'landed'; orderId: string } | { kind: 'not-found' } | { kind: 'unknown'; failure: CallFailure | null }

/** Looks an attempt up by its key; a definite answer ends "may have landed" in the record. */
export async function resolveAttempt(deps: MachineDeps, account: number, rec: PendingOrderRecord): Promise<AttemptResolution> {
  const r = await deps.api.orderByAttempt(rec.idempotencyKey, { beforeSend: accountCheck(account) })
  if (r.ok) {
    const orderId = typeof r.data?.orderId === 'string' && r.data.orderId ? r.data.orderId : null
    if (!orderId) return { kind: 'unknown', failure: null }
    writePending(deps.storage, account, { ...rec, orderId, mayHaveLanded: false })
    return { kind: 'landed', orderId }
  }
  if (r.kind === 'answer' && r.errorCode === 'PAYMENT_ATTEMPT_NOT_FOUND') {
    writePending(deps.storage, account, { ...rec, orderId: null, mayHaveLanded: false })
    return { kind: 'not-found' }
  }
  return { kind: 'unknown', failure: r }
}

/** The open order of an earlier attempt, or null when it is final, gone or unreadable. */
async function openOrder(deps: MachineDeps, account: number, orderId: string): Promise<PaymentOrder | 'final' | null> {
  const r = await deps.api.order(orderId, { beforeSend: accountCheck(account) })
  if (!r.ok) return null
  return orderIsFinal(r.data, serverNowOf(r.data)) ? 'final' : r.data
}

export async function placeOrder(deps: MachineDeps, req: OrderRequest): Promise<PlaceOutcome> {
  const account = deps.accountId()
  if (account === null) return error('NO_ACCOUNT', 'sign-in')
  if (!(await deps.purchaseOpen())) return error('PAYMENT_DISABLED')
  const release = await acquireCreation(account, CREATION_WAIT_MS)
  if (!release) return error('ORDER_CREATION_BUSY', 'busy')
  try {
    if (deps.accountId() !== account) return error('ACCOUNT_CHANGED', 'sign-in')
    return await placeLocked(deps, account, req)
  } finally {
    release()
  }
}

async function placeLocked(deps: MachineDeps, account: number, req: OrderRequest): Promise<PlaceOutcome> {
  let earlier = readPending(deps.storage, account)
  if (earlier?.mayHaveLanded) {
    const r = await resolveAttempt(deps, account, earlier)
    if (r.kind === 'unknown') return error('PENDING_UNCERTAIN')
    earlier = readPending(deps.storage, account) ?? { ...earlier, mayHaveLanded: false, orderId: r.kind === 'landed' ? r.orderId : null }
    if (r.kind === 'landed') writeTracked(deps.storage, account, { orderId: r.orderId, savedAt: deps.wallNow(), paid: false })
  }

  // The same draft again continues the earlier attempt (same key, same order) while it may.
  let reuse: PendingOrderRecord | null = null
  if (earlier && sameDraft(earlier.draft, req.draft) && !earlier.rejectedCode && !earlier.conflict) {
    const fresh = storedAge(earlier.savedAt, deps.wallNow()) < RESEND_WINDOW_MS && earlier.autoResends < MAX_AUTO_RESENDS
    if (earlier.orderId) {
      const o = await openOrder(deps, account, earlier.orderId)
      if (o && o !== 'final') {
        adoptOrder(deps, account, earlier, o)
        return { kind: 'order', order: o }
      }
      // A final order: this tap is a new attempt. An unreadable one: the same key finds it again.
      if (o === null && fresh) reuse = earlier
    } else if (fresh) reuse = earlier
  }

  const key = reuse ? reuse.idempotencyKey : deps.newKey()
  const rec: PendingOrderRecord = {
    idempotencyKey: key,
    draft: req.draft,
    orderId: reuse?.orderId ?? null,
    savedAt: reuse ? reuse.savedAt : deps.wallNow(),
    mayHaveLanded: true,
    checkoutId: req.checkoutId,
    deviceId: req.deviceId,
    rejectedCode: null,
    checkoutExpiresAt: req.checkoutExpiresAt,
    // Sending an attempt again that made no order is a resend.
    autoResends: reuse ? reuse.autoResends + (reuse.orderId ? 0 : 1) : 0,
    conflict: false,
  }
  if (!writePending(deps.storage, account, rec)) {
    // Nothing is sent without the record; an earlier record stays as it was.
    if (earlier) writePending(deps.storage, account, earlier)
    return error('STORAGE_UNAVAILABLE', 'storage')
  }

  const body = requestBody(req, key)
  let uncertain = false
  let queryCode: string | null = null
  for (let attempt = 1; attempt <= 2; attempt++) {
    const r = await deps.api.createOrder(body, { beforeSend: accountCheck(account), timeoutMs: CREATE_TIMEOUT_MS })
    if (r.ok) {
      if (typeof r.data?.orderId === 'string' && r.data.orderId) {
        adoptOrder(deps, account, rec, r.data)
        return { kind: 'order', order: r.data }
      }
      uncertain = true
      break
    }
    if (r.kind === 'no-token' || r.kind === 'account-changed') {
      // Nothing went out on this attempt.
      if (!uncertain) writePending(deps.storage, account, { ...rec, mayHaveLanded: false })
      return error(r.errorCode, 'sign-in')
    }
    if (answerUnknown(r)) {
      uncertain = true
      continue
    }
    if (r.kind === 'transport') {
      uncertain = true
      break
    }
    deps.onErrorCode(r.errorCode)
    if (purchaseAction(r.errorCode) === 'query-order') {
      uncertain = true
      queryCode = r.errorCode
      break
    }
    if (uncertain) break
    // A definite refusal: no order was made, and this key is not used again.
    writePending(deps.storage, account, {
      ...rec,
      mayHaveLanded: false,
      rejectedCode: r.errorCode,
      conflict: r.errorCode === 'IDEMPOTENCY_KEY_REUSED',
    })
    return error(r.errorCode)
  }

  const found = await resolveAttempt(deps, account, rec)
  if (found.kind === 'landed') {
    const o = await deps.api.order(found.orderId, { beforeSend: accountCheck(account) })
    if (o.ok) {
      adoptOrder(deps, account, { ...rec, orderId: found.orderId, mayHaveLanded: false }, o.data)
      return { kind: 'order', order: o.data }
    }
    writeTracked(deps.storage, account, { orderId: found.orderId, savedAt: deps.wallNow(), paid: false })
    return error(queryCode ?? 'ORDER_QUERY_FAILED', 'query-order')
  }
  if (found.kind === 'not-found') return error(queryCode ?? 'ORDER_NOT_CREATED', queryCode ? 'query-order' : 'failed')
  return error('PENDING_UNCERTAIN')
}
