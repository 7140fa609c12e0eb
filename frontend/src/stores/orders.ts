// The purchase records page: payment orders and the entitlement history, 20 a page each. A
// failed read is never shown as an empty list.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import type { HistoryItem, PaymentOrder } from '../api/contract'
import { accountApi } from '../account/api'
import { accountCheck, memberAccountIdOf } from '../account/claims'
import { unlessLocked } from '../account/paymentLock'
import type { LoadState } from './account'
import { useMemberAuthStore } from './memberAuth'
import { purchaseDeps, type Received } from './purchase'

export interface Paged<T> {
  items: T[]
  cursor: string | null
  state: LoadState
  /** The first page failed ("读取失败不代表…") or a later one did (the list stays). */
  failedMore: boolean
  /** Purchasing is off in this build or at the service. */
  disabled: boolean
}

const empty = <T>(): Paged<T> => ({ items: [], cursor: null, state: 'idle', failedMore: false, disabled: false })

export const useOrdersStore = defineStore('orders', () => {
  const member = useMemberAuthStore()
  const orders = shallowRef<Paged<Received<PaymentOrder>>>(empty())
  const history = shallowRef<Paged<HistoryItem>>(empty())
  const seq = ref(0)

  async function loadOrders(more = false): Promise<void> {
    const cur = orders.value
    if (cur.state === 'loading' || (more && !cur.cursor)) return
    const mine = seq.value
    orders.value = { ...cur, state: 'loading', failedMore: false, ...(more ? {} : { items: [], cursor: null, disabled: false }) }
    const id = memberAccountIdOf(member.token)
    const r = await unlessLocked(() =>
      accountApi.orders(more ? cur.cursor : null, { beforeSend: accountCheck(id) }),
    )
    if (mine !== seq.value) return
    if (!r.ok) {
      const disabled = r.errorCode === 'PAYMENT_DISABLED'
      orders.value = more ? { ...orders.value, state: 'ok', failedMore: true } : { ...empty(), state: 'failed', disabled }
      return
    }
    const at = purchaseDeps.mono()
    const items = (Array.isArray(r.data.items) ? r.data.items : []).map((data) => ({ data, receivedAt: at }))
    orders.value = {
      items: more ? [...orders.value.items, ...items] : items,
      cursor: r.data.nextCursor || null,
      state: 'ok',
      failedMore: false,
      disabled: false,
    }
  }

  async function loadHistory(more = false): Promise<void> {
    const cur = history.value
    if (cur.state === 'loading' || (more && !cur.cursor)) return
    const mine = seq.value
    history.value = { ...cur, state: 'loading', failedMore: false, ...(more ? {} : { items: [], cursor: null }) }
    const r = await accountApi.history(more ? cur.cursor : null)
    if (mine !== seq.value) return
    if (!r.ok || r.data.dataStatus === 'UNAVAILABLE') {
      history.value = more ? { ...history.value, state: 'ok', failedMore: true } : { ...empty(), state: 'failed' }
      return
    }
    const items = Array.isArray(r.data.items) ? r.data.items : []
    history.value = {
      items: more ? [...history.value.items, ...items] : items,
      cursor: r.data.nextCursor || null,
      state: 'ok',
      failedMore: false,
      disabled: false,
    }
  }

  function reset(): void {
    seq.value++
    orders.value = empty()
    history.value = empty()
  }

  return { orders, history, loadOrders, loadHistory, reset }
})
