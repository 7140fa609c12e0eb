// The shell's native bridge as the page sees it: window.go.main.<Object>.<Op> and window.runtime,
// injected by the desktop shell before any script of the page runs.
import type { QmRuntime } from './runtime'

type NativeOperation = (...args: unknown[]) => Promise<unknown>

declare global {
  interface Window {
    go?: { main: Record<string, Record<string, NativeOperation>> }
    runtime?: QmRuntime
  }
}

// Calls a bound operation; the promise rejects with the native error's exact text (both
// `err.message` and `String(err)`).
export function callNative<T>(object: string, op: string, ...args: unknown[]): Promise<T> {
  const fn = window.go?.main?.[object]?.[op]
  if (!fn) return Promise.reject(new Error(`native bridge unavailable: ${object}.${op}`))
  return fn(...args) as Promise<T>
}
