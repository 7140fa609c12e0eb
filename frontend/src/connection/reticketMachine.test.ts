import { describe, expect, it } from 'vitest'
import { createReticketMachine, readLine, type MachineAction, type MachineEvent } from './reticketMachine'

const T = 1_800_000_000_000
const S = 1000
const deny = (up: number, id: number) => `INFO[${up}] [${id} 12ms] outbound/sk6[sk6-direct]: member-v3 entitlement denied`
const line = (l: string): MachineEvent => ({ type: 'line', line: l })
const conn: MachineEvent = { type: 'connected', node: 7, legs: 6 }
type Step = [number, MachineEvent | 'tick']

// Runs a script (seconds after T); the random source is fixed, so every fetch delay is 5.5 s.
function run(steps: Step[]): Array<MachineAction & { at: number }> {
  const m = createReticketMachine('desktop', true, 'unknown', () => 0.5, () => T, ['a'])
  const out: Array<MachineAction & { at: number }> = []
  for (const [s, e] of steps) {
    const now = T + s * S
    for (const a of e === 'tick' ? m.tick(now) : m.handle(e, now)) out.push({ ...a, at: s })
  }
  return out
}
const kinds = (acts: MachineAction[]) => acts.map((a) => (a.type === 'marker' ? a.line.split(' ')[0] : a.type))
// Connected, anchor at uptime 10, two refusals after the grace, the fetch runs and answers.
const triggerAndFetch = (at: number, up: number, result: MachineEvent | null, id: number): Step[] => [
  [at, line(deny(up, 1))],
  [at, line(deny(up, 2))],
  [at + 5.5, 'tick'],
  ...(result ? [[at + 6, { ...result, id } as MachineEvent] as Step] : []),
]
const newTicket = { type: 'fetch-result', result: 'new' } as unknown as MachineEvent

describe('readLine', () => {
  it.each([
    [deny(42, 9), { uptime: 42, id: '9', cause: 'a' }],
    ['\x1b[31mERROR\x1b[0m[50] [3 1ms] outbound/trojan[trojan]: handshake failed: read tcp 10.0.0.2:5000->203.0.113.7:443: read: connection reset by peer', { uptime: 50, id: '3', cause: 'b' }],
    ['ERROR[50] [3 1ms] handshake failed: read tcp 172.19.0.1:5000->172.19.0.2:443: read: connection reset by peer', { cause: null }],
    ['ERROR[50] [4 1ms] handshake failed: tls: bad certificate', { cause: 'b-unknown' }],
    ['ERROR[50] [4 1ms] handshake failed: EOF', { cause: null }],
    ['WARN[60] outbound/urltest[proxy]: outbound trojan unavailable: dial tcp: refused', { cause: 'c', id: 'noid' }],
    ['WARN[60] outbound/urltest[proxy]: outbound trojan unavailable: context canceled', { cause: null }],
    ['INFO[61] [5 0ms] dns: exchange member-v3 entitlement denied', { cause: null }],
  ])('%s', (l, want) => {
    const r = readLine(l)
    if ('uptime' in want) expect(r.uptime).toBe(want.uptime)
    if ('id' in want) expect(r.id).toBe(want.id)
    expect(r.kind?.cause ?? null).toBe(want.cause)
  })
})

