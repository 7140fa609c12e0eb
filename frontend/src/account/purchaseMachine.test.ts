import { afterEach, describe, expect, it, vi } from 'vitest'
import type { CreateOrderRequest, PaymentOrder } from '../api/contract'
import type { CallOptions, CallResult } from './api'
import { CREATION_WAIT_MS, placeOrder, purchaseAction, RESEND_WINDOW_MS, type MachineDeps, type OrderRequest } from './purchaseMachine'
import { readPending, readTracked, type KeyValueStorage } from './purchaseRecords'

// ---- a fake shop: orders made once per idempotency key, and scripted ways to lose answers ----

type Step =
  | 'ok' // make (or find) the order and answer it
  | 'timeout' // nothing made, no answer
  | 'made-timeout' // the order is made, the answer is lost
  | '503' // nothing made, 503
  | 'made-503' // made, then 503
  | 'made-unknown' // made, then 409 PAYMENT_CREATE_UNKNOWN
  | 'drop' // the connection drops before the answer (nothing made)
  | { status: number; errorCode: string } // refused, nothing made

const b64u = (v: unknown) => btoa(JSON.stringify(v)).replace(/=+$/, '')
const tokenOf = (id: number | null) => (id === null ? 'opaque' : `h.${b64u({ memberAccountId: id })}.s`)

function fakeShop(account: { id: number | null } = { id: 7 }) {
  const byKey = new Map<string, PaymentOrder>()
  const sent: CreateOrderRequest[] = []
  const script: Step[] = []
  let lookupFails = 0
  let gate: Promise<void> | null = null
  const answer = <T>(data: T): CallResult<T> => ({ ok: true, data, httpStatus: 200, body: { code: 0, data } })
  const fail = (kind: 'answer' | 'timeout' | 'transport' | 'account-changed', httpStatus: number, errorCode: string): CallResult<never> => ({
    ok: false,
    kind,
    httpStatus,
    errorCode,
    message: '',
    body: undefined,
  })
  const make = (body: CreateOrderRequest): PaymentOrder => {
    let o = byKey.get(body.idempotencyKey)
    if (!o) {
      o = {
        orderId: `ord_${byKey.size + 1}`,
        productId: 'productId' in body ? body.productId : 'TRAFFIC_RESET',
        paymentStatus: 'OPEN_UNPAID',
        entitlementStatus: 'NOT_APPLIED',
        expiresAt: '2099-01-01T00:00:00Z',
        serverTime: '2026-01-01T00:00:00Z',
        availableActions: ['CONTINUE_PAYMENT'],
        cashierUrl: 'https://pay.example/c',
        effectKind: 'SUBSCRIPTION_EXTENSION',
      } as PaymentOrder
      byKey.set(body.idempotencyKey, o)
    }
    return o
  }
  const notSent = (opts?: CallOptions) => opts?.beforeSend && !opts.beforeSend(tokenOf(account.id))
  const api: MachineDeps['api'] = {
    createOrder: async (body, opts) => {
      if (notSent(opts)) return fail('account-changed', 0, 'ACCOUNT_CHANGED') as never
      sent.push(body)
      if (gate) await gate
      const step = script.shift() ?? 'ok'
      if (step === 'ok') return answer(make(body))
      if (step === 'timeout') return fail('timeout', 0, 'NETWORK_TIMEOUT')
      if (step === 'drop') return fail('transport', 0, 'NETWORK_ERROR')
      if (step === 'made-timeout') return (make(body), fail('timeout', 0, 'NETWORK_TIMEOUT'))
      if (step === '503') return fail('answer', 503, 'BACKEND_TEMPORARY_FAILURE')
      if (step === 'made-503') return (make(body), fail('answer', 503, 'BACKEND_TEMPORARY_FAILURE'))
      if (step === 'made-unknown') return (make(body), fail('answer', 409, 'PAYMENT_CREATE_UNKNOWN'))
      return fail('answer', step.status, step.errorCode)
    },
    orderByAttempt: async (key, opts) => {
      if (notSent(opts)) return fail('account-changed', 0, 'ACCOUNT_CHANGED') as never
      if (lookupFails > 0) return (lookupFails--, fail('answer', 503, 'BACKEND_TEMPORARY_FAILURE'))
      const o = byKey.get(key)
      return o ? answer({ orderId: o.orderId }) : fail('answer', 404, 'PAYMENT_ATTEMPT_NOT_FOUND')
    },
    order: async (orderId) => {
      const o = [...byKey.values()].find((x) => x.orderId === orderId)
      return o ? answer({ ...o }) : fail('answer', 404, 'ORDER_NOT_FOUND')
    },
  }
  return {
    api,
    byKey,
    sent,
    script,
    failLookups: (n: number) => (lookupFails = n),
    hold: () => {
      let release!: () => void
      gate = new Promise((r) => (release = r))
      return () => {
        gate = null
        release()
      }
    },
    orders: () => byKey.size,
  }
}

