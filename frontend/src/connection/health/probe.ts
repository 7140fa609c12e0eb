// The tunnel probe: the native side's view of the engine (is the pipe alive, how old is the last
// status sample), and the connection key every health result is checked against.
import type { NativeOps } from '../native'

export interface TunnelProbe {
  probed: boolean
  pipeAlive: boolean
  /** Age of the last status sample in ms on the boot-time clock; −1 when unknown. */
  sampleAgeMs: number
  generation: string
}

export const DEAD_SAMPLE_AGE_MS = 30_000
const NOT_PROBED: TunnelProbe = { probed: false, pipeAlive: false, sampleAgeMs: -1, generation: '' }

/** Reads an answer of `GetStatus`. Older helpers answer a word; newer ones a JSON object. */
export function parseTunnelStatus(answer: unknown): TunnelProbe {
  if (typeof answer !== 'string') return NOT_PROBED
  const text = answer.trim()
  if (!text) return NOT_PROBED
  if (!text.startsWith('{')) {
    if (text === 'connected') return { probed: true, pipeAlive: true, sampleAgeMs: -1, generation: '' }
    if (text === 'disconnected' || text === 'invalid') return { probed: true, pipeAlive: false, sampleAgeMs: -1, generation: '' }
    return NOT_PROBED
  }
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return NOT_PROBED
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return NOT_PROBED
  const o = v as Record<string, unknown>
  const age = typeof o.sampleAgeMs === 'number' && Number.isFinite(o.sampleAgeMs) ? o.sampleAgeMs : -1
  return { probed: true, pipeAlive: o.pipeAlive === true, sampleAgeMs: age, generation: o.generation === undefined || o.generation === null ? '' : String(o.generation) }
}

/** Probed, and either the pipe is gone or the last sample is older than 30 s. */
export function isDead(p: TunnelProbe): boolean {
  return p.probed && (!p.pipeAlive || (p.sampleAgeMs >= 0 && p.sampleAgeMs > DEAD_SAMPLE_AGE_MS))
}

export async function probeTunnelStatus(native: Pick<NativeOps, 'GetStatus'>): Promise<TunnelProbe> {
  try {
    return parseTunnelStatus(await native.GetStatus())
  } catch {
    return NOT_PROBED
  }
}

/** The connection a check started on: its connect moment and the explicit-stop epoch. A result
 * is used only while both are still the same (and the tunnel is still up). */
export interface ConnectionKey {
  at: number | null
  epoch: number
}
export const sameKey = (a: ConnectionKey, b: ConnectionKey): boolean => a.at === b.at && a.epoch === b.epoch