describe('the re-ticketing machine', () => {
  it.each<[string, Step[], string[]]>([
    [
      'two refused connections after the grace trigger one fetch 5.5 s later',
      [[0, conn], [0, line(deny(10, 1))], ...triggerAndFetch(40, 41, null, 1)],
      ['[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch'],
    ],
    [
      'the same lines inside the grace only write a suppressed marker',
      [[0, conn], [0, line(deny(10, 1))], [5, line(deny(15, 1))], [5, line(deny(15, 2))], [20, 'tick']],
      ['[vpn579-rt-suppressed]'],
    ],
    [
      'one connection refused for 60 s of uptime is a hit',
      [[0, conn], [0, line(deny(10, 1))], [40, line(deny(40, 3))], [100, line(deny(100, 3))]],
      ['[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch'],
    ],
    [
      'a second hit within the 60 s gap is held back',
      [[0, conn], [0, line(deny(10, 1))], ...triggerAndFetch(40, 41, newTicket, 1), [60, line(deny(100, 1))], [80, line(deny(135, 4))], [80, line(deny(135, 5))]],
      // The line at 60 s sets the new anchor; id 1 has been refused for 90 s of uptime by then,
      // which is a hit inside the grace.
      ['[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch', '[vpn579-rt-ok]', 'apply-ticket', '[vpn579-rt-suppressed]', '[vpn579-rt-suppressed]'],
    ],
    [
      'an engine restart resets the windows',
      [[0, conn], [0, line(deny(100, 1))], [40, line(deny(140, 1))], [41, line(deny(2, 2))], [101, line(deny(61, 3))]],
      ['[vpn579-rt-observed]', '[vpn579-rt-observed]'],
    ],
    [
      'a fetch due while busy waits for busy-off and runs 1-10 s later',
      [[0, conn], [0, line(deny(10, 1))], [40, line(deny(41, 1))], [40, line(deny(41, 2))], [42, { type: 'busy-on' }], [50, 'tick'], [70, { type: 'busy-off' }], [75.5, 'tick']],
      ['[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'schedule-fetch', 'fetch'],
    ],
    [
      'a fetch more than 600 s late without a fresh refusal is stale',
      [[0, conn], [0, line(deny(10, 1))], [40, line(deny(41, 1))], [40, line(deny(41, 2))], [700, 'tick']],
      ['[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'cancel'],
    ],
    [
      'a user stop cancels the pending fetch',
      [[0, conn], [0, line(deny(10, 1))], [40, line(deny(41, 1))], [40, line(deny(41, 2))], [41, { type: 'user-stop' }], [50, 'tick']],
      ['[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'cancel'],
    ],
    [
      'the second same ticket lights the red mark and stops further triggers',
      [
        [0, conn], [0, line(deny(10, 1))],
        ...triggerAndFetch(40, 41, { type: 'fetch-result', result: 'same' } as unknown as MachineEvent, 1),
        ...triggerAndFetch(110, 111, { type: 'fetch-result', result: 'same' } as unknown as MachineEvent, 2),
        [200, line(deny(201, 1))], [200, line(deny(201, 2))],
      ],
      [
        '[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch', '[vpn579-rt-retry]',
        '[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch', '[vpn579-rt-retry]', '[vpn579-rt-line]', 'light-red',
        '[vpn579-rt-observed]', '[vpn579-rt-suppressed]',
      ],
    ],
    [
      'a new connection starts without the same-ticket mark, and one more same answer does not light it again',
      [
        [0, conn], [0, line(deny(10, 1))],
        ...triggerAndFetch(40, 41, { type: 'fetch-result', result: 'same' } as unknown as MachineEvent, 1),
        ...triggerAndFetch(110, 111, { type: 'fetch-result', result: 'same' } as unknown as MachineEvent, 2),
        [150, { type: 'user-stop' }], [150, { type: 'disconnected' }], [160, conn], [160, line(deny(10, 1))],
        ...triggerAndFetch(200, 41, { type: 'fetch-result', result: 'same' } as unknown as MachineEvent, 3),
      ],
      [
        '[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch', '[vpn579-rt-retry]',
        '[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch', '[vpn579-rt-retry]', '[vpn579-rt-line]', 'light-red',
        '[vpn579-rt-line]', 'clear-red', '[vpn579-rt-observed]', '[vpn579-rt-trigger]', 'schedule-fetch', 'fetch', '[vpn579-rt-retry]',
      ],
    ],
  ])('%s', (_name, steps, want) => {
    expect(kinds(run(steps))).toEqual(want)
  })

  it('after two applied tickets the third trigger gives up with the line-unavailable page', () => {
    const acts = run([
      [0, conn], [0, line(deny(10, 1))],
      ...triggerAndFetch(40, 41, newTicket, 1),
      [50, { type: 'renewed', node: 7 }], [50, line(deny(100, 9))],
      ...triggerAndFetch(110, 131, newTicket, 2),
      [120, { type: 'renewed', node: 7 }], [120, line(deny(200, 9))],
      ...triggerAndFetch(180, 231, null, 3),
    ])
    expect(acts.filter((a) => a.type === 'apply-ticket')).toHaveLength(2)
    expect(acts.at(-1)).toEqual({ type: 'giveup', page: 'line-unavailable', at: 180 })
    expect(acts.some((a) => a.type === 'marker' && a.line.startsWith('[vpn579-rt-giveup] stage=giveup cause=a page=line-unavailable cycles=2 node=7 net=unknown fg=1 lat='))).toBe(true)
  })

  it('refusal cycles give up with the no-entitlement page, and a failed apply restores the counters', () => {
    const fail = { type: 'fetch-result', result: 'no-entitlement' } as unknown as MachineEvent
    const acts = run([
      [0, conn], [0, line(deny(10, 1))],
      ...triggerAndFetch(40, 41, newTicket, 1), [47, { type: 'apply-failed', id: 1, why: 'busy' }], [50, line(deny(60, 9))],
      ...triggerAndFetch(110, 111, fail, 2),
      ...triggerAndFetch(180, 181, fail, 3),
      ...triggerAndFetch(250, 251, null, 4),
    ])
    expect(acts.at(-1)).toEqual({ type: 'giveup', page: 'no-entitlement', at: 250 })
  })

  it('failing fetches back off 15, 30, 60, 120 s, light red after 600 s, and the mark goes off 600 s later', () => {
    const m = createReticketMachine('desktop', true, 'unknown', () => 0.5, () => T, ['a'])
    let now = T
    const all: MachineAction[] = []
    const feed = (e: MachineEvent | 'tick') => {
      const acts = e === 'tick' ? m.tick(now) : m.handle(e, now)
      all.push(...acts)
      return acts
    }
    feed(conn)
    feed(line(deny(10, 1)))
    now += 40 * S
    feed(line(deny(50, 1)))
    feed(line(deny(50, 2)))
    const waits: number[] = []
    for (let id = 1; id < 20 && !all.some((a) => a.type === 'light-red'); id++) {
      now = m.nextDueAt()!
      expect(feed('tick')).toContainEqual({ type: 'fetch', id })
      const due = m.nextDueAt()
      feed({ type: 'fetch-result', id, result: '5xx' })
      const next = m.nextDueAt()
      if (next !== null && next !== due) waits.push(next - now)
    }
    expect(waits.slice(0, 5)).toEqual([15000, 30000, 60000, 120000, 120000])
    const redAt = now
    expect(all.filter((a) => a.type === 'light-red')).toEqual([{ type: 'light-red', mark: 'fetch-failed' }])
    expect(m.nextDueAt()).toBe(redAt + 600000)
    now = redAt + 599999
    expect(feed('tick')).toEqual([])
    now = redAt + 600000
    expect(kinds(feed('tick'))).toEqual(['[vpn579-rt-line]', 'clear-red'])
  })
})
