import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { MemberNode } from '../api/contract'
import { buildServerEntries, chooseSmart, isProbeTarget, type ServerEntry } from './list'
import { DECIDE_MARGIN_MS, PROBE_SLOTS, probeLatency, runLatencyPool, type LatencyDecision } from './latencyPool'

// How one node's probe behaves: it answers `answer` (or rejects) `at` ms after the call.
type Probe = { answer: number; at: number } | { reject: true; at: number } | null
interface Node {
  health?: string | null
  probe: Probe
  old?: number | null // the latency the list already holds
}
const TIMEOUT = 1500
// `bridge`: the delay the call spends outside the connect itself (never more than the margin).
const up = (ms: number, bridge = 2): Probe => ({ answer: ms, at: ms + bridge })
const dead: Probe = { answer: -1, at: TIMEOUT }
const refused: Probe = { reject: true, at: 1 }

function listOf(nodes: Node[]): { entries: ServerEntry[]; probeOf: Map<number, Probe> } {
  const wire: MemberNode[] = nodes.map((n, i) => ({
    nodeId: 100 + i,
    displayName: `N${i}`,
    region: '',
    probeIp: n.probe ? '127.0.0.1' : null,
    probePort: n.probe ? 2000 + i : null,
    health: (n.health === undefined ? 'healthy' : n.health) as MemberNode['health'],
  }))
  const entries = buildServerEntries(wire).map((e, i) => ({ ...e, latencyMs: nodes[i].old ?? null }))
  return { entries, probeOf: new Map(nodes.map((n, i) => [2000 + i, n.probe])) }
}

// The reference: every target measured in batches of six, each batch waiting for its slowest
// call, the results applied to the list, then the lowest healthy latency (or the fallback).
function lockstep(entries: ServerEntry[], probeOf: Map<number, Probe>) {
  const targets = entries.filter(isProbeTarget)
  const results = new Map<number, number | null>()
  let endsAt = 0
  for (let i = 0; i < targets.length; i += 6) {
    const batch = targets.slice(i, i + 6)
    endsAt += Math.max(...batch.map((t) => probeOf.get(t.probePort as number)!.at))
    for (const t of batch) {
      const p = probeOf.get(t.probePort as number)!
      results.set(t.id, 'reject' in p ? null : probeLatency(p.answer))
    }
  }
  const list = entries.map((e) => (results.has(e.id) ? { ...e, latencyMs: results.get(e.id) ?? null } : e))
  return { list, choice: chooseSmart(list, true), endsAt }
}

// `tick`: fake-clock steps per ms, for connect times between whole ms.
async function runPool(entries: ServerEntry[], probeOf: Map<number, Probe>, tick = 1) {
  let inFlight = 0
  let maxInFlight = 0
  const calls: Array<{ port: number; at: number }> = []
  let list = entries
  const run = runLatencyPool(entries, {
    measure: (_host, port) => {
      const p = probeOf.get(port)!
      calls.push({ port, at: Date.now() / tick })
      maxInFlight = Math.max(maxInFlight, ++inFlight)
      return new Promise<number>((resolve, reject) =>
        setTimeout(() => {
          inFlight--
          if ('reject' in p) reject(new Error('refused'))
          else resolve(p.answer)
        }, Math.round(p.at * tick)),
      )
    },
    now: () => Date.now() / tick,
    current: () => true,
    status: () => 'disconnected',
    apply: (id, ms) => {
      list = list.map((e) => (e.id === id ? { ...e, latencyMs: ms } : e))
    },
  })
  let decision: LatencyDecision | null = null
  void run.decision.then((d) => (decision = d))
  await vi.advanceTimersByTimeAsync(10 * TIMEOUT * tick)
  return { decision: decision as LatencyDecision | null, end: await run.done, list: () => list, maxInFlight, calls }
}

beforeEach(() => vi.useFakeTimers({ now: 0 }))
afterEach(() => vi.useRealTimers())

