// How products, payment methods and orders read: names, prices, durations and the one order
// status label used by the checkout, the records page and the recovery.
import type { PaymentOrder, Product } from '../api/contract'

const PRODUCT_NAMES: Record<string, string> = {
  MONTHLY: '月付套餐',
  YEARLY: '年付套餐',
  TWO_YEAR: '两年套餐',
  TRAFFIC_RESET: '流量重置包',
}

export function productName(p: { productId?: unknown; displayName?: unknown }): string {
  if (typeof p.displayName === 'string' && p.displayName.trim() !== '') return p.displayName
  const id = typeof p.productId === 'string' ? p.productId : ''
  return PRODUCT_NAMES[id] ?? '会员套餐'
}

const METHOD_NAMES: Record<string, string> = { ALIPAYH5: '支付宝', WECHAT: '微信支付' }
export const paymentMethodName = (m: string): string => METHOD_NAMES[m] ?? m

/** "P1M" → "1个月", "P2Y" → "2年"; "" for anything else. */
export function durationText(d: unknown): string {
  const m = typeof d === 'string' ? /^P([1-9][0-9]{0,2})([MY])$/.exec(d) : null
  if (!m) return ''
  return m[2] === 'M' ? `${m[1]}个月` : `${m[1]}年`
}

export const isForSale = (p: Pick<Product, 'salability' | 'availablePaymentMethods'>): boolean =>
  p.salability === 'AVAILABLE' && Array.isArray(p.availablePaymentMethods) && p.availablePaymentMethods.length > 0

// ---- orders ----

export type OrderTone = 'ok' | 'busy' | 'bad' | 'idle'

export interface OrderLabel {
  text: string
  tone: OrderTone
  /** Payment can continue at the cashier. */
  canContinue: boolean
  hint?: string
}

export interface OrderLabelContext {
  /** The service's clock now (its `serverTime` plus the time since the order was read), ms. */
  serverNow: number
  /** The member's subscription version as last read, for a subscription order that was applied. */
  subscriptionVersion: number | null
}

const TONE_CLASSES: Record<OrderTone, string> = { ok: 'tone-good', busy: 'tone-wait', bad: 'tone-danger', idle: 'tone-idle' }
export const toneClass = (t: OrderTone): string => TONE_CLASSES[t]

const WAITING_HINT = '请尽快完成付款，超时未付款的订单将自动关闭。'

/** An applied subscription order counts only once the member's subscription shows its version. */
export function appliedVersionReached(order: Pick<PaymentOrder, 'appliedSubscriptionVersion'>, subscriptionVersion: number | null): boolean {
  const applied = order.appliedSubscriptionVersion
  return typeof applied === 'number' && subscriptionVersion !== null && subscriptionVersion >= applied
}

export function orderPastExpiry(order: Pick<PaymentOrder, 'expiresAt'>, serverNow: number): boolean {
  const t = Date.parse(order.expiresAt)
  return Number.isFinite(t) && serverNow >= t
}

export function orderLabel(order: PaymentOrder, ctx: OrderLabelContext): OrderLabel {
  const actions = Array.isArray(order.availableActions) ? order.availableActions : null
  const canContinueAction = !!actions?.includes('CONTINUE_PAYMENT')
  const waiting: OrderLabel = { text: '等待付款', tone: 'busy', canContinue: true, hint: WAITING_HINT }
  const verifying: OrderLabel = { text: '付款确认中', tone: 'busy', canContinue: false }
  const reset = order.effectKind === 'PERIOD_QUOTA_RESET'
  switch (order.paymentStatus) {
    case 'OPEN_UNPAID': {
      if (orderPastExpiry(order, ctx.serverNow)) return { text: '已过期', tone: 'idle', canContinue: false }
      if (actions) return canContinueAction ? waiting : verifying
      return order.cashierUrl ? waiting : verifying
    }
    case 'CREATE_UNKNOWN':
      return canContinueAction ? waiting : verifying
    case 'VERIFYING':
      return verifying
    case 'PAID': {
      const e = order.entitlementStatus
      if (reset) {
        if (e === 'APPLIED') return { text: '已重置', tone: 'ok', canContinue: false }
        if (e === 'FAILED') return { text: '已付款／处理异常', tone: 'bad', canContinue: false }
        if (e === 'NOT_APPLIED' && order.nonApplicationReason) {
          return { text: '已付款／未生效', tone: 'bad', canContinue: false, hint: order.nonApplicationReason }
        }
        if (e === 'NOT_APPLIED' || e === 'PENDING') return { text: '已付款／处理中', tone: 'busy', canContinue: false }
        return { text: '待确认', tone: 'idle', canContinue: false }
      }
      if (e === 'NOT_APPLIED' || e === 'PENDING') return { text: '已付款／等待开通', tone: 'busy', canContinue: false }
      if (e === 'FAILED') return { text: '已付款／开通异常', tone: 'bad', canContinue: false }
      if (e === 'APPLIED') {
        if (order.grantStatus === 'REVOKED') return { text: '已撤销', tone: 'idle', canContinue: false }
        return appliedVersionReached(order, ctx.subscriptionVersion)
          ? { text: '已开通', tone: 'ok', canContinue: false }
          : { text: '开通待核对', tone: 'busy', canContinue: false }
      }
      return { text: '待确认', tone: 'idle', canContinue: false }
    }
    case 'PAYMENT_FAILED':
      return { text: '付款失败', tone: 'bad', canContinue: false }
    case 'EXPIRED':
      return { text: '已过期', tone: 'idle', canContinue: false }
    default:
      return { text: '待确认', tone: 'idle', canContinue: false }
  }
}

/** The order is settled one way or the other: nothing further will happen to it. */
export function orderIsFinal(order: PaymentOrder, serverNow: number): boolean {
  if (order.paymentStatus === 'PAYMENT_FAILED' || order.paymentStatus === 'EXPIRED') return true
  if (order.paymentStatus === 'OPEN_UNPAID') return orderPastExpiry(order, serverNow)
  if (order.paymentStatus !== 'PAID') return false
  return order.entitlementStatus === 'APPLIED' || order.entitlementStatus === 'FAILED' || order.grantStatus === 'REVOKED'
}

/** A paid order whose effect is in place: for a subscription order, seen in the member's subscription. */
export function orderSucceeded(order: PaymentOrder, subscriptionVersion: number | null): boolean {
  if (order.paymentStatus !== 'PAID' || order.entitlementStatus !== 'APPLIED' || order.grantStatus === 'REVOKED') return false
  if (order.effectKind === 'PERIOD_QUOTA_RESET') return true
  return appliedVersionReached(order, subscriptionVersion)
}

/** The success toast. */
export function purchaseSuccessText(order: PaymentOrder, product: { productId?: unknown; displayName?: unknown } | null): string {
  if (order.effectKind === 'PERIOD_QUOTA_RESET') return '购买成功，本期流量已重置'
  return `购买成功，${productName(product ?? { productId: order.productId })}已开通`
}
