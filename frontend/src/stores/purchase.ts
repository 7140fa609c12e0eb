// Buying: the build lock and the payment configuration, the store's products, the checkout with
// its preview and order, paying at the cashier, and following an order until it is applied
// (also after a restart or when the window comes back). Orders are created by the purchase
// machine, which never pays twice.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import type { PaymentOrder, PreviewData, Product } from '../api/contract'
import { memberDeviceId } from '../api/member'
import { accountApi, type CallOptions } from '../account/api'
import { orderIsFinal, orderSucceeded, productName, purchaseSuccessText } from '../account/catalogue'
import { accountCheck, memberAccountIdOf } from '../account/claims'
import { entitlementHooks } from '../account/entitlementHooks'
import { paymentBuildLock, unlessLocked } from '../account/paymentLock'
import {
  PURCHASE_TEXTS,
  placeOrder,
  purchaseAction,
  resolveAttempt,
  type MachineDeps,
  type PurchaseAction,
} from '../account/purchaseMachine'
import {
  clearPending,
  clearTracked,
  readPayConfig,
  readPending,
  readTracked,
  writePayConfig,
  writeTracked,
  type KeyValueStorage,
  type PayConfigState,
} from '../account/purchaseRecords'
import { NativeApp } from '../native/bridge'
import { BrowserOpenURL } from '../native/runtime'
import { useAccountStore, type LoadState } from './account'
import { emitLog } from './appLog'
import { useMemberAuthStore } from './memberAuth'
import { useToastStore } from './toast'

export const PAYCFG_MAX_AGE_MS = 30 * 60_000
export const LOCALE = 'zh-CN'
export const CASHIER_NOTICE = '付款页面将在浏览器中打开'
export const CASHIER_REFUSED = '付款页面地址无效，请到「购买记录」查看订单'

/** Clocks, storage and key making (swapped in tests). */
export const purchaseDeps = {
  mono: (): number => performance.now(),
  wall: (): number => Date.now(),
  storage: (): KeyValueStorage => localStorage,
  newKey: (): string => globalThis.crypto.randomUUID(),
}

/** An answer as received: the service's clock is its `serverTime` plus the time since. */
export interface Received<T> {
  data: T
  receivedAt: number
}

/** The service's clock now, judged from an order read earlier. */
export function serverNow(o: Received<PaymentOrder>): number {
  const base = Date.parse(o.data.serverTime)
  return (Number.isFinite(base) ? base : purchaseDeps.wall()) + (purchaseDeps.mono() - o.receivedAt)
}

/** The cashier address opens only in the system browser and only over https. */
export function cashierAddress(url: unknown): string | null {
  if (typeof url !== 'string') return null
  try {
    const u = new URL(url)
    return u.protocol === 'https:' && u.hostname ? u.href : null
  } catch {
    return null
  }
}

/** The service device id of purchase bodies, from the client information. */
export async function purchaseDeviceId(): Promise<string> {
  const info = await NativeApp.GetClientInfo()
  return memberDeviceId(String(info?.deviceId ?? ''))
}