describe('latency pool and the automatic choice', () => {
  // `by`: the decision is made no later than this many ms after the start (the dead nodes run to
  // the time-out of 1500 ms).
  const rows: Array<{ name: string; nodes: Node[]; by: number }> = [
    { name: 'a dead node among healthy ones: chosen at the best latency, not at the time-out', nodes: [{ probe: up(40) }, { probe: up(12) }, { probe: dead }, { probe: up(25) }, { probe: up(18) }, { probe: up(30) }], by: 12 + 2 + DECIDE_MARGIN_MS + 1 },
    { name: 'every probe fails: the first healthy entry, at the time-out', nodes: [{ health: null, probe: dead }, { probe: refused }, { probe: dead }], by: TIMEOUT },
    { name: 'a tie with an earlier entry still pending: the earlier entry wins', nodes: [{ probe: up(20, 4) }, { probe: up(20, 0) }, { probe: dead }], by: 20 + DECIDE_MARGIN_MS },
    { name: 'a later entry answering the same latency never wins the tie', nodes: [{ probe: up(20, 0) }, { probe: up(20, 4) }, { probe: dead }], by: 20 + DECIDE_MARGIN_MS },
    { name: 'slow but best (pending past the best known, answering under it): chosen', nodes: [{ probe: up(12, 0) }, { probe: up(10, 4) }, { probe: dead }], by: 10 + DECIDE_MARGIN_MS },
    {
      name: 'a freed slot starts the next target at once; the late-called best is chosen',
      nodes: [{ probe: dead }, { probe: dead }, { probe: dead }, { probe: dead }, { probe: dead }, { probe: up(30) }, { probe: up(5) }, { probe: up(40) }],
      by: 39 + 5 + DECIDE_MARGIN_MS, // the last target is called at 39, when the best (5) answers
    },
    {
      name: 'more targets than slots, several dead',
      nodes: [{ probe: up(50) }, { probe: dead }, { probe: dead }, { probe: up(3) }, { probe: dead }, { probe: dead }, { probe: up(7) }, { probe: up(2) }, { probe: up(9) }],
      by: 30,
    },
    { name: 'a node that is not healthy never holds the choice back', nodes: [{ health: 'degraded', probe: dead }, { probe: up(15) }], by: 17 },
    { name: 'nothing healthy to measure: the first entry at once', nodes: [{ health: 'degraded', probe: dead }, { health: 'maintenance', probe: dead }], by: 0 },
    { name: 'an entry without a probe endpoint keeps its latency and bounds the wait', nodes: [{ probe: null, old: 8 }, { probe: dead }, { probe: up(30) }], by: 8 + DECIDE_MARGIN_MS },
    { name: 'no targets at all: the list as it is', nodes: [{ probe: null, old: 9 }, { probe: null, old: 4 }], by: 0 },
  ]

  it.each(rows)('$name', async ({ nodes, by }) => {
    const { entries, probeOf } = listOf(nodes)
    const want = lockstep(entries, probeOf)
    const got = await runPool(entries, probeOf)
    expect(got.decision?.kind).toBe('decided')
    if (got.decision?.kind !== 'decided') return
    expect({ id: got.decision.choice.chosen?.id, reason: got.decision.choice.reason }).toEqual({ id: want.choice.chosen?.id, reason: want.choice.reason })
    expect(got.decision.afterMs).toBeLessThanOrEqual(by)
    // Whatever was still running at the decision ends in the background; the list gets every figure.
    expect(got.list().map((e) => e.latencyMs)).toEqual(want.list.map((e) => e.latencyMs))
    const targets = entries.filter(isProbeTarget).length
    expect(got.end).toEqual({ kind: 'complete', targets, ok: want.list.filter((e) => isProbeTarget(e) && e.latencyMs !== null).length })
    expect(got.maxInFlight).toBeLessThanOrEqual(PROBE_SLOTS)
  })

  it('an earlier entry whose connect took a fraction of a ms over the best still wins the tie', async () => {
    // Both report 20 ms; the earlier one's connect took 20.6 ms and its answer spent 4.8 ms in the
    // bridge, so it arrives at 25.4 ms, after the later one has been the best for 5 ms.
    const { entries, probeOf } = listOf([{ probe: { answer: 20, at: 20.6 + 4.8 } }, { probe: { answer: 20, at: 20 } }, { probe: dead }])
    const got = await runPool(entries, probeOf, 10)
    expect(got.decision?.kind === 'decided' && got.decision.choice.chosen?.id).toBe(lockstep(entries, probeOf).choice.chosen?.id)
  })

  it('keeps six probes in flight: each answer starts the next target at that moment', async () => {
    const { entries, probeOf } = listOf([{ probe: dead }, { probe: up(10) }, { probe: up(20) }, { probe: dead }, { probe: dead }, { probe: dead }, { probe: up(1) }, { probe: up(1) }, { probe: dead }])
    const got = await runPool(entries, probeOf)
    expect(got.maxInFlight).toBe(PROBE_SLOTS)
    expect(got.calls.map((c) => c.at)).toEqual([0, 0, 0, 0, 0, 0, 12, 15, 18])
  })

  it('a bridge call that throws at once counts as a failed probe', async () => {
    const { entries } = listOf(Array.from({ length: 8 }, () => ({ probe: up(3) })))
    const run = runLatencyPool(entries, {
      measure: (_h, port) => {
        if (port % 2) throw new Error('bridge gone')
        return Promise.resolve(3)
      },
      now: () => Date.now(),
      current: () => true,
      status: () => 'disconnected',
      apply: () => {},
    })
    await vi.advanceTimersByTimeAsync(0)
    expect(await run.done).toEqual({ kind: 'complete', targets: 8, ok: 4 })
    expect(await run.decision).toMatchObject({ kind: 'decided', choice: { reason: 'lowest', chosen: { id: 100 } } })
  })

  it('matches the batch-by-batch choice on random lists (ties, health, failures, cached values)', async () => {
    let seed = 38
    const rand = (n: number): number => {
      // mulberry32
      seed = (seed + 0x6d2b79f5) | 0
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
      return (((t ^ (t >>> 14)) >>> 0) % n)
    }
    for (let round = 0; round < 300; round++) {
      const nodes: Node[] = Array.from({ length: 1 + rand(13) }, () => {
        const health = [null, 'healthy', 'healthy', 'healthy', 'degraded'][rand(5)]
        const kind = rand(6)
        // A connect of e ms (to the tenth) reports floor(e) and arrives up to the margin later.
        // Few distinct values and bridges often at the margin, so that ties and bounds meet.
        const e = 1 + rand(30) / 10
        const bridge = rand(2) ? DECIDE_MARGIN_MS : rand(DECIDE_MARGIN_MS * 10 + 1) / 10
        const probe = kind === 0 ? dead : kind === 1 ? refused : kind === 2 ? null : { answer: Math.floor(e), at: e + bridge }
        return { health, probe, old: rand(3) === 0 ? 1 + rand(4) : null }
      })
      const { entries, probeOf } = listOf(nodes)
      const want = lockstep(entries, probeOf)
      const got = await runPool(entries, probeOf, 10)
      const seen = got.decision?.kind === 'decided' ? got.decision.choice.chosen?.id : got.decision?.kind
      expect(seen, JSON.stringify(nodes)).toBe(want.choice.chosen?.id)
      expect(got.list().map((e) => e.latencyMs)).toEqual(want.list.map((e) => e.latencyMs))
      if (got.decision?.kind === 'decided') expect(got.decision.afterMs).toBeLessThanOrEqual(want.endsAt + 0.1) // one tick of the clock
    }
  })
})