function memoryStorage(refuse = false): KeyValueStorage & { map: Map<string, string> } {
  const map = new Map<string, string>()
  return {
    map,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => {
      if (refuse) throw new DOMException('quota', 'QuotaExceededError')
      map.set(k, v)
    },
    removeItem: (k) => void map.delete(k),
  }
}

let keys = 0
function deps(shop: ReturnType<typeof fakeShop>, over: Partial<MachineDeps> = {}, account = { id: 7 as number | null }): MachineDeps {
  return {
    api: shop.api,
    storage: memoryStorage(),
    wallNow: () => Date.now(),
    newKey: () => `key-${++keys}`,
    accountId: () => account.id,
    purchaseOpen: async () => true,
    onErrorCode: () => {},
    ...over,
  }
}

const request = (productId = 'YEARLY', paymentMethod = 'ALIPAYH5'): OrderRequest => ({
  draft: { productId, planVersion: 4, priceSnapshotId: `ps_${productId}`, paymentMethod, locale: 'zh-CN' },
  checkoutId: null,
  checkoutExpiresAt: null,
  deviceId: 'ha:0123',
})

afterEach(() => vi.useRealTimers())

describe('purchase machine', () => {
  it('the build lock, a missing account id and a refusing storage each send nothing', async () => {
    const shop = fakeShop()
    const locked = await placeOrder(deps(shop, { purchaseOpen: async () => false }), request())
    expect(locked).toMatchObject({ kind: 'error', code: 'PAYMENT_DISABLED', message: '购买暂不开放' })
    const noId = await placeOrder(deps(shop, {}, { id: null }), request())
    expect(noId).toMatchObject({ kind: 'error', action: 'sign-in' })
    const refusing = await placeOrder(deps(shop, { storage: memoryStorage(true) }), request())
    expect(refusing).toMatchObject({ kind: 'error', action: 'storage' })
    expect(shop.sent).toHaveLength(0)
  })

  it('the record and its key are stored before the request goes out', async () => {
    const shop = fakeShop()
    const d = deps(shop)
    let atSend: ReturnType<typeof readPending> = null
    const create = shop.api.createOrder
    shop.api.createOrder = (body, opts) => ((atSend = readPending(d.storage, 7)), create(body, opts))
    const out = await placeOrder(d, request())
    expect(out.kind).toBe('order')
    expect(atSend).toMatchObject({ idempotencyKey: shop.sent[0]!.idempotencyKey, mayHaveLanded: true, orderId: null })
    expect(readPending(d.storage, 7)).toMatchObject({ orderId: 'ord_1', mayHaveLanded: false })
    expect(readTracked(d.storage, 7)).toMatchObject({ orderId: 'ord_1', paid: false })
    expect(d.storage.getItem('vpn104.pending.m7')).not.toBeNull()
  })

  it.each([
    [['timeout', 'ok'], 2, 'order'],
    [['503', 'ok'], 2, 'order'],
    [['made-timeout', 'ok'], 2, 'order'], // the resend finds the order the first one made
    [['made-503', 'made-503'], 2, 'order'], // both lost: the lookup finds the one order
    [['drop'], 1, 'error'], // a dropped connection is not resent; the lookup says nothing was made
    [[{ status: 422, errorCode: 'INVALID_REQUEST' }], 1, 'error'],
    [[{ status: 409, errorCode: 'OPEN_ORDER_LIMIT_REACHED' }], 1, 'error'],
  ] as Array<[Step[], number, string]>)('answers %j: %s sends with one key, then %s; never two orders', async (steps, sends, kind) => {
    const shop = fakeShop()
    shop.script.push(...steps)
    const out = await placeOrder(deps(shop), request())
    expect(out.kind).toBe(kind)
    expect(shop.sent).toHaveLength(sends)
    expect(new Set(shop.sent.map((b) => b.idempotencyKey)).size).toBe(1)
    expect(shop.orders()).toBeLessThanOrEqual(1)
  })

  it('a create stored but answered "PAYMENT_CREATE_UNKNOWN" is found by its key; a second tap makes no second order', async () => {
    const shop = fakeShop()
    const d = deps(shop)
    shop.script.push('made-unknown')
    const first = await placeOrder(d, request())
    expect(first).toMatchObject({ kind: 'order', order: { orderId: 'ord_1' } })
    const again = await placeOrder(d, request())
    expect(again).toMatchObject({ kind: 'order', order: { orderId: 'ord_1' } })
    expect(shop.orders()).toBe(1)
    expect(shop.sent).toHaveLength(1) // the open order is continued without a new create
  })

  it('"PENDING_UNCERTAIN" holds every new order until the lookup answers; a restart keeps the record', async () => {
    const shop = fakeShop()
    const storage = memoryStorage()
    shop.script.push('made-timeout', 'timeout')
    shop.failLookups(1)
    const first = await placeOrder(deps(shop, { storage }), request())
    expect(first).toMatchObject({ kind: 'error', code: 'PENDING_UNCERTAIN', action: 'uncertain' })
    expect(readPending(storage, 7)).toMatchObject({ mayHaveLanded: true })

    // Another product, while the lookup still fails: refused, nothing sent.
    shop.failLookups(1)
    const other = await placeOrder(deps(shop, { storage }), request('MONTHLY'))
    expect(other).toMatchObject({ kind: 'error', code: 'PENDING_UNCERTAIN' })
    expect(shop.sent).toHaveLength(2)

    // After a restart (a fresh machine over the same storage) the same tap finds the order.
    const later = await placeOrder(deps(shop, { storage }), request())
    expect(later).toMatchObject({ kind: 'order', order: { orderId: 'ord_1' } })
    expect(shop.sent).toHaveLength(2)
    expect(shop.orders()).toBe(1)
    expect(readPending(storage, 7)).toMatchObject({ mayHaveLanded: false, orderId: 'ord_1' })
  })

  it('an attempt the lookup does not find is resent with its key, at most three times and within 30 minutes', async () => {
    vi.useFakeTimers()
    const shop = fakeShop()
    const storage = memoryStorage()
    const d = deps(shop, { storage })
    for (let i = 0; i < 4; i++) {
      shop.script.push('timeout', 'timeout')
      expect(await placeOrder(d, request())).toMatchObject({ kind: 'error', code: 'ORDER_NOT_CREATED' })
    }
    const recs = shop.sent.map((b) => b.idempotencyKey)
    expect(new Set(recs.slice(0, 8)).size).toBe(1)
    expect(readPending(storage, 7)?.autoResends).toBe(3)
    // The fourth resend takes a new key; so does a record older than 30 minutes.
    shop.script.push('timeout', 'timeout')
    await placeOrder(d, request())
    expect(shop.sent.at(-1)!.idempotencyKey).not.toBe(recs[0])
    const second = shop.sent.at(-1)!.idempotencyKey
    shop.script.push('timeout', 'timeout')
    vi.advanceTimersByTime(RESEND_WINDOW_MS)
    await placeOrder(d, request())
    expect(shop.sent.at(-1)!.idempotencyKey).not.toBe(second)
  })

  it('a record saved "in the future" counts as old: its key is not reused', async () => {
    const shop = fakeShop()
    const storage = memoryStorage()
    shop.script.push('timeout', 'timeout')
    await placeOrder(deps(shop, { storage, wallNow: () => Date.now() + 3_600_000 }), request())
    const first = shop.sent[0]!.idempotencyKey
    await placeOrder(deps(shop, { storage }), request())
    expect(shop.sent.at(-1)!.idempotencyKey).not.toBe(first)
  })

  it.each([
    ['CHECKOUT_REQUIRED', 'reconfirm'],
    ['CHECKOUT_STALE', 'new-preview'],
    ['POLICY_CHANGED', 'new-preview'],
    ['QUOTA_GENERATION_CHANGED', 'new-preview'],
    ['QUOTA_NOT_EXHAUSTED', 'refresh-usage'],
    ['QUOTA_UNAVAILABLE', 'refresh-usage'],
    ['QUOTA_POLICY_UNAVAILABLE', 'refresh-usage'],
    ['SUBSCRIPTION_EXPIRED', 'refresh-usage'],
    ['CHECKOUT_PREVIEW_RATE_LIMITED', 'retry-later'],
    ['ORDER_CREATE_RATE_LIMITED', 'retry-later'],
    ['OPEN_ORDER_LIMIT_REACHED', 'retry-later'],
    ['POLICY_TRANSITION_REQUIRED', 'blocked'],
    ['RESET_CONTRACT_UPGRADE_REQUIRED', 'upgrade'],
    ['PAYMENT_DISABLED', 'disabled'],
  ])('a refusal %s → %s: one send, nothing may have landed, the key is not used again', async (code, action) => {
    const shop = fakeShop()
    const storage = memoryStorage()
    const seen: string[] = []
    shop.script.push({ status: 409, errorCode: code })
    const out = await placeOrder(deps(shop, { storage, onErrorCode: (c) => seen.push(c) }), request())
    expect(out).toMatchObject({ kind: 'error', code, action })
    expect(purchaseAction(code)).toBe(action)
    expect(seen).toEqual([code])
    expect(readPending(storage, 7)).toMatchObject({ mayHaveLanded: false, rejectedCode: code })
    await placeOrder(deps(shop, { storage }), request())
    expect(shop.sent[1]!.idempotencyKey).not.toBe(shop.sent[0]!.idempotencyKey)
  })

  it.each(['CHECKOUT_ALREADY_SUBMITTED', 'QUOTA_RESET_PAYMENT_PENDING', 'PAYMENT_PROVIDER_REJECTED', 'PAYMENT_CREATE_UNKNOWN'])(
    '%s asks the service for the order of this attempt; none found points to the records',
    async (code) => {
      const shop = fakeShop()
      shop.script.push({ status: 409, errorCode: code })
      const out = await placeOrder(deps(shop), request())
      expect(out).toMatchObject({ kind: 'error', code, action: 'query-order' })
      expect(shop.sent).toHaveLength(1)
    },
  )

  it('one creation per account at a time: a second waits, and gives up after 45 s without sending', async () => {
    vi.useFakeTimers()
    const shop = fakeShop()
    const storage = memoryStorage()
    const release = shop.hold()
    const first = placeOrder(deps(shop, { storage }), request())
    await vi.waitFor(() => expect(shop.sent).toHaveLength(1))
    const second = placeOrder(deps(shop, { storage }), request('MONTHLY'))
    await vi.advanceTimersByTimeAsync(CREATION_WAIT_MS - 1)
    expect(shop.sent).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(await second).toMatchObject({ kind: 'error', action: 'busy' })
    release()
    expect((await first).kind).toBe('order')
    // A third one, after the first finished, runs at once.
    expect((await placeOrder(deps(shop, { storage }), request('MONTHLY'))).kind).toBe('order')
    expect(shop.sent).toHaveLength(2)
  })

  it('a second tap waiting behind the first continues the same order', async () => {
    const shop = fakeShop()
    const storage = memoryStorage()
    const release = shop.hold()
    const a = placeOrder(deps(shop, { storage }), request())
    await vi.waitFor(() => expect(shop.sent).toHaveLength(1))
    const b = placeOrder(deps(shop, { storage }), request())
    release()
    const [ra, rb] = await Promise.all([a, b])
    expect(ra).toMatchObject({ kind: 'order', order: { orderId: 'ord_1' } })
    expect(rb).toMatchObject({ kind: 'order', order: { orderId: 'ord_1' } })
    expect(shop.orders()).toBe(1)
  })

  it('nothing leaves under another account\'s token', async () => {
    const shop = fakeShop({ id: 8 })
    const storage = memoryStorage()
    const out = await placeOrder(deps(shop, { storage }), request())
    expect(out).toMatchObject({ kind: 'error', code: 'ACCOUNT_CHANGED', action: 'sign-in' })
    expect(shop.sent).toHaveLength(0)
    expect(readPending(storage, 7)).toMatchObject({ mayHaveLanded: false })
  })
})
