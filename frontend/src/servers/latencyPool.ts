// Node latency measurement as a pool: at most PROBE_SLOTS probes in flight, a slot freed by an
// answer starts the next target at once, every result handed on as it ends, and the automatic
// choice decided as soon as no probe still pending can change it.
//
// Why a pending probe can be ruled out: `MeasureNodeLatency` reports the connect time it saw (whole
// ms, truncated), and that connect cannot be shorter than the time the call has been pending minus
// the bridge's own delay on the way in and out, which DECIDE_MARGIN_MS covers. A probe pending for
// t ms therefore reports at least t − margin. A later entry is ruled out once that reaches the best
// known latency (a tie goes to the earlier entry); an earlier entry only once it passes it, since
// it would win a tie. When every pending probe that could matter is ruled out, the choice is the
// one the complete measurement would give.
import { chooseSmart, isProbeTarget, type ServerEntry, type SmartChoice } from './list'

export const PROBE_SLOTS = 6
export const DECIDE_MARGIN_MS = 5

/** A probe's answer as a latency in whole ms, or null for a failed measurement. */
export function probeLatency(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.round(v) : null
}

/**
 * The automatic choice once it can no longer change, else how long to wait before asking again.
 * `known` holds the ended probes (ms or null); `pendingSince` the probes without a result, with
 * the moment of their call (null: not called yet). Entries in neither keep their own latency.
 * `waitMs` is null when only a probe's end can settle it.
 */
export function settledChoice(
  entries: readonly ServerEntry[],
  known: ReadonlyMap<number, number | null>,
  pendingSince: ReadonlyMap<number, number | null>,
  now: number,
  marginMs = DECIDE_MARGIN_MS,
): { choice: SmartChoice } | { choice: null; waitMs: number | null } {
  const view = entries.map((e) =>
    pendingSince.has(e.id) ? { ...e, latencyMs: null } : known.has(e.id) ? { ...e, latencyMs: known.get(e.id) ?? null } : e,
  )
  const current = chooseSmart(view, true)
  const best = current.reason === 'lowest' ? current.chosen : null
  const bestAt = best ? view.indexOf(best) : -1
  let waitMs = 0
  for (let i = 0; i < view.length; i++) {
    const e = view[i]
    if (!pendingSince.has(e.id)) continue
    if (e.health !== null && e.health !== undefined && e.health !== 'healthy') continue // never chosen by latency
    const since = pendingSince.get(e.id) ?? null
    if (best === null || since === null) return { choice: null, waitMs: null }
    // An earlier entry wins a tie, so it must be ruled out one ms above the best.
    const mustReach = (best.latencyMs as number) + (i < bestAt ? 1 : 0)
    const floor = now - since - marginMs
    if (floor < mustReach) waitMs = Math.max(waitMs, mustReach - floor)
  }
  return waitMs > 0 ? { choice: null, waitMs } : { choice: current }
}

export type LatencyRunEnd =
  | { kind: 'complete'; targets: number; ok: number }
  | { kind: 'superseded' }
  | { kind: 'aborted'; status: string; targets: number }

export type LatencyDecision =
  | { kind: 'decided'; choice: SmartChoice; pending: number; afterMs: number }
  | { kind: 'ended'; end: LatencyRunEnd }

export interface LatencyRunHooks {
  measure(host: string, port: number): Promise<number>
  now(): number
  /** False once a newer measurement started or the list changed scope: the run ends silently. */
  current(): boolean
  status(): string
  /** One target's result, applied to the list as it arrives. */
  apply(id: number, latencyMs: number | null): void
}

export interface LatencyRun {
  targets: number
  /** The automatic choice as soon as it is settled, or how the run ended before that. */
  decision: Promise<LatencyDecision>
  /** The end of the last probe, or of the run when it was superseded or aborted. */
  done: Promise<LatencyRunEnd>
}

/**
 * Measures the probe targets among `entries` (the caller has checked the status). Supersede and
 * abort are checked whenever a probe ends and when a pending decision comes due; after either,
 * nothing more is applied and no further probe starts.
 */
export function runLatencyPool(entries: readonly ServerEntry[], hooks: LatencyRunHooks): LatencyRun {
  const targets = entries.filter(isProbeTarget)
  const known = new Map<number, number | null>()
  const pendingSince = new Map<number, number | null>(targets.map((t) => [t.id, null]))
  const startedAt = hooks.now()
  let next = 0
  let ok = 0
  let ended = false
  let decided = false
  let timer: ReturnType<typeof setTimeout> | null = null
  let resolveDecision!: (d: LatencyDecision) => void
  let resolveDone!: (e: LatencyRunEnd) => void
  const decision = new Promise<LatencyDecision>((r) => (resolveDecision = r))
  const done = new Promise<LatencyRunEnd>((r) => (resolveDone = r))

  const clearTimer = (): void => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  const finish = (end: LatencyRunEnd): void => {
    ended = true
    clearTimer()
    if (!decided) resolveDecision({ kind: 'ended', end })
    decided = true
    resolveDone(end)
  }
  // Supersede and abort; true while the run goes on.
  const stillValid = (): boolean => {
    if (!hooks.current()) {
      finish({ kind: 'superseded' })
      return false
    }
    const status = hooks.status()
    if (status !== 'disconnected') {
      finish({ kind: 'aborted', status, targets: targets.length })
      return false
    }
    return true
  }
  const evaluate = (): void => {
    if (decided) return
    clearTimer()
    const now = hooks.now()
    const s = settledChoice(entries, known, pendingSince, now)
    if (s.choice) {
      decided = true
      resolveDecision({ kind: 'decided', choice: s.choice, pending: pendingSince.size, afterMs: now - startedAt })
    } else if (s.waitMs !== null) {
      timer = setTimeout(() => {
        timer = null
        if (stillValid()) evaluate()
      }, s.waitMs)
    }
  }
  const launch = (t: ServerEntry): void => {
    pendingSince.set(t.id, hooks.now())
    // A call that throws at once counts as a failed probe, like one that rejects.
    new Promise<number>((resolve) => resolve(hooks.measure(t.probeIp as string, t.probePort as number)))
      .then(probeLatency, () => null)
      .then((ms) => {
        if (ended || !stillValid()) return
        pendingSince.delete(t.id)
        known.set(t.id, ms)
        if (ms !== null) ok++
        hooks.apply(t.id, ms)
        if (next < targets.length) launch(targets[next++])
        evaluate()
        if (pendingSince.size === 0) finish({ kind: 'complete', targets: targets.length, ok })
      })
  }

  while (next < targets.length && next < PROBE_SLOTS) launch(targets[next++])
  evaluate()
  if (targets.length === 0) finish({ kind: 'complete', targets: 0, ok: 0 })
  return { targets: targets.length, decision, done }
}
