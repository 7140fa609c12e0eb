import { describe, expect, it } from 'vitest'
import type { PaymentOrder } from '../api/contract'
import { durationText, isForSale, orderIsFinal, orderLabel, orderSucceeded, productName, purchaseSuccessText } from './catalogue'

const NOW = Date.parse('2026-06-01T10:00:00Z')
const order = (over: Partial<PaymentOrder> = {}): PaymentOrder => ({
  orderId: 'ord_1',
  productId: 'YEARLY',
  planVersion: 4,
  paymentStatus: 'OPEN_UNPAID',
  entitlementStatus: 'NOT_APPLIED',
  dataStatus: 'OK',
  grantStatus: null,
  grantId: null,
  appliedSubscriptionVersion: null,
  appliedAt: null,
  providerConfirmedAt: null,
  quotaResetGenerationId: null,
  quotaAppliedAt: null,
  effectKind: 'SUBSCRIPTION_EXTENSION',
  nonApplicationReason: null,
  expiresAt: '2026-06-01T10:15:00Z',
  serverTime: '2026-06-01T10:00:00Z',
  availableActions: ['CONTINUE_PAYMENT'],
  cashierUrl: 'https://pay.example/c/1',
  amount: '298.00',
  currency: 'CNY',
  paymentMethod: 'ALIPAYH5',
  createdAt: '2026-06-01T10:00:00Z',
  ...over,
})
const RESET = { effectKind: 'PERIOD_QUOTA_RESET' as const, productId: 'TRAFFIC_RESET' as const }

