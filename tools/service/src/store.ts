// The store: products, payment configuration, checkout previews and payment orders. Orders move
// from "OPEN_UNPAID" to paid (and applied), failed or expired as time passes, when a call reads
// them (`settleOrders`), or at once through the control interface.
import type {
  CheckoutOrderRequest,
  OrderByAttemptData,
  OrdersPage,
  PaymentConfigData,
  PaymentOrder,
  PreviewData,
  PreviewRequest,
  Product,
  ProductId,
  ProductOrderRequest,
  ProductsData,
} from '../../../frontend/src/api/contract.ts'
import { randomId } from './crypto.ts'
import { ApiError, iso, okReply, requireFields, type Reply } from './http.ts'
import { page, subscriptionView, usageView } from './member.ts'
import { apiRoute, type Ctx, type Route } from './route.ts'
import { quotaExhausted, refreshSubscription, type Member, type Order, type State } from './state.ts'

const MONTH_MS = 30 * 86_400_000

interface Catalogue extends Omit<Product, 'priceSnapshotId'> {
  months: number
}

const CATALOGUE: Catalogue[] = [
  { productId: 'MONTHLY', planVersion: 4, displayName: '月付套餐', benefitHighlights: ['每期 150GB 流量', '全部节点'], badge: null, sortOrder: 10, duration: 'P1M', displayPrice: '32.00', paymentAmount: '32.00', currency: 'CNY', benefitProfileVersion: 2, availablePaymentMethods: ['ALIPAYH5', 'WECHAT'], salability: 'AVAILABLE', effectKind: 'SUBSCRIPTION_EXTENSION', requiresCheckoutPreview: false, benefits: { usagePolicy: 'ACCOUNT_PERIOD_150GB_V1', periodQuotaBytes: '150000000000' }, months: 1 },
  { productId: 'YEARLY', planVersion: 4, displayName: '年付套餐', benefitHighlights: ['每期 150GB 流量', '全部节点', '优先客服'], badge: '推荐', sortOrder: 20, duration: 'P1Y', displayPrice: '298.00', paymentAmount: '298.00', currency: 'CNY', benefitProfileVersion: 2, availablePaymentMethods: ['ALIPAYH5', 'WECHAT'], salability: 'AVAILABLE', effectKind: 'SUBSCRIPTION_EXTENSION', requiresCheckoutPreview: false, benefits: { usagePolicy: 'ACCOUNT_PERIOD_150GB_V1', periodQuotaBytes: '150000000000' }, months: 12 },
  { productId: 'TWO_YEAR', planVersion: 4, displayName: '两年套餐', benefitHighlights: ['每期 150GB 流量', '全部节点', '优先客服'], badge: null, sortOrder: 30, duration: 'P2Y', displayPrice: '498.00', paymentAmount: '498.00', currency: 'CNY', benefitProfileVersion: 2, availablePaymentMethods: ['ALIPAYH5'], salability: 'AVAILABLE', effectKind: 'SUBSCRIPTION_EXTENSION', requiresCheckoutPreview: false, benefits: { usagePolicy: 'ACCOUNT_PERIOD_150GB_V1', periodQuotaBytes: '150000000000' }, months: 24 },
  { productId: 'TRAFFIC_RESET', planVersion: 2, displayName: '流量重置包', benefitHighlights: ['立即恢复本期 150GB 流量'], badge: null, sortOrder: 40, duration: '', displayPrice: '15.00', paymentAmount: '15.00', currency: 'CNY', benefitProfileVersion: 2, availablePaymentMethods: ['ALIPAYH5', 'WECHAT'], salability: 'AVAILABLE', effectKind: 'PERIOD_QUOTA_RESET', requiresCheckoutPreview: true, benefits: { usagePolicy: 'ACCOUNT_PERIOD_150GB_V1', periodQuotaBytes: '150000000000' }, months: 0 },
]

function snapshotId(p: Catalogue): string {
  return `ps_${p.productId.toLowerCase()}_${p.planVersion}`
}

function productView(st: State, p: Catalogue): Product {
  const { months: _months, ...rest } = p
  return { ...rest, priceSnapshotId: snapshotId(p), salability: forSale(st, p) ? 'AVAILABLE' : 'UNAVAILABLE' }
}

const forSale = (st: State, p: Catalogue): boolean => p.salability === 'AVAILABLE' && !st.settings.unsalableProducts.includes(p.productId)

function requirePurchase(ctx: Ctx): void {
  if (!ctx.st.settings.purchaseEnabled) throw new ApiError(403, 'PAYMENT_DISABLED', '购买暂不开放')
}

