import { afterEach, describe, expect, it, vi } from 'vitest'
import { redrawOnce } from './deps'

describe('the redraw wait of a connect', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('does not wait for a frame that never comes (window hidden in the tray)', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', () => 0)
    let done = false
    void redrawOnce().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(99)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(done).toBe(true)
  })

  it('goes on at the frame when one is drawn', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => setTimeout(cb, 16))
    let done = false
    void redrawOnce().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(16)
    expect(done).toBe(true)
  })
})
