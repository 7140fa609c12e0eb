// The local purchase records of one member account: the pending order attempt (kept before the
// create request is sent, so that a repeated tap, a lost answer or a restart reuses its
// idempotency key instead of paying twice) and the tracked order followed until it is applied.
import { accountKey } from './claims'
import { isObj } from '../api/member'

export interface KeyValueStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export interface OrderDraft {
  productId: string
  planVersion: number
  priceSnapshotId: string
  paymentMethod: string
  locale: string
}

export interface PendingOrderRecord {
  idempotencyKey: string
  draft: OrderDraft
  orderId: string | null
  /** Wall-clock ms when the attempt was first saved. */
  savedAt: number
  /** A request went out and no definite answer says whether it made an order. */
  mayHaveLanded: boolean
  checkoutId: string | null
  deviceId: string
  /** The service refused the attempt with this code (the key is not used again). */
  rejectedCode: string | null
  checkoutExpiresAt: string | null
  /** Resends of the same attempt after a lookup found no order for it. */
  autoResends: number
  /** The service said the key belongs to another request. */
  conflict: boolean
}

export interface TrackedOrder {
  orderId: string
  savedAt: number
  /** The order was seen paid. */
  paid: boolean
}

export const PAYCFG_KEY = 'vpn104.paycfg'
export const pendingKey = (account: number): string => `vpn104.pending.${accountKey(account)}`
export const trackedKey = (account: number): string => `vpn104.tracked.${accountKey(account)}`

const str = (v: unknown): v is string => typeof v === 'string' && v !== ''
const strOrNull = (v: unknown): v is string | null => v === null || typeof v === 'string'

function readJson(storage: KeyValueStorage, key: string): unknown {
  try {
    const text = storage.getItem(key)
    return text ? JSON.parse(text) : null
  } catch {
    return null
  }
}

/** Writes and reads back; false when the storage refused or kept something else. */
function writeJson(storage: KeyValueStorage, key: string, value: unknown): boolean {
  const text = JSON.stringify(value)
  try {
    storage.setItem(key, text)
    return storage.getItem(key) === text
  } catch {
    return false
  }
}

function remove(storage: KeyValueStorage, key: string): void {
  try {
    storage.removeItem(key)
  } catch {
    /* nothing more can be done */
  }
}

function isDraft(v: unknown): v is OrderDraft {
  return (
    isObj(v) && str(v.productId) && typeof v.planVersion === 'number' && str(v.priceSnapshotId) && str(v.paymentMethod) && str(v.locale)
  )
}

export function readPending(storage: KeyValueStorage, account: number): PendingOrderRecord | null {
  const v = readJson(storage, pendingKey(account))
  if (!isObj(v) || !str(v.idempotencyKey) || !isDraft(v.draft) || typeof v.savedAt !== 'number') return null
  if (!strOrNull(v.orderId) || !strOrNull(v.checkoutId) || !strOrNull(v.rejectedCode) || !strOrNull(v.checkoutExpiresAt)) return null
  return {
    idempotencyKey: v.idempotencyKey,
    draft: v.draft,
    orderId: v.orderId || null,
    savedAt: v.savedAt,
    mayHaveLanded: v.mayHaveLanded === true,
    checkoutId: v.checkoutId || null,
    deviceId: typeof v.deviceId === 'string' ? v.deviceId : '',
    rejectedCode: v.rejectedCode || null,
    checkoutExpiresAt: v.checkoutExpiresAt || null,
    autoResends: typeof v.autoResends === 'number' ? v.autoResends : 0,
    conflict: v.conflict === true,
  }
}

export const writePending = (storage: KeyValueStorage, account: number, rec: PendingOrderRecord): boolean =>
  writeJson(storage, pendingKey(account), rec)
export const clearPending = (storage: KeyValueStorage, account: number): void => remove(storage, pendingKey(account))

export function readTracked(storage: KeyValueStorage, account: number): TrackedOrder | null {
  const v = readJson(storage, trackedKey(account))
  if (!isObj(v) || !str(v.orderId) || typeof v.savedAt !== 'number') return null
  return { orderId: v.orderId, savedAt: v.savedAt, paid: v.paid === true }
}

export const writeTracked = (storage: KeyValueStorage, account: number, t: TrackedOrder): boolean => writeJson(storage, trackedKey(account), t)
export const clearTracked = (storage: KeyValueStorage, account: number): void => remove(storage, trackedKey(account))

export const sameDraft = (a: OrderDraft, b: OrderDraft): boolean =>
  a.productId === b.productId &&
  a.planVersion === b.planVersion &&
  a.priceSnapshotId === b.priceSnapshotId &&
  a.paymentMethod === b.paymentMethod &&
  a.locale === b.locale

/** Age of a stored wall-clock time; a time in the future counts as old (Infinity). */
export function storedAge(savedAt: number, wallNow: number): number {
  return savedAt > wallNow ? Infinity : wallNow - savedAt
}

// ---- payment configuration cache ----

export type PayConfigState = 'on' | 'off'

export function readPayConfig(storage: KeyValueStorage, wallNow: number, maxAgeMs: number): PayConfigState | null {
  const v = readJson(storage, PAYCFG_KEY)
  if (!isObj(v) || (v.state !== 'on' && v.state !== 'off') || typeof v.at !== 'number') return null
  return storedAge(v.at, wallNow) < maxAgeMs ? v.state : null
}

export function writePayConfig(storage: KeyValueStorage, state: PayConfigState | null, wallNow: number): void {
  if (state === null) remove(storage, PAYCFG_KEY)
  else writeJson(storage, PAYCFG_KEY, { state, at: wallNow })
}