function products(ctx: Ctx): Reply {
  const data: ProductsData = { items: CATALOGUE.map((p) => productView(ctx.st, p)) }
  return okReply(data)
}

function paymentConfig(ctx: Ctx): Reply {
  const data: PaymentConfigData = { purchaseEnabled: ctx.st.settings.purchaseEnabled }
  return okReply(data)
}

/** The product of a draft, checked against the catalogue and the member's state. */
function checkDraft(ctx: Ctx, d: Pick<PreviewRequest, 'productId' | 'planVersion' | 'priceSnapshotId' | 'paymentMethod'> & { resetContractVersion?: number }): Catalogue {
  const p = CATALOGUE.find((c) => c.productId === d.productId)
  if (!p) throw new ApiError(404, 'PRODUCT_NOT_FOUND', 'product not found')
  if (!forSale(ctx.st, p)) throw new ApiError(409, 'PRODUCT_NOT_SALABLE', 'product not for sale')
  if (d.planVersion !== p.planVersion) throw new ApiError(409, 'POLICY_CHANGED', 'plan version changed')
  if (d.priceSnapshotId !== snapshotId(p)) throw new ApiError(409, 'CHECKOUT_STALE', 'price changed')
  if (!(p.availablePaymentMethods as string[]).includes(d.paymentMethod)) {
    throw new ApiError(422, 'PAYMENT_METHOD_UNAVAILABLE', 'payment method not available', { reason: 'paymentMethod' })
  }
  if (p.effectKind === 'PERIOD_QUOTA_RESET') {
    const m = ctx.member
    refreshSubscription(m, ctx.now)
    if (d.resetContractVersion !== 3) throw new ApiError(409, 'RESET_CONTRACT_UPGRADE_REQUIRED', 'reset contract version 3 required')
    if (m.usage.policy === null) throw new ApiError(409, 'QUOTA_POLICY_UNAVAILABLE', 'no quota policy')
    if (m.subscription.status !== 'ACTIVE') throw new ApiError(409, 'SUBSCRIPTION_EXPIRED', 'subscription not active')
    if (!quotaExhausted(m)) throw new ApiError(409, 'QUOTA_NOT_EXHAUSTED', 'quota not used up')
  }
  return p
}

function preview(ctx: Ctx): Reply {
  requirePurchase(ctx)
  const body = requireFields<PreviewRequest>(ctx.body, {
    productId: 'nonempty',
    planVersion: 'posint',
    priceSnapshotId: 'nonempty',
    paymentMethod: 'nonempty',
    deviceId: 'nonempty',
    locale: 'nonempty',
    resetContractVersion: 'int?',
  })
  settleOrders(ctx.st, ctx.member, ctx.now)
  const p = checkDraft(ctx, body)
  const m = ctx.member
  const sub = subscriptionView(m, ctx.now)
  const usage = usageView(m, ctx.now)
  const reset = p.effectKind === 'PERIOD_QUOTA_RESET'
  const expiresAtMs = ctx.now + 10 * 60_000
  const from = Math.max(ctx.now, m.subscription.validUntilMs ?? 0)
  const quota = { periodQuotaBytes: p.benefits.periodQuotaBytes }
  const data: PreviewData = {
    checkoutId: randomId('co_', 18),
    expiresAt: iso(expiresAtMs),
    serverTime: iso(ctx.now),
    amount: p.paymentAmount,
    effectKind: p.effectKind,
    usagePolicy: p.benefits.usagePolicy,
    benefitProfileVersion: p.benefitProfileVersion,
    subscriptionVersion: sub.subscriptionVersion,
    subscriptionValidUntil: sub.validUntil,
    estimatedSubscriptionValidUntil: reset ? sub.validUntil : iso(from + p.months * MONTH_MS),
    periodId: usage.resetEligibility.periodId,
    generationId: usage.resetEligibility.generationId,
    quotaValidUntil: usage.quotaValidUntil,
    quotaSnapshot: reset ? { version: 3, targetPeriodPolicy: quota, newRunPolicy: quota, resetPolicy: quota } : null,
  }
  ctx.st.checkouts.set(data.checkoutId, {
    ...data,
    memberId: m.id,
    productId: p.productId,
    paymentMethod: body.paymentMethod,
    expiresAtMs,
    submittedKey: null,
  })
  return okReply(data)
}

function orderView(o: Order, now: number): PaymentOrder {
  const { memberId: _m, idempotencyKey: _k, createdAtMs: _c, expiresAtMs: _e, ...rest } = o
  return { ...rest, serverTime: iso(now) }
}

