import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { PaymentOrder } from '../api/contract'
import { resetIdentityCache } from '../api/identity'
import { installEntitlementHooks } from '../account/entitlementHooks'
import { paymentEnvSource, resetPaymentBuildLock } from '../account/paymentLock'
import { readTracked, writeTracked } from '../account/purchaseRecords'
import { installNative } from '../test/native'
import { failure, fakeService, ok, signInAs } from '../test/service'
import { useAppLogStore } from './appLog'
import { cashierAddress, PAYCFG_MAX_AGE_MS, purchaseDeps, usePurchaseStore } from './purchase'
import { useToastStore } from './toast'

const SUB = 'GET /api/v1/me/subscription'
const ORDER = 'GET /api/v1/payment-orders/ord_1'
const CREATE = 'POST /api/v1/payment-orders'
const PREVIEW = 'POST /api/v1/payment-orders/preview'
const PRODUCTS = 'GET /api/v1/subscription/products'
const CONFIG = 'GET /api/v1/member/payment-config'

let mono = 0
const opened: string[] = []
const hooks: string[] = []

const product = (over: Record<string, unknown> = {}) => ({
  productId: 'YEARLY',
  planVersion: 4,
  displayName: '',
  benefitHighlights: [],
  badge: null,
  sortOrder: 20,
  duration: 'P1Y',
  displayPrice: '298.00',
  paymentAmount: '298.00',
  currency: 'CNY',
  priceSnapshotId: 'ps_yearly_4',
  benefitProfileVersion: 2,
  availablePaymentMethods: ['ALIPAYH5', 'WECHAT'],
  salability: 'AVAILABLE',
  effectKind: 'SUBSCRIPTION_EXTENSION',
  requiresCheckoutPreview: false,
  benefits: { usagePolicy: 'ACCOUNT_PERIOD_150GB_V1', periodQuotaBytes: '150000000000' },
  ...over,
})
const order = (over: Partial<PaymentOrder> = {}) =>
  ({
    orderId: 'ord_1',
    productId: 'YEARLY',
    paymentStatus: 'OPEN_UNPAID',
    entitlementStatus: 'NOT_APPLIED',
    grantStatus: null,
    appliedSubscriptionVersion: null,
    effectKind: 'SUBSCRIPTION_EXTENSION',
    expiresAt: '2099-01-01T00:00:00Z',
    serverTime: '2026-01-01T00:00:00Z',
    availableActions: ['CONTINUE_PAYMENT'],
    cashierUrl: 'https://pay.qiramorvik.example/cashier/ord_1',
    ...over,
  }) as PaymentOrder
const subscription = (version: number) => ok({ status: 'ACTIVE', paidVpnAccessEnabled: true, subscriptionVersion: version, validUntil: '2027-01-01T00:00:00Z' })
const logs = () => useAppLogStore().lines.map((l) => l.slice(l.indexOf(' ') + 1))

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative({ App: { GetClientInfo: () => ({ deviceId: 'abcdef0123456789', version: '2.0.153', platform: 'linux' }) } })
  window.runtime = { BrowserOpenURL: (u: string) => void opened.push(u) } as never
  opened.length = 0
  hooks.length = 0
  installEntitlementHooks({
    reticketOnEntitlementChange: (r) => void hooks.push(`reticket:${r}`),
    refreshServersAfterEntitlementChange: (r) => void hooks.push(`servers:${r}`),
  })
  mono = 1000
  purchaseDeps.mono = () => mono
  paymentEnvSource.resolve = async () => 'uat'
  resetPaymentBuildLock()
  useToastStore().clear()
})
afterEach(() => {
  vi.unstubAllGlobals()
  delete (window as { runtime?: unknown }).runtime
  purchaseDeps.mono = () => performance.now()
  installEntitlementHooks({ reticketOnEntitlementChange: () => {}, refreshServersAfterEntitlementChange: () => {} })
})

