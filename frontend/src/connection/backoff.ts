// Back-off windows for ticket requests: one global window after the service said "rate limited",
// and one per node while the service is still preparing that node for the member. Module state,
// never persisted.
import { memberStarted } from './origins'

export type WindowKind = 'rate_limit' | 'pending'
export type WindowEndVia = 'expired' | 'replaced' | 'success' | 'override' | 'reset'

export interface BackoffWindow {
  kind: WindowKind
  node: string | null
  endsAt: number
  waitMs: number
  source: 'server' | 'default'
  attempts: number
}

export const GLOBAL_DEFAULT_MS = 5000
export const PENDING_DEFAULT_MS = 30000

export function windowWait(retryAfterSeconds: unknown, kind: WindowKind): { waitMs: number; source: 'server' | 'default' } {
  // Any stated wait counts, zero and negative ones too (clamped up to the 5 s floor).
  if (typeof retryAfterSeconds === 'number' && Number.isFinite(retryAfterSeconds)) {
    return { waitMs: Math.min(60000, Math.max(5000, Math.round(retryAfterSeconds * 1000))), source: 'server' }
  }
  return { waitMs: kind === 'rate_limit' ? GLOBAL_DEFAULT_MS : PENDING_DEFAULT_MS, source: 'default' }
}

export class TicketBackoff {
  global: BackoffWindow | null = null
  pending = new Map<string, BackoffWindow>()

  constructor(
    private now: () => number,
    private log: (line: string) => void,
  ) {}

  private end(w: BackoffWindow, via: WindowEndVia): void {
    if (w.attempts > 0) {
      this.log(`[ticket-backoff-window-end] kind=${w.kind} node=${w.node ?? '-'} via=${via} attempts=${w.attempts} end`)
    }
  }

  // Closes the windows that have run out.
  expire(): void {
    const t = this.now()
    if (this.global && t >= this.global.endsAt) {
      this.end(this.global, 'expired')
      this.global = null
    }
    for (const [node, w] of this.pending) {
      if (t >= w.endsAt) {
        this.end(w, 'expired')
        this.pending.delete(node)
      }
    }
  }

  // The window that refuses this attempt, counting the refusal; null when the attempt may go.
  refuse(node: string, origin: string, quick: boolean): { code: string; remainMs: number; window: BackoffWindow } | null {
    this.expire()
    let w: BackoffWindow | null = this.global
    let code = 'MEMBER_RATE_LIMIT_WINDOW'
    if (!w && memberStarted(origin) && quick) {
      w = this.pending.get(node) ?? null
      code = 'MEMBER_PENDING_WINDOW'
    }
    if (!w) return null
    w.attempts++
    const remainMs = Math.max(0, w.endsAt - this.now())
    if (w.attempts === 1) {
      this.log(`[ticket-backoff-blocked] kind=${w.kind} node=${node} origin=${origin} remain_ms=${remainMs} attempts=${w.attempts}`)
    }
    return { code, remainMs, window: w }
  }

  open(kind: WindowKind, node: string | null, retryAfterSeconds: unknown): BackoffWindow {
    const { waitMs, source } = windowWait(retryAfterSeconds, kind)
    const w: BackoffWindow = { kind, node, endsAt: this.now() + waitMs, waitMs, source, attempts: 0 }
    const old = kind === 'rate_limit' ? this.global : this.pending.get(node ?? '')
    if (old) this.end(old, 'replaced')
    if (kind === 'rate_limit') this.global = w
    else this.pending.set(node ?? '', w)
    this.log(`[ticket-backoff-open] kind=${kind} node=${node ?? '-'} wait_ms=${waitMs} source=${source}`)
    return w
  }

  // Closes a node's pending window (a ticket came, or the member overrode it).
  closePending(node: string, via: 'success' | 'override'): BackoffWindow | null {
    const w = this.pending.get(node)
    if (!w) return null
    this.end(w, via)
    this.pending.delete(node)
    return w
  }

  reset(): void {
    if (this.global) this.end(this.global, 'reset')
    for (const w of this.pending.values()) this.end(w, 'reset')
    this.global = null
    this.pending.clear()
  }

  remainMs(kind: WindowKind, node?: string): number {
    const w = kind === 'rate_limit' ? this.global : this.pending.get(node ?? '')
    return w ? Math.max(0, w.endsAt - this.now()) : 0
  }
}
