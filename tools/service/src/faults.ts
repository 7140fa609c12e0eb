// Fault injection per call. A configuration maps a call ("METHOD /path/:param" as the route
// table names it, or "*" for every call) to a sequence of steps. Each step applies to its
// `times` next calls (default 1; "always" never runs out); the steps are used up in order, and a
// call with no step left behaves normally.
//
//   { "calls": { "POST /api/connection/ticket": [
//       { "times": 3, "status": 409, "errorCode": "MEMBER_NATIVE_POLICY_STALE", "retryAfterSeconds": 2 },
//       { "pass": true, "delayMs": 500 } ] } }

export interface FaultStep {
  times: number | 'always'
  /** Answer normally (after `delayMs`, if any). */
  pass?: boolean
  delayMs?: number
  /** Never answer; the connection stays open until the client gives up. */
  hang?: boolean
  /** Close the connection without an answer. */
  drop?: boolean
  /** Answer with this text as the body (not JSON), with `status` (default 200). */
  rawBody?: string
  /** The failure envelope: HTTP status (default 500), `code` (default the status), details. */
  status?: number
  code?: number
  msg?: string
  errorCode?: string
  reason?: string
  retryAfterSeconds?: number
  action?: string
  /** Revoke the calling member session, then answer normally (so with DEVICE_SESSION_REVOKED). */
  revoke?: boolean
  /** Expire the calling member's access token, then answer normally (so with TOKEN_EXPIRED). */
  expire?: boolean
  /** Run the call first (its effects stay), then answer with this step's failure, hang or drop. */
  afterCall?: boolean
}

export interface FaultConfig {
  calls: Record<string, FaultStep[]>
}

const STEP_KEYS: Record<string, 'boolean' | 'number' | 'string'> = {
  pass: 'boolean',
  delayMs: 'number',
  hang: 'boolean',
  drop: 'boolean',
  rawBody: 'string',
  status: 'number',
  code: 'number',
  msg: 'string',
  errorCode: 'string',
  reason: 'string',
  retryAfterSeconds: 'number',
  action: 'string',
  revoke: 'boolean',
  expire: 'boolean',
  afterCall: 'boolean',
}

/** Parses and checks a configuration (JSON text or value); throws with a readable message. */
export function parseFaultConfig(input: unknown): FaultConfig {
  let value = input
  if (typeof input === 'string') {
    try {
      value = JSON.parse(input)
    } catch (e) {
      throw new Error(`fault configuration is not JSON: ${(e as Error).message}`)
    }
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Error('fault configuration must be an object with "calls"')
  }
  const callsIn = (value as { calls?: unknown }).calls ?? {}
  if (typeof callsIn !== 'object' || callsIn === null || Array.isArray(callsIn)) {
    throw new Error('"calls" must be an object')
  }
  const calls: Record<string, FaultStep[]> = {}
  for (const [call, stepsIn] of Object.entries(callsIn as Record<string, unknown>)) {
    const list = Array.isArray(stepsIn) ? stepsIn : [stepsIn]
    calls[call] = list.map((s, i) => parseStep(s, `${call}[${i}]`))
  }
  return { calls }
}

function parseStep(s: unknown, where: string): FaultStep {
  if (typeof s !== 'object' || s === null || Array.isArray(s)) throw new Error(`${where}: a step must be an object`)
  const step: FaultStep = { times: 1 }
  for (const [k, v] of Object.entries(s as Record<string, unknown>)) {
    if (k === 'times') {
      if (v === 'always') step.times = 'always'
      else if (Number.isSafeInteger(v) && (v as number) > 0) step.times = v as number
      else throw new Error(`${where}: "times" must be a positive integer or "always"`)
      continue
    }
    const kind = STEP_KEYS[k]
    if (!kind) throw new Error(`${where}: unknown key "${k}"`)
    if (typeof v !== kind || (kind === 'number' && !Number.isFinite(v))) throw new Error(`${where}: "${k}" must be a ${kind}`)
    ;(step as unknown as Record<string, unknown>)[k] = v
  }
  if (step.status !== undefined && (!Number.isInteger(step.status) || step.status < 100 || step.status > 599)) {
    throw new Error(`${where}: "status" must be an HTTP status`)
  }
  if (step.delayMs !== undefined && (step.delayMs < 0 || step.delayMs > 600_000)) {
    throw new Error(`${where}: "delayMs" must be 0–600000`)
  }
  return step
}

/** The live fault table: steps are consumed as calls arrive. */
export class Faults {
  #calls = new Map<string, FaultStep[]>()

  replace(config: FaultConfig): void {
    this.#calls = new Map(Object.entries(config.calls).map(([k, v]) => [k, v.map((s) => ({ ...s }))]))
  }

  add(config: FaultConfig): void {
    for (const [k, v] of Object.entries(config.calls)) {
      this.#calls.set(k, [...(this.#calls.get(k) ?? []), ...v.map((s) => ({ ...s }))])
    }
  }

  clear(): void {
    this.#calls.clear()
  }

  /** Takes the step for one call of `route` (its own steps first, then "*"), or null. */
  take(route: string): FaultStep | null {
    for (const key of [route, '*']) {
      const steps = this.#calls.get(key)
      if (!steps || steps.length === 0) continue
      const step = steps[0]!
      if (step.times !== 'always') {
        step.times -= 1
        if (step.times <= 0) steps.shift()
      }
      if (steps.length === 0) this.#calls.delete(key)
      return step
    }
    return null
  }

  snapshot(): FaultConfig {
    return { calls: Object.fromEntries([...this.#calls].map(([k, v]) => [k, v.map((s) => ({ ...s }))])) }
  }
}
