import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { useDelayedFlag } from './delayedFlag'

describe('a flag shown only once it has lasted', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  // Each row: the source's changes as [at ms, value], then what is shown at the given moments.
  const rows: [string, [number, boolean][], [number, boolean][]][] = [
    ['a short state is never shown', [[0, true], [20, false]], [[10, false], [30, false], [500, false]]],
    ['a lasting state is shown after the delay', [[0, true]], [[149, false], [150, true], [900, true]]],
    ['it goes off at once', [[0, true], [400, false]], [[399, true], [400, false]]],
    ['the delay starts again each time', [[0, true], [100, false], [120, true]], [[200, false], [269, false], [270, true]]],
  ]
  it.each(rows)('%s', async (_name, changes, expectations) => {
    const src = ref(false)
    const scope = effectScope()
    const shown = scope.run(() => useDelayedFlag(() => src.value, 150))!
    const events = [
      ...changes.map(([at, v]) => ({ at, act: () => (src.value = v) })),
      ...expectations.map(([at, want]) => ({ at, act: () => expect(shown.value, `at ${at} ms`).toBe(want) })),
    ].sort((a, b) => a.at - b.at)
    let now = 0
    for (const e of events) {
      vi.advanceTimersByTime(e.at - now)
      now = e.at
      e.act()
    }
    scope.stop()
  })

  it('on from the start waits too, and stops with its scope', () => {
    const src = ref(true)
    const scope = effectScope()
    const shown = scope.run(() => useDelayedFlag(() => src.value, 150))!
    expect(shown.value).toBe(false)
    scope.stop()
    vi.advanceTimersByTime(1000)
    expect(shown.value).toBe(false)
  })
})
