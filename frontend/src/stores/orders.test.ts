import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIdentityCache } from '../api/identity'
import { paymentEnvSource, resetPaymentBuildLock } from '../account/paymentLock'
import { installNative } from '../test/native'
import { failure, fakeService, ok, signInAs } from '../test/service'
import { useOrdersStore } from './orders'

const ORDERS = 'GET /api/v1/payment-orders'
const HISTORY = 'GET /api/v1/me/subscription/history'
const o = (i: number) => ({ orderId: `ord_${i}`, paymentStatus: 'EXPIRED', serverTime: '2026-01-01T00:00:00Z' })

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative()
  paymentEnvSource.resolve = async () => 'uat'
  resetPaymentBuildLock()
})
afterEach(() => vi.unstubAllGlobals())

describe('purchase records', () => {
  it('pages of 20 by cursor; a failed first page is a failure, a failed later page keeps the list', async () => {
    const svc = fakeService({
      [ORDERS]: (req, n) => {
        expect(req.query.get('limit')).toBe('20')
        if (n === 1) return ok({ items: [o(1), o(2)], nextCursor: '20' })
        expect(req.query.get('cursor')).toBe('20')
        return n === 2 ? failure(503, 'BACKEND_TEMPORARY_FAILURE') : ok({ items: [o(3)], nextCursor: null })
      },
      [HISTORY]: () => failure(500, 'INTERNAL_ERROR'),
    })
    signInAs(7)
    const store = useOrdersStore()
    await Promise.all([store.loadOrders(), store.loadHistory()])
    expect(store.orders.items.map((x) => x.data.orderId)).toEqual(['ord_1', 'ord_2'])
    expect(store.history.state).toBe('failed')
    await store.loadOrders(true)
    expect(store.orders.failedMore).toBe(true)
    expect(store.orders.items).toHaveLength(2)
    await store.loadOrders(true)
    expect(store.orders.items.map((x) => x.data.orderId)).toEqual(['ord_1', 'ord_2', 'ord_3'])
    expect(store.orders.cursor).toBeNull()
    await store.loadOrders(true)
    expect(svc.count(ORDERS)).toBe(3)
  })

  it('outside "uat" the orders are not asked for; the history still is', async () => {
    paymentEnvSource.resolve = async () => 'prod'
    const svc = fakeService({ [HISTORY]: () => ok({ items: [], nextCursor: null, dataStatus: 'OK' }) })
    signInAs(7)
    const store = useOrdersStore()
    await Promise.all([store.loadOrders(), store.loadHistory()])
    expect(store.orders).toMatchObject({ state: 'failed', disabled: true })
    expect(store.history).toMatchObject({ state: 'ok', items: [] })
    expect(svc.count(ORDERS)).toBe(0)
  })
})
