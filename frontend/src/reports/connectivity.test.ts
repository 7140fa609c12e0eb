import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  CONNECTIVITY_QUEUE_KEY, QUEUE_MAX_AGE_MS, RETRY_INTERVAL_MS, configureConnectivityReporter, enqueue, flushConnectivityQueue,
  readQueue, reportConnectivity, resetConnectivityReporter, type QueueEntry,
} from './connectivity'

// A fake service: each request takes the next scripted answer (a status, 'drop' for a transport
// failure, or a promise to hold the request open); the default is 200.
interface Sent { headers: Record<string, string>; body: Record<string, unknown> }
let sent: Sent[] = []
let script: Array<number | 'drop' | Promise<number>> = []
let clock = 1_000_000_000_000
let ids = 0

beforeEach(() => {
  localStorage.clear()
  resetConnectivityReporter()
  sent = []
  script = []
  ids = 0
  configureConnectivityReporter({ token: () => 'tok', now: () => clock, uuid: () => `ev-${++ids}`, consoleLine: () => {} })
  vi.stubGlobal('fetch', async (_path: string, init: RequestInit) => {
    sent.push({ headers: init.headers as Record<string, string>, body: JSON.parse(init.body as string) })
    const next = script.shift() ?? 200
    if (next === 'drop') throw new TypeError('Load failed')
    return new Response('{"code":0,"data":{}}', { status: await next })
  })
})
afterEach(() => {
  resetConnectivityReporter()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

const payload = { nodeId: 7, eventType: 'connect_fail' as const, errorCode: 'x', platform: 'linux' as const }
function seed(n: number, enqueuedAt = clock): void {
  const q: QueueEntry[] = Array.from({ length: n }, (_, i) => ({ clientEventId: `q-${i}`, enqueuedAt, attempts: 1, payload }))
  localStorage.setItem(CONNECTIVITY_QUEUE_KEY, JSON.stringify(q))
}
const queuedIds = () => readQueue().map((e) => e.clientEventId)

describe('reportConnectivity', () => {
  it('sends the event alone with only the two headers and platform linux', async () => {
    await reportConnectivity({ nodeId: 12, eventType: 'connect_success', protocol: 'sk6' })
    expect(sent).toEqual([{
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' },
      body: { nodeId: 12, eventType: 'connect_success', protocol: 'sk6', platform: 'linux', clientEventId: 'ev-1' },
    }])
    expect(readQueue()).toEqual([])
  })

  it('does nothing without a token', async () => {
    configureConnectivityReporter({ token: () => null })
    await reportConnectivity({ nodeId: 1, eventType: 'connect_success', protocol: 'sk6' })
    expect(sent).toEqual([])
  })

  it.each([[500], ['drop' as const]])('queues the event when the send fails (%s) and keeps it across the flush', async (fail) => {
    script = [fail, fail]
    await reportConnectivity({ nodeId: 3, eventType: 'connect_fail', errorCode: 'E' })
    expect(readQueue()).toEqual([{ clientEventId: 'ev-1', enqueuedAt: clock, attempts: 2, payload: { nodeId: 3, eventType: 'connect_fail', errorCode: 'E', platform: 'linux' } }])
    // The next timer tick delivers it.
    await flushConnectivityQueue()
    expect(readQueue()).toEqual([])
    expect(sent.at(-1)!.body.clientEventId).toBe('ev-1')
  })

  it('retries from the 5-minute timer', async () => {
    vi.useFakeTimers()
    script = [500, 500]
    await reportConnectivity({ nodeId: 3, eventType: 'connect_fail', errorCode: 'E' })
    expect(queuedIds()).toEqual(['ev-1'])
    await vi.advanceTimersByTimeAsync(RETRY_INTERVAL_MS)
    expect(queuedIds()).toEqual([])
  })
})

describe('queue', () => {
  it('drops entries 24 h old when an entry is added, and the oldest beyond 200', () => {
    seed(200)
    enqueue('new', payload)
    expect(readQueue()).toHaveLength(200)
    expect(queuedIds()[0]).toBe('q-1')
    expect(queuedIds().at(-1)).toBe('new')

    clock += QUEUE_MAX_AGE_MS
    enqueue('later', payload)
    expect(queuedIds()).toEqual(['later'])
  })

  it('treats an unreadable queue as empty and skips entries of the wrong shape', () => {
    localStorage.setItem(CONNECTIVITY_QUEUE_KEY, '{oops')
    expect(readQueue()).toEqual([])
    expect(localStorage.getItem(CONNECTIVITY_QUEUE_KEY)).toBeNull()
    localStorage.setItem(CONNECTIVITY_QUEUE_KEY, JSON.stringify([{ clientEventId: 1 }, { clientEventId: 'a', enqueuedAt: 1, attempts: 1, payload }]))
    expect(queuedIds()).toEqual(['a'])
  })

  it('uploads in batches of at most 50', async () => {
    seed(120)
    await flushConnectivityQueue()
    expect(sent.map((s) => (s.body.events as unknown[]).length)).toEqual([50, 50, 20])
    expect((sent[0].body.events as Array<Record<string, unknown>>)[0]).toEqual({ ...payload, clientEventId: 'q-0' })
    expect(readQueue()).toEqual([])
  })

  it('a refused batch (400) goes entry by entry, and so does every later upload', async () => {
    seed(3)
    script = [400]
    await flushConnectivityQueue()
    expect(sent.map((s) => s.body.clientEventId ?? 'batch')).toEqual(['batch', 'q-0', 'q-1', 'q-2'])
    seed(2)
    sent = []
    await flushConnectivityQueue()
    expect(sent.map((s) => s.body.clientEventId)).toEqual(['q-0', 'q-1'])
  })

  it('in single mode removes what got through before a failure and counts an attempt on the rest', async () => {
    seed(3)
    script = [400, 200, 500]
    await flushConnectivityQueue()
    expect(readQueue().map((e) => [e.clientEventId, e.attempts])).toEqual([['q-1', 2], ['q-2', 2]])
  })

  it('a failed batch keeps every entry with one more attempt', async () => {
    seed(2)
    script = ['drop']
    await flushConnectivityQueue()
    expect(readQueue().map((e) => e.attempts)).toEqual([2, 2])
  })

  it('is single-flight, and an entry added during an upload survives it', async () => {
    seed(2)
    let release!: (s: number) => void
    script = [new Promise<number>((r) => { release = r })]
    const a = flushConnectivityQueue()
    const b = flushConnectivityQueue()
    expect(b).toBe(a)
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    enqueue('mid', payload)
    release(200)
    await a
    // The batch was removed by id; the new entry went with the next round.
    expect(sent).toHaveLength(2)
    expect(sent[1].body.clientEventId).toBe('mid')
    expect(readQueue()).toEqual([])
  })
})
