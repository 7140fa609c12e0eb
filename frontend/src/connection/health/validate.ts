// Data-plane validation after a connect: the public address must turn into the node's exit (or,
// when the node names none, differ from the address read before the tunnel opened). The tunnel
// stays up whatever the outcome; the home screen says honestly whether it was confirmed.
import type { ServerEntry } from '../../servers/list'
import { isObj } from '../../api/member'

export const VALIDATION_READS = 40
export const VALIDATION_GAP_MS = 1000

const ipList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '').map((x) => x.trim()) : [])

/** The server entry as the ticket left it: the list's fields and perhaps exit addresses of its own. */
export type ValidationEntry = Pick<ServerEntry, 'id' | 'reportNodeId' | 'config'> & { expectedExitIps?: unknown; egressIps?: unknown }

/** The addresses traffic of this entry may leave from; empty when the entry names none. */
export function expectedExitIps(entry: ValidationEntry): string[] {
  const own = ipList(entry.expectedExitIps)
  if (own.length) return own
  const egress = ipList(entry.egressIps)
  if (egress.length) return egress
  let cfg: unknown
  try {
    cfg = JSON.parse(entry.config || '{}')
  } catch {
    return []
  }
  if (!isObj(cfg)) return []
  const out = [...ipList(cfg.expectedExitIps), ...ipList(cfg.egressIps)]
  const protocols = Array.isArray(cfg.protocols) ? cfg.protocols : []
  for (const p of protocols) {
    if (!isObj(p) || (p.type !== 'hysteria2' && p.protocol !== 'hysteria2')) continue
    if (isObj(p.productionProof)) out.push(...ipList(p.productionProof.exitIps))
    out.push(...ipList(p.expectedExitIps), ...ipList(p.egressIps))
  }
  return [...new Set(out)]
}

/** An answer of the public-address lookup that names an address. */
export function countableIp(v: unknown): v is string {
  return typeof v === 'string' && v !== '' && v !== 'unknown' && /^[0-9a-fA-F.:]+$/.test(v)
}

/** Does this answer show the traffic leaving through the tunnel? */
export function exitConfirmed(answer: string, before: string, expected: string[]): boolean {
  if (expected.length) return expected.includes(answer)
  if (!countableIp(before)) return true
  return answer !== before
}

export function validationError(before: string, current: string, expected: string[]): string {
  const b = countableIp(before) ? before : 'unknown'
  const c = countableIp(current) ? current : 'unknown'
  const tail = expected.length ? ` expected=${expected.join(',')}` : ''
  return `desktop data-plane validation failed: previous=${b} current=${c}${tail}`
}

export interface ValidationNeeds {
  readIp: () => Promise<string>
  sleep: (ms: number) => Promise<void>
  /** False once the connection the validation started on has changed or ended. */
  stillOurs: () => boolean
}

export type ValidationResult = { kind: 'verified'; ip: string } | { kind: 'failed'; error: string } | { kind: 'dropped' }

/** Reads the public address up to 40 times, 1 s apart; stops reading when the connection changes. */
export async function readUntilExit(n: ValidationNeeds, before: string, expected: string[]): Promise<ValidationResult> {
  let last = ''
  for (let i = 0; i < VALIDATION_READS; i++) {
    if (i > 0) await n.sleep(VALIDATION_GAP_MS)
    if (!n.stillOurs()) return { kind: 'dropped' }
    let got = ''
    try {
      got = String((await n.readIp()) ?? '').trim()
    } catch {
      got = ''
    }
    if (!n.stillOurs()) return { kind: 'dropped' }
    if (!countableIp(got)) continue
    last = got
    if (exitConfirmed(got, before, expected)) return { kind: 'verified', ip: got }
  }
  return { kind: 'failed', error: validationError(before, last, expected) }
}