describe('purchase store', () => {
  it('a paid order counts only once the subscription shows its version; the toast and hooks run once', async () => {
    let version = 4
    fakeService({
      [ORDER]: () => ok(order({ paymentStatus: 'PAID', entitlementStatus: 'APPLIED', grantStatus: 'APPLIED', appliedSubscriptionVersion: 5, availableActions: [] })),
      [SUB]: () => subscription(version),
    })
    signInAs(7)
    writeTracked(localStorage, 7, { orderId: 'ord_1', savedAt: Date.now(), paid: false })
    const purchase = usePurchaseStore()
    await purchase.recover('cold-start')
    expect(useToastStore().current).toBeNull()
    expect(hooks).toEqual([])
    expect(readTracked(localStorage, 7)).toMatchObject({ orderId: 'ord_1', paid: true })

    version = 5
    await purchase.recover('resume')
    expect(useToastStore().current?.text).toBe('购买成功，年付套餐已开通')
    expect(hooks).toEqual(['servers:purchase', 'reticket:purchase'])
    expect(readTracked(localStorage, 7)).toBeNull()
    useToastStore().clear()
    await purchase.recover('resume')
    expect(useToastStore().current).toBeNull()
  })

  it('cold-start recovery runs once per account; an order that failed is forgotten without a toast', async () => {
    const svc = fakeService({ [ORDER]: () => ok(order({ paymentStatus: 'PAYMENT_FAILED', availableActions: [] })) })
    signInAs(7)
    writeTracked(localStorage, 7, { orderId: 'ord_1', savedAt: Date.now(), paid: false })
    const purchase = usePurchaseStore()
    await purchase.recover('cold-start')
    await purchase.recover('cold-start')
    expect(svc.count(ORDER)).toBe(1)
    expect(readTracked(localStorage, 7)).toBeNull()
    expect(useToastStore().current).toBeNull()
  })

  it.each([
    ['https://pay.qiramorvik.example/cashier/ord_1', true],
    ['http://pay.qiramorvik.example/cashier/ord_1', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['//pay.example/x', false],
    [null, false],
  ])('the cashier %s opens in the browser: %s', async (url, opens) => {
    fakeService({ [PRODUCTS]: () => ok({ items: [product()] }), [CREATE]: () => ok(order({ cashierUrl: url })), [SUB]: () => subscription(4) })
    signInAs(7)
    const purchase = usePurchaseStore()
    await purchase.loadStore()
    purchase.startCheckout('YEARLY')
    expect(await purchase.confirm()).toBe(true)
    expect(opened).toEqual(opens ? [url] : [])
    expect(purchase.notice).toBe(opens ? '付款页面将在浏览器中打开' : '付款页面地址无效，请到「购买记录」查看订单')
    if (!opens) expect(logs()).toContain('[qira-pay] cashier refused order=ord_1 reason=not-https')
    expect(cashierAddress(url)).toBe(opens ? url : null)
  })

  it('outside "uat" the store is closed and no purchase call is made', async () => {
    paymentEnvSource.resolve = async () => 'prod'
    const svc = fakeService({})
    signInAs(7)
    const purchase = usePurchaseStore()
    await purchase.loadStore()
    expect(purchase.productsState).toBe('locked')
    purchase.products = [product()] as never
    purchase.startCheckout('YEARLY')
    expect(await purchase.confirm()).toBe(false)
    expect(purchase.checkoutError).toBe('购买暂不开放')
    await purchase.readPaymentConfig(true)
    await purchase.recover('cold-start')
    const purchaseCalls = svc.calls.filter((c) => /payment|subscription\/products/.test(c.path))
    expect(purchaseCalls).toEqual([])
  })

  it('the payment configuration: read at most every 30 minutes, stored, and moved by error codes', async () => {
    let enabled = true
    const svc = fakeService({
      [CONFIG]: () => ok({ purchaseEnabled: enabled }),
      [PRODUCTS]: () => ok({ items: [product({ productId: 'TRAFFIC_RESET', requiresCheckoutPreview: true })] }),
      [PREVIEW]: () => failure(403, 'PAYMENT_DISABLED'),
      [SUB]: () => subscription(4),
    })
    signInAs(7)
    const purchase = usePurchaseStore()
    expect(await purchase.readPaymentConfig()).toBe('on')
    enabled = false
    mono += PAYCFG_MAX_AGE_MS - 1
    expect(await purchase.readPaymentConfig()).toBe('on')
    expect(svc.count(CONFIG)).toBe(1)
    mono += 1
    expect(await purchase.readPaymentConfig()).toBe('off')
    expect(JSON.parse(localStorage.getItem('vpn104.paycfg')!)).toMatchObject({ state: 'off' })
    // A product list that loads sets "on"; a purchase call answering PAYMENT_DISABLED sets "off".
    await purchase.loadStore()
    expect(purchase.payConfig).toBe('on')
    purchase.startCheckout('TRAFFIC_RESET')
    await purchase.requestPreview()
    expect(purchase.payConfig).toBe('off')
  })

  it('a stored configuration from the future is old; a fresh one is used at start', () => {
    localStorage.setItem('vpn104.paycfg', JSON.stringify({ state: 'off', at: Date.now() + 60_000 }))
    expect(usePurchaseStore().payConfig).toBeNull()
    setActivePinia(createPinia())
    localStorage.setItem('vpn104.paycfg', JSON.stringify({ state: 'off', at: Date.now() - 60_000 }))
    expect(usePurchaseStore().payConfig).toBe('off')
  })

  it('a quote runs out after expiresAt − serverTime on the in-run clock; confirming then asks for a new one', async () => {
    const svc = fakeService({
      [PRODUCTS]: () => ok({ items: [product({ productId: 'TRAFFIC_RESET', requiresCheckoutPreview: true, duration: '' })] }),
      [PREVIEW]: (req) => {
        expect(req.body).toMatchObject({ productId: 'TRAFFIC_RESET', resetContractVersion: 3, locale: 'zh-CN', deviceId: expect.stringMatching(/^ha:[0-9a-f]{40}$/) })
        // The service's clock is far from ours: only the difference counts.
        return ok({ checkoutId: `co_${svc.count(PREVIEW)}`, expiresAt: '2020-01-01T00:10:00Z', serverTime: '2020-01-01T00:00:00Z', amount: '15.00' })
      },
      [CREATE]: (req) => ok(order({ orderId: 'ord_1', effectKind: 'PERIOD_QUOTA_RESET', productId: 'TRAFFIC_RESET', ...(req.body.checkoutId ? {} : { orderId: 'wrong' }) })),
      [SUB]: () => subscription(4),
    })
    signInAs(7)
    const purchase = usePurchaseStore()
    await purchase.loadStore()
    purchase.startCheckout('TRAFFIC_RESET')
    expect(await purchase.requestPreview()).toBe(true)
    mono += 600_000
    expect(purchase.quoteValid()).toBe(false)
    expect(await purchase.confirm()).toBe(false)
    expect(svc.count(CREATE)).toBe(0)
    expect(svc.count(PREVIEW)).toBe(2)
    expect(await purchase.confirm()).toBe(true)
    expect(svc.of(CREATE)[0]!.body).toEqual({ checkoutId: 'co_2', deviceId: expect.stringMatching(/^ha:/), idempotencyKey: expect.any(String) })
  })
})