describe('order status labels', () => {
  it.each([
    ['open, may continue', {}, NOW, 4, '等待付款', true],
    ['open past its expiry on the service clock', {}, Date.parse('2026-06-01T10:15:00Z'), 4, '已过期', false],
    ['open, the service offers nothing', { availableActions: [] }, NOW, 4, '付款确认中', false],
    ['open without an action list but with a cashier', { availableActions: undefined }, NOW, 4, '等待付款', true],
    ['open without an action list or cashier', { availableActions: undefined, cashierUrl: null }, NOW, 4, '付款确认中', false],
    ['create unknown with the action', { paymentStatus: 'CREATE_UNKNOWN' }, NOW, 4, '等待付款', true],
    ['create unknown', { paymentStatus: 'CREATE_UNKNOWN', availableActions: [] }, NOW, 4, '付款确认中', false],
    ['verifying', { paymentStatus: 'VERIFYING' }, NOW, 4, '付款确认中', false],
    ['paid, not applied', { paymentStatus: 'PAID', entitlementStatus: 'NOT_APPLIED' }, NOW, 4, '已付款／等待开通', false],
    ['paid, pending', { paymentStatus: 'PAID', entitlementStatus: 'PENDING' }, NOW, 4, '已付款／等待开通', false],
    ['paid, failed', { paymentStatus: 'PAID', entitlementStatus: 'FAILED' }, NOW, 4, '已付款／开通异常', false],
    ['paid, applied, seen in the subscription', { paymentStatus: 'PAID', entitlementStatus: 'APPLIED', appliedSubscriptionVersion: 4 }, NOW, 4, '已开通', false],
    ['paid, applied, subscription behind', { paymentStatus: 'PAID', entitlementStatus: 'APPLIED', appliedSubscriptionVersion: 5 }, NOW, 4, '开通待核对', false],
    ['paid, applied, subscription unknown', { paymentStatus: 'PAID', entitlementStatus: 'APPLIED', appliedSubscriptionVersion: 5 }, NOW, null, '开通待核对', false],
    ['paid, applied, revoked', { paymentStatus: 'PAID', entitlementStatus: 'APPLIED', grantStatus: 'REVOKED', appliedSubscriptionVersion: 4 }, NOW, 4, '已撤销', false],
    ['paid, entitlement unknown', { paymentStatus: 'PAID', entitlementStatus: 'WHAT' }, NOW, 4, '待确认', false],
    ['reset applied', { ...RESET, paymentStatus: 'PAID', entitlementStatus: 'APPLIED' }, NOW, null, '已重置', false],
    ['reset not applied with a reason', { ...RESET, paymentStatus: 'PAID', entitlementStatus: 'NOT_APPLIED', nonApplicationReason: '本期额度已恢复' }, NOW, null, '已付款／未生效', false],
    ['reset failed', { ...RESET, paymentStatus: 'PAID', entitlementStatus: 'FAILED' }, NOW, null, '已付款／处理异常', false],
    ['reset pending', { ...RESET, paymentStatus: 'PAID', entitlementStatus: 'PENDING' }, NOW, null, '已付款／处理中', false],
    ['payment failed', { paymentStatus: 'PAYMENT_FAILED', availableActions: [] }, NOW, 4, '付款失败', false],
    ['expired', { paymentStatus: 'EXPIRED', availableActions: [] }, NOW, 4, '已过期', false],
    ['something new', { paymentStatus: 'REFUNDED' }, NOW, 4, '待确认', false],
  ])('%s → %s', (_name, over, serverNow, version, text, canContinue) => {
    const l = orderLabel(order(over as Partial<PaymentOrder>), { serverNow, subscriptionVersion: version })
    expect([l.text, l.canContinue]).toEqual([text, canContinue])
  })

  it('the waiting and not-applied labels carry their hints', () => {
    expect(orderLabel(order(), { serverNow: NOW, subscriptionVersion: null }).hint).toBe('请尽快完成付款，超时未付款的订单将自动关闭。')
    const r = order({ ...RESET, paymentStatus: 'PAID', entitlementStatus: 'NOT_APPLIED', nonApplicationReason: '<b>x</b>' })
    expect(orderLabel(r, { serverNow: NOW, subscriptionVersion: null }).hint).toBe('<b>x</b>')
  })

  it('success needs payment, application and — for a subscription — the member\'s version', () => {
    const paid = order({ paymentStatus: 'PAID', entitlementStatus: 'APPLIED', appliedSubscriptionVersion: 5 })
    expect(orderSucceeded(paid, 4)).toBe(false)
    expect(orderSucceeded(paid, 5)).toBe(true)
    expect(orderSucceeded({ ...paid, grantStatus: 'REVOKED' }, 5)).toBe(false)
    expect(orderSucceeded(order({ ...RESET, paymentStatus: 'PAID', entitlementStatus: 'APPLIED' }), null)).toBe(true)
    expect(orderSucceeded(order(), 99)).toBe(false)
    expect(orderIsFinal(order(), NOW)).toBe(false)
    expect(orderIsFinal(order(), Date.parse('2026-06-01T10:15:00Z'))).toBe(true)
    expect(purchaseSuccessText(paid, { productId: 'YEARLY', displayName: '' })).toBe('购买成功，年付套餐已开通')
  })
})

describe('products', () => {
  it('names fall back by product id, durations read as months or years, sale needs a method', () => {
    expect([productName({ productId: 'MONTHLY', displayName: '' }), productName({ productId: 'TWO_YEAR' }), productName({ productId: 'X' }), productName({ productId: 'YEARLY', displayName: '年度会员' })])
      .toEqual(['月付套餐', '两年套餐', '会员套餐', '年度会员'])
    expect([durationText('P1M'), durationText('P2Y'), durationText(''), durationText('P0M'), durationText('1M')]).toEqual(['1个月', '2年', '', '', ''])
    expect(isForSale({ salability: 'AVAILABLE', availablePaymentMethods: ['WECHAT'] })).toBe(true)
    expect(isForSale({ salability: 'AVAILABLE', availablePaymentMethods: [] })).toBe(false)
    expect(isForSale({ salability: 'UNAVAILABLE', availablePaymentMethods: ['WECHAT'] })).toBe(false)
  })
})
