import { describe, expect, it, vi } from 'vitest'
import { connected, logHas, native, useVpnFixtureHooks } from '../../test/vpnStore'
import { nextAlternative, parseVerdict } from './reach'

useVpnFixtureHooks()

const ids = (...xs: number[]) => xs.map((id) => ({ id }))

describe('reachability verdict and the alternative node', () => {
  it.each([
    ['ok|3/3', 'ok', '3/3'],
    ['partial|1/3 a|b', 'partial', '1/3 a|b'],
    ['blocked|0/3', 'blocked', '0/3'],
    ['BLOCKED|0/3', 'unknown', '0/3'],
    ['', 'unknown', ''],
    [undefined, 'unknown', ''],
  ])('%j', (answer, verdict, detail) => {
    expect(parseVerdict(answer)).toEqual({ verdict, detail })
  })

  it.each([
    ['next in order', ids(1, 2, 3), 2, { idx: 2, n: 3 }],
    ['wraps around', ids(1, 2, 3), 3, { idx: 0, n: 3 }],
    ['skips entries of the same id', ids(1, 1, 2), 1, { idx: 2, n: 3 }],
    ['the first entry when the node in use is not listed', ids(5, 6), 9, { idx: 0, n: 2 }],
    ['none when the node in use is the only one', ids(4, 4), 4, null],
    ['none in an empty list', [], 4, null],
  ])('%s', (_n, list, current, want) => {
    expect(nextAlternative(list, current)).toEqual(want)
  })
})

describe('automatic switch on a blocked verdict', () => {
  it('two blocked verdicts 30 s apart switch to the next node once; blocked again there only writes the cool-down skip', async () => {
    vi.useFakeTimers()
    const s = await connected(() => (native.reach = () => 'blocked|0/3'))
    const from = s.connectedServerId!
    const at = s.servers.findIndex((x) => x.id === from)
    const to = s.servers[(at + 1) % s.servers.length].id
    expect(logHas(s, `[intl-reach] autoswitch-confirm wait=30s from=${from}`)).toBe(true)
    expect(s.internetReachable).toBe('blocked')
    await vi.advanceTimersByTimeAsync(29_000)
    expect(s.connectedServerId).toBe(from)
    await vi.advanceTimersByTimeAsync(3_000)
    expect(s.status).toBe('connected')
    expect(s.connectedServerId).toBe(to)
    expect(s.autoSwitched).toBe(true)
    expect(logHas(s, `[intl-reach] autoswitch reason=round-robin from=${from} to=${to} idx=${(at + 1) % s.servers.length}/${s.servers.length} landed=yes`)).toBe(true)
    // The new connection is blocked too: within 5 minutes it only writes the skip.
    expect(logHas(s, `[intl-reach] autoswitch-skip verdict=blocked reason=cooldown from=${to}`)).toBe(true)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(s.connectedServerId).toBe(to)
  })

  it.each([
    ['the second verdict is ok', () => {}, 'ok|3/3', 'result=ok'],
    ['the connection changed during the wait', async (s: Awaited<ReturnType<typeof connected>>) => {
      await s.disconnect()
      await s.connect()
    }, 'blocked|0/3', 'result=aborted'],
  ])('no switch when %s', async (_n, during, second, line) => {
    vi.useFakeTimers()
    const s = await connected(() => (native.reach = () => 'blocked|0/3'))
    const from = s.connectedServerId
    await vi.advanceTimersByTimeAsync(10_000)
    native.reach = () => second
    await during(s)
    await vi.advanceTimersByTimeAsync(25_000)
    expect(logHas(s, line)).toBe(true)
    expect(s.connectedServerId).toBe(from)
    expect(s.autoSwitched).toBe(false)
  })

  it('a partial verdict only writes the skip line', async () => {
    vi.useFakeTimers()
    const s = await connected(() => (native.reach = () => 'partial|1/3'))
    expect(s.internetReachable).toBe('partial')
    expect(logHas(s, `[intl-reach] autoswitch-skip verdict=partial from=${s.connectedServerId}`)).toBe(true)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(logHas(s, 'autoswitch-confirm')).toBe(false)
  })
})
