// Everything the connection store reaches outside itself — the native operations, the member
// session, the clock, timers, the redraw wait, window events and local storage — replaceable under
// test. Every piece of the store reads them through `vpnDeps()` at the moment of use, so a test
// may swap a part after the store exists.
import { signedOutPort, type MemberPort } from './member'
import { nativeOps, type NativeOps } from './native'
import { onResume } from '../shell/resume'

export interface VpnDeps {
  native: NativeOps
  member: MemberPort
  now: () => number
  /** The page's monotonic clock (ages and cool-downs within one run of the page). */
  mono: () => number
  /** Uniform in [0, 1) (the re-ticketing's delays; seeded under test). */
  random: () => number
  sleep: (ms: number) => Promise<void>
  /** Lets the screen draw once. */
  frame: () => Promise<void>
  dispatch: (name: string) => void
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null
  /** Subscribes to the window's resume (shown again, focused, back online). */
  onResume: (fn: (trigger: string) => void) => () => void
}

const realDeps = (): VpnDeps => ({
  native: nativeOps,
  member: signedOutPort,
  now: () => Date.now(),
  mono: () => performance.now(),
  random: () => Math.random(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  frame: () => redrawOnce(),
  dispatch: (name) => {
    if (typeof window !== 'undefined') window.dispatchEvent(new Event(name))
  },
  storage: typeof localStorage !== 'undefined' ? localStorage : null,
  onResume,
})

// Waits for the next frame, at most `ms`: a window hidden in the tray draws no frames, and a
// connect started from there must not wait for one.
export function redrawOnce(ms = 100): Promise<void> {
  return new Promise((r) => {
    const timer = setTimeout(r, ms)
    if (typeof requestAnimationFrame === 'function') {
      requestAnimationFrame(() => {
        clearTimeout(timer)
        r()
      })
    }
  })
}

let current: VpnDeps = realDeps()

/** The store's outside parts as configured now. */
export function vpnDeps(): VpnDeps {
  return current
}

// Replaces some of the store's outside parts (the member session when it lands, fakes in tests).
export function configureVpnStore(part: Partial<VpnDeps>): void {
  current = { ...current, ...part }
}
export function resetVpnDeps(): void {
  current = realDeps()
}

// Within one connect the upstream host and the raw device id are asked for once; `reset` starts
// the next connect.
export function perConnectCalls() {
  let upstreamHostCall: Promise<string> | null = null
  let deviceIdCall: Promise<string> | null = null
  return {
    upstreamHost: (): Promise<string> => (upstreamHostCall ??= current.native.GetUpstreamHost()),
    rawDeviceId: (): Promise<string> => (deviceIdCall ??= current.native.GetDeviceID().then((v) => String(v ?? '').trim())),
    reset(): void {
      upstreamHostCall = null
      deviceIdCall = null
    },
  }
}
export type PerConnectCalls = ReturnType<typeof perConnectCalls>
