// The hot swap of a renewed ticket: which credential values changed between two tickets for the
// same node, and replacing exactly those values inside a built profile. Anything that is not a
// clean one-to-one swap of long values is refused, so the running profile is only ever handed a
// copy of itself with its credentials replaced.

/** The five values a ticket is compared by. */
export interface TicketValues {
  ip: string
  port: number
  /** The node configuration text. */
  config: string
  token: string
  expired: number
}

export type Scalar = string | number
export type SwapPair = [Scalar, Scalar]
export type DiffRefusal = 'parse' | 'shape' | 'short-string' | 'numeric' | 'ambiguous'
export type SubstituteRefusal = 'no-match' | 'residual'

const MIN_STRING = 16
const MIN_NUMBER = 1e9

const key = (v: Scalar): string => (typeof v === 'string' ? `s:${v}` : `n:${v}`)
const kind = (v: unknown): string => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v)

class Refused extends Error {
  constructor(readonly reason: DiffRefusal | SubstituteRefusal) {
    super(reason)
  }
}

export function diffTicketInputs(a: TicketValues, b: TicketValues): { ok: true; pairs: SwapPair[] } | { ok: false; reason: DiffRefusal } {
  let ca: unknown
  let cb: unknown
  try {
    ca = JSON.parse(a.config)
    cb = JSON.parse(b.config)
  } catch {
    return { ok: false, reason: 'parse' }
  }
  const unchanged = new Set<string>()
  const changed = new Map<string, SwapPair>()
  const walk = (x: unknown, y: unknown): void => {
    const kx = kind(x)
    if (kx !== kind(y)) throw new Refused('shape')
    if (kx === 'array') {
      const xa = x as unknown[]
      const ya = y as unknown[]
      if (xa.length !== ya.length) throw new Refused('shape')
      xa.forEach((v, i) => walk(v, ya[i]))
      return
    }
    if (kx === 'object') {
      const xo = x as Record<string, unknown>
      const yo = y as Record<string, unknown>
      const xk = Object.keys(xo).sort()
      const yk = Object.keys(yo).sort()
      if (xk.length !== yk.length || xk.some((k, i) => k !== yk[i])) throw new Refused('shape')
      for (const k of xk) walk(xo[k], yo[k])
      return
    }
    if (x === y) {
      if (kx === 'string' || kx === 'number') unchanged.add(key(x as Scalar))
      return
    }
    if (kx === 'string') {
      if ((x as string).length < MIN_STRING || (y as string).length < MIN_STRING) throw new Refused('short-string')
    } else if (kx === 'number') {
      if (Math.abs(x as number) < MIN_NUMBER || Math.abs(y as number) < MIN_NUMBER) throw new Refused('numeric')
    } else throw new Refused('shape')
    const k = key(x as Scalar)
    const had = changed.get(k)
    if (had && had[1] !== y) throw new Refused('ambiguous')
    changed.set(k, [x as Scalar, y as Scalar])
  }
  try {
    walk([a.ip, a.port, ca, a.token, a.expired], [b.ip, b.port, cb, b.token, b.expired])
  } catch (e) {
    if (e instanceof Refused) return { ok: false, reason: e.reason as DiffRefusal }
    throw e
  }
  for (const k of changed.keys()) if (unchanged.has(k)) return { ok: false, reason: 'ambiguous' }
  return { ok: true, pairs: [...changed.values()] }
}

export function substituteTicketValues<P>(profile: P, pairs: SwapPair[]): { ok: true; profile: P; replaced: number } | { ok: false; reason: SubstituteRefusal } {
  const map = new Map(pairs.map(([o, n]) => [key(o), n] as const))
  let replaced = 0
  const walk = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(walk)
    if (v !== null && typeof v === 'object') {
      const out: Record<string, unknown> = {}
      for (const [k, x] of Object.entries(v as Record<string, unknown>)) out[k] = walk(x)
      return out
    }
    if (typeof v === 'string' || typeof v === 'number') {
      const n = map.get(key(v))
      if (n !== undefined) {
        replaced++
        return n
      }
    }
    return v
  }
  const out = walk(profile) as P
  if (pairs.length > 0 && replaced === 0) return { ok: false, reason: 'no-match' }
  const text = JSON.stringify(out)
  for (const [o] of pairs) if (text.includes(String(o))) return { ok: false, reason: 'residual' }
  return { ok: true, profile: out, replaced }
}

/** An error a wrapped rebuild throws when the base pairs no longer fit what it built. */
export class TicketSwapError extends Error {
  constructor(reason: string) {
    super(`ticket-swap-${reason}`)
    this.name = `ticket-swap-${reason}`
  }
}

// Later rebuilds (a routing-mode switch) go through the connection's original rebuild function and
// get the base pairs applied, so they carry the newest credentials.
export function wrapRebuild<M, P>(original: (mode: M) => P, basePairs: SwapPair[]): (mode: M) => P {
  return (mode: M): P => {
    const built = original(mode)
    const r = substituteTicketValues(built, basePairs)
    if (!r.ok) throw new TicketSwapError(r.reason)
    return r.profile
  }
}