function createOrder(ctx: Ctx): Reply {
  requirePurchase(ctx)
  const { st, now } = ctx
  const m = ctx.member
  settleOrders(st, m, now)
  const viaCheckout = typeof ctx.body === 'object' && ctx.body !== null && 'checkoutId' in ctx.body
  const body = viaCheckout
    ? requireFields<CheckoutOrderRequest>(ctx.body, { checkoutId: 'nonempty', deviceId: 'nonempty', idempotencyKey: 'nonempty' })
    : requireFields<ProductOrderRequest>(ctx.body, {
        productId: 'nonempty',
        planVersion: 'posint',
        priceSnapshotId: 'nonempty',
        paymentMethod: 'nonempty',
        deviceId: 'nonempty',
        idempotencyKey: 'nonempty',
        locale: 'nonempty',
      })
  if (body.idempotencyKey.length > 200) throw new ApiError(422, 'INVALID_REQUEST', 'invalid field: idempotencyKey', { reason: 'idempotencyKey' })
  const earlier = [...st.orders.values()].find((o) => o.memberId === m.id && o.idempotencyKey === body.idempotencyKey)
  if (earlier) return okReply(orderView(earlier, now))

  let product: Catalogue
  let paymentMethod: string
  if ('checkoutId' in body) {
    const co = st.checkouts.get(body.checkoutId)
    if (!co || co.memberId !== m.id || now >= co.expiresAtMs) throw new ApiError(409, 'CHECKOUT_STALE', 'checkout expired or unknown')
    if (co.submittedKey !== null) throw new ApiError(409, 'CHECKOUT_ALREADY_SUBMITTED', 'checkout already submitted')
    product = CATALOGUE.find((c) => c.productId === co.productId)!
    if (product.effectKind === 'PERIOD_QUOTA_RESET' && co.generationId !== usageView(m, now).resetEligibility.generationId) {
      throw new ApiError(409, 'QUOTA_GENERATION_CHANGED', 'quota period changed')
    }
    paymentMethod = co.paymentMethod
    co.submittedKey = body.idempotencyKey
  } else {
    if (CATALOGUE.find((c) => c.productId === body.productId)?.requiresCheckoutPreview) {
      throw new ApiError(409, 'CHECKOUT_REQUIRED', 'a checkout preview is required')
    }
    product = checkDraft(ctx, body)
    paymentMethod = body.paymentMethod
  }
  const open = [...st.orders.values()].filter((o) => o.memberId === m.id && o.paymentStatus === 'OPEN_UNPAID')
  if (product.effectKind === 'PERIOD_QUOTA_RESET' && open.some((o) => o.effectKind === 'PERIOD_QUOTA_RESET')) {
    throw new ApiError(409, 'QUOTA_RESET_PAYMENT_PENDING', 'a reset order is waiting for payment')
  }
  if (open.length >= 3) throw new ApiError(409, 'OPEN_ORDER_LIMIT_REACHED', 'too many unpaid orders', { action: 'retry_later' })

  const orderId = `ord_${String(st.nextIds.order++).padStart(6, '0')}_${randomId('', 6)}`
  const expiresAtMs = now + st.settings.orderTtlSeconds * 1000
  const order: Order = {
    orderId,
    productId: product.productId as ProductId,
    planVersion: product.planVersion,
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
    effectKind: product.effectKind,
    nonApplicationReason: null,
    expiresAt: iso(expiresAtMs),
    availableActions: ['CONTINUE_PAYMENT'],
    cashierUrl: `https://pay.qiramorvik.example/cashier/${orderId}`,
    amount: product.paymentAmount,
    currency: product.currency,
    paymentMethod: paymentMethod as PaymentOrder['paymentMethod'],
    createdAt: iso(now),
    memberId: m.id,
    idempotencyKey: body.idempotencyKey,
    createdAtMs: now,
    expiresAtMs,
  }
  st.orders.set(orderId, order)
  return okReply(orderView(order, now))
}

function memberOrder(ctx: Ctx, orderId: string): Order {
  settleOrders(ctx.st, ctx.member, ctx.now)
  const o = ctx.st.orders.get(orderId)
  if (!o || o.memberId !== ctx.member.id) throw new ApiError(404, 'ORDER_NOT_FOUND', 'order not found')
  return o
}

function getOrder(ctx: Ctx): Reply {
  return okReply(orderView(memberOrder(ctx, ctx.params.orderId ?? ''), ctx.now))
}

