import { describe, expect, it } from 'vitest'
import { nextTick, ref } from 'vue'
import { createDropWatch } from './dropNotice'
import type { VpnStatus } from './state'

// Each step: a status, the recovery flag, or a stop reason the store heard.
type Step = VpnStatus | { recovering: boolean } | { stop: string | null }

async function run(steps: Step[]): Promise<number> {
  const status = ref<VpnStatus>('disconnected')
  const recovering = ref(false)
  let notified = 0
  const w = createDropWatch({ status, recovering, reason: () => null, notify: () => notified++, log: () => {} })
  for (const s of steps) {
    if (typeof s === 'string') status.value = s
    else if ('recovering' in s) recovering.value = s.recovering
    else w.noteStop(s.stop)
    await nextTick()
  }
  w.stop()
  return notified
}

describe('the lost-tunnel notification', () => {
  const rows: [string, Step[], number][] = [
    ['engine drop', ['connecting', 'connected', 'disconnected'], 1],
    ['the member disconnects', ['connected', { stop: 'user-disconnect' }, 'disconnecting', 'disconnected'], 0],
    ['a node switch', ['connected', { stop: 'node-switch' }, 'disconnected', 'connecting', 'connected'], 0],
    ['a refused line ends it', ['connected', { stop: 'entitlement-denied' }, 'disconnecting', 'disconnected'], 1],
    ['a forced reconnect that comes back up', ['connected', { recovering: true }, { stop: null }, 'disconnected', 'connecting', 'connected', { recovering: false }], 0],
    ['a forced reconnect that fails', ['connected', { recovering: true }, { stop: null }, 'disconnected', 'connecting', 'disconnected', { recovering: false }], 1],
    ['once per drop', ['connected', 'disconnected', 'connecting', 'disconnected'], 1],
    ['never connected', ['connecting', 'disconnected'], 0],
  ]
  it.each(rows)('%s', async (_name, steps, want) => {
    expect(await run(steps)).toBe(want)
  })
})
