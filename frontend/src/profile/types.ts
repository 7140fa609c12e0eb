// Shared shapes of the profile builder.

// One outbound of the core profile, as the core reads it.
export type Outbound = Record<string, unknown> & { type: string; tag: string }

export interface VlessDropReport {
  status: 'acl_dropped_vless'
  nodeId: string
  tags: string[]
}

export type LogLevel = 'debug' | 'info' | 'warn' | 'error'

// What the builder takes from the rest of the UI. Everything it would otherwise reach for itself
// (randomness, the clock, the app log, the diagnostic report) comes through here, so a build is
// reproducible under test.
export interface BuilderDeps {
  // Uniform in [0, 1): selection-group jitter and TLS fingerprint rotation.
  random: () => number
  // Milliseconds since the Unix epoch.
  now: () => number
  // The app log of the connection flow.
  log: (level: LogLevel, line: string) => void
  // An automatic diagnostic report when the member's tier removed VLESS legs.
  reportVlessDropped?: (detail: VlessDropReport) => void
}

export function defaultDeps(log: BuilderDeps['log']): BuilderDeps {
  return { random: Math.random, now: Date.now, log }
}
