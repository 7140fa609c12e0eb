import { describe, expect, it } from 'vitest'
import { condenseCoreLog } from './condense'
import { condenseCoreLogOffThread } from './offThread'

const log = [
  '2025-01-01T12:00:00+08:00 [vpn375-opened-ok] sess=1',
  '2025-01-01T12:00:01+08:00 DEBUG[0001] dns: exchanged example.com A 93.184.216.34',
  '2025-01-01T12:00:01+08:00 ERROR[0001] outbound/direct: dial tcp 10.0.0.1:443: i/o timeout',
].join('\n')

describe('condenseCoreLogOffThread', () => {
  // A worker that fails to start or to run still gives the report its condensed log.
  it.each([
    ['no worker can be made', () => {
      throw new Error('blocked')
    }],
    ['the worker fails', () => {
      const w = { terminate: () => {}, postMessage: () => queueMicrotask(() => w.onerror?.({ preventDefault() {} })) } as unknown as Worker & {
        onerror: (e: unknown) => void
      }
      return w
    }],
  ])('%s: condenses on this thread', async (_, make) => {
    // Durations come from the page's clock, so two runs may differ there and nowhere else.
    const timeless = (t: string) => t.replace(/durationMs=\d+/g, 'durationMs=<n>')
    const got = await condenseCoreLogOffThread(log, make as () => Worker)
    expect(timeless(got)).toBe(timeless(condenseCoreLog(log)))
    expect(got.split('\n')).toHaveLength(3)
  })
})