export const usePurchaseStore = defineStore('purchase', () => {
  const member = useMemberAuthStore()
  const account = useAccountStore()
  const toast = useToastStore()

  // ---- build lock and payment configuration ----
  const locked = ref<boolean | null>(null)
  const payConfig = ref<PayConfigState | null>(readPayConfig(purchaseDeps.storage(), purchaseDeps.wall(), PAYCFG_MAX_AGE_MS))
  let payConfigAt: number | null = null

  async function checkLock(): Promise<boolean> {
    locked.value = await paymentBuildLock()
    return locked.value
  }

  function setPayConfig(state: PayConfigState | null): void {
    payConfig.value = state
    payConfigAt = state === null ? null : purchaseDeps.mono()
    writePayConfig(purchaseDeps.storage(), state, purchaseDeps.wall())
  }

  function onErrorCode(code: string): void {
    if (code === 'PAYMENT_DISABLED') setPayConfig('off')
    else if (code === 'PAYMENT_CONFIG_UNAVAILABLE') setPayConfig(null)
  }

  /** Reads `purchaseEnabled` when the in-run copy is older than 30 minutes (or always, `force`). */
  async function readPaymentConfig(force = false): Promise<PayConfigState | null> {
    if (await checkLock()) return null
    if (!force && payConfigAt !== null && purchaseDeps.mono() - payConfigAt < PAYCFG_MAX_AGE_MS) return payConfig.value
    const r = await accountApi.paymentConfig()
    if (r.ok) setPayConfig(r.data.purchaseEnabled === true ? 'on' : 'off')
    else if (r.kind === 'answer') onErrorCode(r.errorCode)
    return payConfig.value
  }

  const purchaseOpen = async (): Promise<boolean> => !(await checkLock()) && payConfig.value !== 'off'
  const accountId = (): number | null => memberAccountIdOf(member.token)
  const gated = {
    createOrder: (...a: Parameters<typeof accountApi.createOrder>) => unlessLocked(() => accountApi.createOrder(...a)),
    orderByAttempt: (...a: Parameters<typeof accountApi.orderByAttempt>) => unlessLocked(() => accountApi.orderByAttempt(...a)),
    order: (...a: Parameters<typeof accountApi.order>) => unlessLocked(() => accountApi.order(...a)),
  }
  const machine = (): MachineDeps => ({
    api: gated,
    storage: purchaseDeps.storage(),
    wallNow: purchaseDeps.wall,
    newKey: purchaseDeps.newKey,
    accountId,
    purchaseOpen,
    onErrorCode,
  })
  const forAccount = (id: number): CallOptions => ({ beforeSend: accountCheck(id) })

  // ---- products ----
  const products = ref<Product[]>([])
  const productsState = ref<LoadState | 'locked'>('idle')

  /** Products, subscription and profile together; failed products keep the plans on screen. */
  async function loadStore(): Promise<void> {
    if (await checkLock()) {
      productsState.value = 'locked'
      return
    }
    productsState.value = 'loading'
    const [r] = await Promise.all([unlessLocked(() => accountApi.products()), account.fetchSubscription(), account.fetchProfile()])
    if (r.ok && Array.isArray(r.data.items)) {
      products.value = [...r.data.items].sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0))
      productsState.value = 'ok'
      setPayConfig('on')
      return
    }
    if (!r.ok && r.kind === 'answer') onErrorCode(r.errorCode)
    productsState.value = 'failed'
  }

  const productById = (id: string): Product | null => products.value.find((p) => p.productId === id) ?? null

  // ---- checkout ----
  const checkoutProductId = ref<string | null>(null)
  const paymentMethod = ref<string | null>(null)
  const preview = shallowRef<Received<PreviewData> | null>(null)
  const previewState = ref<LoadState>('idle')
  const placing = ref(false)
  const checkoutError = ref<string | null>(null)
  const checkoutAction = ref<PurchaseAction | null>(null)
  const order = shallowRef<Received<PaymentOrder> | null>(null)
  const notice = ref<string | null>(null)

  const checkoutProduct = computed(() => (checkoutProductId.value ? productById(checkoutProductId.value) : null))
  const needsPreview = (p: Product): boolean => p.requiresCheckoutPreview === true || p.productId === 'TRAFFIC_RESET'

  function startCheckout(productId: string): void {
    checkoutProductId.value = productId
    const p = productById(productId)
    paymentMethod.value = p?.availablePaymentMethods?.[0] ?? null
    preview.value = null
    previewState.value = 'idle'
    checkoutError.value = null
    checkoutAction.value = null
    order.value = null
    notice.value = null
  }

  function fail(code: string, action: PurchaseAction = purchaseAction(code)): void {
    checkoutAction.value = action
    checkoutError.value = PURCHASE_TEXTS[action]
    emitLog(`[qira-pay] fail code=${code} action=${action}`)
  }

  /** The quote is valid for `expiresAt − serverTime` after it arrived. */
  function quoteValid(): boolean {
    const q = preview.value
    if (!q) return false
    const life = Date.parse(q.data.expiresAt) - Date.parse(q.data.serverTime)
    return Number.isFinite(life) && purchaseDeps.mono() - q.receivedAt < life
  }

  async function requestPreview(): Promise<boolean> {
    const p = checkoutProduct.value
    if (!p || !paymentMethod.value) return false
    previewState.value = 'loading'
    preview.value = null
    const body = {
      productId: p.productId,
      planVersion: p.planVersion,
      priceSnapshotId: p.priceSnapshotId,
      paymentMethod: paymentMethod.value as Product['availablePaymentMethods'][number],
      deviceId: await purchaseDeviceId(),
      locale: LOCALE,
      ...(p.productId === 'TRAFFIC_RESET' ? { resetContractVersion: 3 } : {}),
    }
    const id = accountId()
    if (id === null) {
      previewState.value = 'failed'
      fail('NO_ACCOUNT', 'sign-in')
      return false
    }
    const r = await unlessLocked(() => accountApi.preview(body, forAccount(id)))
    if (r.ok) {
      preview.value = { data: r.data, receivedAt: purchaseDeps.mono() }
      previewState.value = 'ok'
      return true
    }
    previewState.value = 'failed'
    if (r.kind === 'answer') onErrorCode(r.errorCode)
    fail(r.errorCode)
    if (checkoutAction.value === 'refresh-usage') void account.fetchUsage()
    return false
  }

  function choosePaymentMethod(m: string): void {
    if (paymentMethod.value === m) return
    paymentMethod.value = m
    preview.value = null
    previewState.value = 'idle'
  }

  /** "确认并付款": creates (or finds again) the order and opens its cashier. */
  async function confirm(): Promise<boolean> {
    const p = checkoutProduct.value
    if (!p || !paymentMethod.value || placing.value) return false
    checkoutError.value = null
    checkoutAction.value = null
    placing.value = true
    try {
      if (needsPreview(p) && !quoteValid()) {
        // A quote that ran out is fetched again and confirmed again.
        await requestPreview()
        return false
      }
      const out = await placeOrder(machine(), {
        draft: { productId: p.productId, planVersion: p.planVersion, priceSnapshotId: p.priceSnapshotId, paymentMethod: paymentMethod.value, locale: LOCALE },
        checkoutId: needsPreview(p) ? (preview.value?.data.checkoutId ?? null) : null,
        checkoutExpiresAt: needsPreview(p) ? (preview.value?.data.expiresAt ?? null) : null,
        deviceId: await purchaseDeviceId(),
      })
      if (out.kind === 'error') {
        fail(out.code, out.action)
        if (out.action === 'new-preview' || out.action === 'reconfirm') preview.value = null
        if (out.action === 'refresh-usage') void account.fetchUsage()
        return false
      }
      order.value = { data: out.order, receivedAt: purchaseDeps.mono() }
      emitLog(`[qira-pay] order id=${out.order.orderId} status=${out.order.paymentStatus}`)
      if (!orderIsFinal(out.order, serverNow(order.value))) openCashier(out.order)
      return true
    } finally {
      placing.value = false
    }
  }

  function openCashier(o: PaymentOrder): boolean {
    const url = cashierAddress(o.cashierUrl)
    if (!url) {
      emitLog(`[qira-pay] cashier refused order=${o.orderId} reason=not-https`)
      notice.value = CASHIER_REFUSED
      return false
    }
    notice.value = CASHIER_NOTICE
    BrowserOpenURL(url)
    return true
  }

  // ---- following orders ----
  const announced = new Set<string>()

  async function announceSuccess(o: PaymentOrder): Promise<void> {
    if (announced.has(o.orderId)) return
    announced.add(o.orderId)
    emitLog(`[qira-pay] success order=${o.orderId} kind=${o.effectKind}`)
    if (o.effectKind === 'PERIOD_QUOTA_RESET') void account.fetchUsage()
    entitlementHooks.refreshServersAfterEntitlementChange('purchase')
    entitlementHooks.reticketOnEntitlementChange('purchase')
    toast.show(purchaseSuccessText(o, productById(o.productId) ?? { productId: o.productId }), 4000)
  }

  /** Reads the order and settles what is known about it; true once it counts as a success. */
  async function checkOrder(id: number, orderId: string): Promise<boolean> {
    const r = await gated.order(orderId, forAccount(id))
    if (accountId() !== id) return false
    const storage = purchaseDeps.storage()
    if (!r.ok) {
      if (r.kind === 'answer' && r.errorCode === 'ORDER_NOT_FOUND') clearTracked(storage, id)
      return false
    }
    const got: Received<PaymentOrder> = { data: r.data, receivedAt: purchaseDeps.mono() }
    if (order.value?.data.orderId === orderId) order.value = got
    const o = r.data
    const forget = () => {
      clearTracked(storage, id)
      if (readPending(storage, id)?.orderId === orderId) clearPending(storage, id)
    }
    if (o.paymentStatus === 'PAID' && o.entitlementStatus === 'APPLIED' && o.effectKind !== 'PERIOD_QUOTA_RESET') {
      await account.fetchSubscription()
    }
    if (orderSucceeded(o, account.subscription?.subscriptionVersion ?? null)) {
      forget()
      await announceSuccess(o)
      return true
    }
    if (orderIsFinal(o, serverNow(got)) && (o.paymentStatus !== 'PAID' || o.entitlementStatus === 'FAILED' || o.grantStatus === 'REVOKED')) {
      forget()
    } else if (o.paymentStatus === 'PAID') {
      const t = readTracked(storage, id)
      if (t?.orderId === orderId && !t.paid) writeTracked(storage, id, { ...t, paid: true })
    }
    return false
  }

  /** The checkout's order, read again (the page polls while it is shown). */
  async function refreshCheckoutOrder(): Promise<void> {
    const id = accountId()
    const o = order.value?.data
    if (id !== null && o) await checkOrder(id, o.orderId)
  }

  const recoveredAtStart = new Set<number>()
  let recovering: Promise<void> | null = null

  /** A pending or tracked order is followed up: at cold start (once per account) and on return. */
  function recover(reason: 'cold-start' | 'resume'): Promise<void> {
    const id = accountId()
    if (id === null) return Promise.resolve()
    if (reason === 'cold-start') {
      if (recoveredAtStart.has(id)) return Promise.resolve()
      recoveredAtStart.add(id)
    }
    recovering ??= (async () => {
      if (await checkLock()) return
      const storage = purchaseDeps.storage()
      const pending = readPending(storage, id)
      if (pending?.mayHaveLanded) {
        const r = await resolveAttempt(machine(), id, pending)
        emitLog(`[qira-pay] recover reason=${reason} attempt=${r.kind}`)
        if (r.kind === 'landed') writeTracked(storage, id, { orderId: r.orderId, savedAt: purchaseDeps.wall(), paid: false })
      } else if (pending?.orderId && !readTracked(storage, id)) {
        writeTracked(storage, id, { orderId: pending.orderId, savedAt: purchaseDeps.wall(), paid: false })
      }
      const tracked = readTracked(storage, id)
      if (tracked) await checkOrder(id, tracked.orderId)
    })().finally(() => (recovering = null))
    return recovering
  }

  function reset(): void {
    products.value = []
    productsState.value = 'idle'
    startCheckout('')
    checkoutProductId.value = null
  }

  return {
    locked,
    payConfig,
    products,
    productsState,
    checkoutProductId,
    checkoutProduct,
    paymentMethod,
    preview,
    previewState,
    placing,
    checkoutError,
    checkoutAction,
    order,
    notice,
    checkLock,
    readPaymentConfig,
    loadStore,
    productById,
    productName: (id: string) => productName(productById(id) ?? { productId: id }),
    needsPreview,
    quoteValid,
    startCheckout,
    requestPreview,
    choosePaymentMethod,
    confirm,
    openCashier,
    refreshCheckoutOrder,
    recover,
    reset,
  }
})
