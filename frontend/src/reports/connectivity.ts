// Connectivity reporter: one event per connect success or failure, sent at once and kept in a
// persisted queue until the service has it. Nothing here can affect the connection.
import type { ConnectivityEvent } from '../api/contract'
import { serviceFetch } from '../api/request'

export const CONNECTIVITY_QUEUE_KEY = 'connectivity-reporter-queue-v1'
export const QUEUE_MAX = 200
export const QUEUE_MAX_AGE_MS = 24 * 60 * 60 * 1000
export const BATCH_SIZE = 50
export const RETRY_INTERVAL_MS = 5 * 60 * 1000
const PATH = '/api/client/report-connectivity'

export type ConnectivityPayload = Omit<ConnectivityEvent, 'clientEventId'>

export interface QueueEntry {
  clientEventId: string
  enqueuedAt: number
  attempts: number
  payload: ConnectivityPayload
}

export interface ReporterDeps {
  token(): string | null
  now(): number
  uuid(): string
  consoleLine(text: string): void
}

const defaultDeps: ReporterDeps = {
  token: () => null,
  now: () => Date.now(),
  uuid: () => crypto.randomUUID(),
  consoleLine: (t) => console.warn(t),
}

let deps: ReporterDeps = { ...defaultDeps }
let singleMode = false
let flight: Promise<void> | null = null
let timer: ReturnType<typeof setInterval> | null = null

export function configureConnectivityReporter(d: Partial<ReporterDeps>): void {
  deps = { ...deps, ...d }
}

/** Back to a fresh run (tests). */
export function resetConnectivityReporter(): void {
  deps = { ...defaultDeps }
  singleMode = false
  flight = null
  if (timer) clearInterval(timer)
  timer = null
}

function isEntry(v: unknown): v is QueueEntry {
  const e = v as QueueEntry
  return !!e && typeof e === 'object' && typeof e.clientEventId === 'string' && typeof e.enqueuedAt === 'number' &&
    typeof e.attempts === 'number' && !!e.payload && typeof e.payload === 'object'
}

/** The stored queue; an unreadable one is deleted and counts as empty. */
export function readQueue(): QueueEntry[] {
  const raw = localStorage.getItem(CONNECTIVITY_QUEUE_KEY)
  if (raw === null) return []
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!Array.isArray(parsed)) throw new Error('not a list')
    return parsed.filter(isEntry)
  } catch {
    localStorage.removeItem(CONNECTIVITY_QUEUE_KEY)
    return []
  }
}

// Each change is one synchronous read-modify-write of the stored queue, so an entry added while
// an upload is on the wire is never overwritten by a stale copy.
function updateQueue(change: (q: QueueEntry[]) => QueueEntry[]): void {
  localStorage.setItem(CONNECTIVITY_QUEUE_KEY, JSON.stringify(change(readQueue())))
}

export function enqueue(clientEventId: string, payload: ConnectivityPayload, attempts = 1): void {
  const now = deps.now()
  updateQueue((q) => {
    const kept = q.filter((e) => now - e.enqueuedAt < QUEUE_MAX_AGE_MS)
    kept.push({ clientEventId, enqueuedAt: now, attempts, payload })
    while (kept.length > QUEUE_MAX) kept.shift()
    return kept
  })
}

async function post(token: string, body: unknown): Promise<number> {
  const res = await serviceFetch(PATH, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  })
  return res.status
}

const ok2xx = (s: number): boolean => s >= 200 && s < 300
const wire = (e: QueueEntry): ConnectivityEvent => ({ ...e.payload, clientEventId: e.clientEventId })

function removeDelivered(ids: string[]): void {
  const gone = new Set(ids)
  updateQueue((q) => q.filter((e) => !gone.has(e.clientEventId)))
}

// One by one, stopping at the first failure; what got through is removed either way.
async function sendSingly(token: string, batch: QueueEntry[]): Promise<{ ok: boolean; delivered: string[] }> {
  const delivered: string[] = []
  for (const e of batch) {
    let status = 0
    try {
      status = await post(token, wire(e))
    } catch {
      status = 0
    }
    if (!ok2xx(status)) return { ok: false, delivered }
    delivered.push(e.clientEventId)
  }
  return { ok: true, delivered }
}

async function sendBatch(token: string, batch: QueueEntry[]): Promise<{ ok: boolean; delivered: string[] }> {
  if (batch.length === 1 || singleMode) return sendSingly(token, batch)
  let status = 0
  try {
    status = await post(token, { events: batch.map(wire) })
  } catch {
    return { ok: false, delivered: [] }
  }
  if (ok2xx(status)) return { ok: true, delivered: batch.map((e) => e.clientEventId) }
  if (status === 400) {
    singleMode = true
    return sendSingly(token, batch)
  }
  return { ok: false, delivered: [] }
}

async function runFlush(): Promise<void> {
  for (;;) {
    const token = deps.token()
    if (!token) return
    const batch = readQueue().slice(0, BATCH_SIZE)
    if (batch.length === 0) return
    const { ok, delivered } = await sendBatch(token, batch)
    removeDelivered(delivered)
    if (!ok) {
      const failed = new Set(batch.map((e) => e.clientEventId).filter((id) => !delivered.includes(id)))
      updateQueue((q) => q.map((e) => (failed.has(e.clientEventId) ? { ...e, attempts: e.attempts + 1 } : e)))
      return
    }
  }
}

/** Uploads the queue; at most one upload at a time, a second caller gets the running one. */
export function flushConnectivityQueue(): Promise<void> {
  if (flight) return flight
  flight = runFlush().finally(() => {
    flight = null
  })
  return flight
}

function ensureTimer(): void {
  if (timer) return
  timer = setInterval(() => {
    void flushConnectivityQueue()
  }, RETRY_INTERVAL_MS)
}

/** Fire and forget: the event goes at once; on failure it waits in the queue. */
export async function reportConnectivity(event: Omit<ConnectivityPayload, 'platform'>): Promise<void> {
  const token = deps.token()
  if (!token) return
  ensureTimer()
  const clientEventId = deps.uuid()
  const payload: ConnectivityPayload = { ...event, platform: 'linux' }
  try {
    const status = await post(token, { ...payload, clientEventId })
    if (!ok2xx(status)) enqueue(clientEventId, payload)
  } catch (err) {
    deps.consoleLine(`[ConnectivityReporter] 回報失敗,enqueue for retry ${event.eventType} ${String((err as Error)?.message ?? err)}`)
    enqueue(clientEventId, payload)
  }
  await flushConnectivityQueue()
}