function orderByAttempt(ctx: Ctx): Reply {
  const key = ctx.params.idempotencyKey ?? ''
  const o = [...ctx.st.orders.values()].find((x) => x.memberId === ctx.member.id && x.idempotencyKey === key)
  if (!o) throw new ApiError(404, 'PAYMENT_ATTEMPT_NOT_FOUND', 'no order for this attempt')
  const data: OrderByAttemptData = { orderId: o.orderId }
  return okReply(data)
}

function listOrders(ctx: Ctx): Reply {
  settleOrders(ctx.st, ctx.member, ctx.now)
  const mine = [...ctx.st.orders.values()].filter((o) => o.memberId === ctx.member.id).reverse()
  const p = page(ctx, mine)
  const data: OrdersPage = { items: p.items.map((o) => orderView(o, ctx.now)), nextCursor: p.nextCursor }
  return okReply(data)
}

export type Settlement = 'paid' | 'failed' | 'expired'

/** Ends an unpaid order; a paid one applies its effect to the member. */
export function settleOrder(st: State, o: Order, outcome: Settlement, now: number): void {
  if (o.paymentStatus !== 'OPEN_UNPAID') return
  o.availableActions = []
  if (outcome === 'expired') {
    o.paymentStatus = 'EXPIRED'
    return
  }
  if (outcome === 'failed') {
    o.paymentStatus = 'PAYMENT_FAILED'
    return
  }
  const m = st.members.get(o.memberId)!
  const product = CATALOGUE.find((c) => c.productId === o.productId)!
  o.paymentStatus = 'PAID'
  o.providerConfirmedAt = iso(now)
  o.entitlementStatus = 'APPLIED'
  o.appliedAt = iso(now)
  o.grantStatus = 'APPLIED'
  o.grantId = `g_${st.nextIds.grant++}`
  if (product.effectKind === 'PERIOD_QUOTA_RESET') {
    m.usage.usedBytes = 0n
    m.usage.resetCount++
    m.usage.generation++
    o.quotaResetGenerationId = `gen_${m.usage.generation}`
    o.quotaAppliedAt = iso(now)
    return
  }
  refreshSubscription(m, now)
  const from = m.subscription.status === 'ACTIVE' ? Math.max(now, m.subscription.validUntilMs ?? now) : now
  m.subscription.status = 'ACTIVE'
  m.subscription.validUntilMs = from + product.months * MONTH_MS
  m.subscription.version++
  m.subscription.productId = product.productId
  if (m.usage.policy === null) m.usage.policy = product.benefits.usagePolicy
  m.tierName = '高级会员'
  m.downloadLimitMbps = null
  o.appliedSubscriptionVersion = m.subscription.version
  m.history.push({
    grantId: o.grantId,
    sourceType: 'PURCHASE',
    productId: product.productId,
    duration: { unit: product.months % 12 === 0 ? 'YEAR' : 'MONTH', count: product.months % 12 === 0 ? product.months / 12 : product.months },
    grantedAt: iso(now),
    validUntilAfterGrant: iso(m.subscription.validUntilMs),
    status: 'APPLIED',
    payment: { amount: o.amount, currencyCode: o.currency, paymentMethod: o.paymentMethod, paidAt: iso(now) },
  })
}

/** Moves the member's unpaid orders on as time has passed. */
export function settleOrders(st: State, m: Member, now: number): void {
  const { orderOutcome, orderSettleSeconds } = st.settings
  for (const o of st.orders.values()) {
    if (o.memberId !== m.id || o.paymentStatus !== 'OPEN_UNPAID') continue
    if (orderOutcome !== 'none' && now >= o.createdAtMs + orderSettleSeconds * 1000) settleOrder(st, o, orderOutcome, now)
    else if (now >= o.expiresAtMs) settleOrder(st, o, 'expired', now)
  }
}

const member = { auth: true, clientHeaders: true }

export const storeRoutes: Route[] = [
  apiRoute('GET /api/v1/subscription/products', { ...member, handler: products }),
  apiRoute('GET /api/v1/member/payment-config', { ...member, handler: paymentConfig }),
  apiRoute('POST /api/v1/payment-orders/preview', { ...member, handler: preview }),
  apiRoute('POST /api/v1/payment-orders', { ...member, handler: createOrder }),
  apiRoute('GET /api/v1/payment-orders', { ...member, handler: listOrders }),
  apiRoute('GET /api/v1/payment-orders/by-attempt/:idempotencyKey', { ...member, handler: orderByAttempt }),
  apiRoute('GET /api/v1/payment-orders/:orderId', { ...member, handler: getOrder }),
]
