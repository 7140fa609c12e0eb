import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { startVisibleTicker } from './visibleTicker'

let state: DocumentVisibilityState = 'visible'
const setVisibility = (s: DocumentVisibilityState) => {
  state = s
  document.dispatchEvent(new Event('visibilitychange'))
}

describe('startVisibleTicker', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    state = 'visible'
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
  })
  afterEach(() => vi.useRealTimers())

  it('ticks while visible, arms no timer while hidden, and ticks at once when shown again', () => {
    const fn = vi.fn()
    const stop = startVisibleTicker(fn, 1000)
    vi.advanceTimersByTime(3000)
    expect(fn).toHaveBeenCalledTimes(3)

    setVisibility('hidden')
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(60_000)
    expect(fn).toHaveBeenCalledTimes(3)

    setVisibility('visible')
    expect(fn).toHaveBeenCalledTimes(4)
    // A second "visible" event does not start a second timer.
    setVisibility('visible')
    expect(vi.getTimerCount()).toBe(1)
    vi.advanceTimersByTime(2000)
    expect(fn).toHaveBeenCalledTimes(6)
    stop()
  })

  it('started hidden waits for the page to show; stopped, it stays stopped', () => {
    state = 'hidden'
    const fn = vi.fn()
    const stop = startVisibleTicker(fn, 1000)
    expect(vi.getTimerCount()).toBe(0)
    setVisibility('visible')
    expect(fn).toHaveBeenCalledTimes(1)
    stop()
    expect(vi.getTimerCount()).toBe(0)
    setVisibility('hidden')
    setVisibility('visible')
    vi.advanceTimersByTime(5000)
    expect(fn).toHaveBeenCalledTimes(1)
  })
})
