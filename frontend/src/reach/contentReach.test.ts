import { afterEach, describe, expect, it, vi } from 'vitest'
import { BUILTIN_FIVE_SUFFIXES, BUILTIN_LIVE_SITES } from '../profile/reachDeployment'
import {
  CONTENT_REACH_KEY,
  createContentReach,
  isValidSuffix,
  listHash,
  mergeFiveSites,
  normalizeSuffixes,
  type ContentReachDeps,
} from './contentReach'

const hosts = (n: number, tld = 'cn') => Array.from({ length: n }, (_, i) => `site${i}.example.${tld}`)
const sites = (list: string[]) => list.map((host) => ({ label: host, host }))

describe('suffix rules', () => {
  it.each([
    ['', '811c9dc5'],
    ['a', 'e40c292c'],
    ['foobar', 'bf9cf968'],
  ])('listHash(%j) = %s', (text, want) => expect(listHash(text)).toBe(want))

  it.each([
    ['example.com', true],
    ['a.b.c.example.com', true],
    ['x-1.example.cn', true],
    ['example', false],
    ['example.123', false],
    ['-bad.example.com', false],
    ['bad-.example.com', false],
    ['under_score.com', false],
    ['host.com:443', false],
    ['a..com', false],
    [`${'a'.repeat(64)}.com`, false],
    [`${'a.'.repeat(125)}com`, true],
    [`${'a.'.repeat(125)}comx`, false],
  ])('isValidSuffix(%j) = %s', (s, ok) => expect(isValidSuffix(s)).toBe(ok))

  it('normalises, skips repeats, drops invalid entries and those past 64', () => {
    expect(normalizeSuffixes([' WWW.Example.COM.. ', 'example.com', 'www.example.com', 'Sub.Example.com', 7, null, 'host.123', 'a'])).toEqual({
      suffixes: ['example.com', 'sub.example.com'],
      dropped: 4,
    })
    const seventy = normalizeSuffixes(hosts(70))
    expect(seventy.suffixes).toHaveLength(64)
    expect(seventy.dropped).toBe(6)
  })

  it('merges new five sites after the built-in suffixes, at most 16 extra hosts', () => {
    const twenty = mergeFiveSites(sites(hosts(20, 'com')))
    expect(twenty.merged).toEqual([...BUILTIN_FIVE_SUFFIXES, ...hosts(16, 'com')])
    expect(twenty.extraHosts).toEqual(hosts(16, 'com'))
    expect(twenty.dropped).toBe(4)
    const mixed = mergeFiveSites(sites([`WWW.${BUILTIN_FIVE_SUFFIXES[0]}`, 'bad host', 'New.Example.com']))
    expect(mixed).toEqual({ merged: [...BUILTIN_FIVE_SUFFIXES, 'new.example.com'], extraHosts: ['New.Example.com'], dropped: 1 })
  })
})

// ---- the store ----

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init))
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), map: m }
}

function setup(opts: { token?: string | null; reply?: ContentReachDeps['fetchConfig']; stored?: unknown } = {}) {
  const storage = memoryStorage(opts.stored === undefined ? {} : { [CONTENT_REACH_KEY]: typeof opts.stored === 'string' ? opts.stored : JSON.stringify(opts.stored) })
  const logs: string[] = []
  const fetchConfig = vi.fn(opts.reply ?? (async () => ({ httpStatus: 200, body: { code: 0, data: {} } })))
  const reach = createContentReach({
    token: () => (opts.token === undefined ? 'tok' : opts.token),
    fetchConfig,
    log: (text, level) => logs.push(`${level} ${text}`),
    storage: () => storage,
    now: () => 1_700_000_000_000,
  })
  return { reach, logs, storage, fetchConfig }
}

const ok = (data: unknown) => async () => ({ httpStatus: 200, body: { code: 0, msg: 'ok', data } })

describe('createContentReach', () => {
  afterEach(() => vi.useRealTimers())

  it('uses the built-in lists until anything else is known', () => {
    const l = setup().reach.lists()
    const want = normalizeSuffixes(BUILTIN_LIVE_SITES.map((s) => s.host)).suffixes
    expect(BUILTIN_LIVE_SITES).toHaveLength(18)
    expect(l).toEqual({
      protectedSuffixes: want,
      fiveSuffixes: [...BUILTIN_FIVE_SUFFIXES],
      liveSource: 'builtin',
      liveCount: want.length,
      liveHash: listHash(want.join('\n')),
      liveDropped: 0,
      fiveSource: 'builtin',
      fiveCount: 7,
      fiveHash: listHash(BUILTIN_FIVE_SUFFIXES.join('\n')),
    })
  })

  it.each([
    ['not JSON', '{oops', 'builtin', 'builtin'],
    ['no usable entry', { sites: [{ host: '  ' }, { label: 'x' }, 'str'], five: [] }, 'builtin', 'builtin'],
    ['lists of the wrong type', { sites: { host: 'a.com' }, five: 'b.com' }, 'builtin', 'builtin'],
    ['usable live entries only', { version: 4, sites: [{ host: 'kept.example.cn', label: 7 }, { host: '' }], five: null }, 'persisted', 'builtin'],
    ['both', { sites: [{ host: 'kept.example.cn' }], five: [{ host: 'five.example.cn' }] }, 'persisted', 'persisted'],
  ])('hydrates from storage: %s', (_name, stored, live, five) => {
    const l = setup({ stored }).reach.lists()
    expect([l.liveSource, l.fiveSource]).toEqual([live, five])
    if (live === 'persisted') expect(l.protectedSuffixes).toContain('kept.example.cn')
    if (five === 'persisted') expect(l.protectedSuffixes[0]).toBe('five.example.cn')
  })

  it('applies the service lists once per run, joined while running, and keeps them for the next run', async () => {
    const live = sites(['Live.Example.cn', 'www.two.example.cn'])
    const { reach, logs, storage, fetchConfig } = setup({
      stored: { sites: [{ host: 'old.example.cn' }] },
      reply: ok({ livestreamReachSites: live, fiveSites: sites([...hosts(17, 'net'), 'x']), version: 9 }),
    })
    await Promise.all([reach.refresh(), reach.refresh()])
    await reach.refresh()
    expect(fetchConfig).toHaveBeenCalledTimes(1)
    expect(logs).toEqual(['info [content-reach] outcome=applied count=2 version=9 five_count=18 five_dropped=2'])
    const l = reach.lists()
    expect(l.liveSource).toBe('bo')
    expect(l.fiveSource).toBe('bo')
    // The five sites' extra hosts come first, then the live hosts; the builder's five list stays built-in.
    expect(l.protectedSuffixes).toEqual([...hosts(16, 'net'), 'live.example.cn', 'two.example.cn'])
    expect(l.fiveSuffixes).toEqual([...BUILTIN_FIVE_SUFFIXES])
    expect(l.fiveCount).toBe(7 + 16)
    expect(JSON.parse(storage.map.get(CONTENT_REACH_KEY)!)).toMatchObject({ version: 9, fetchedAt: 1_700_000_000_000, sites: live })

    const next = setup({ stored: storage.map.get(CONTENT_REACH_KEY) }).reach.lists()
    expect([next.liveSource, next.fiveSource, next.liveHash]).toEqual(['persisted', 'persisted', l.liveHash])
  })

  it('with an empty live list keeps only the five sites', async () => {
    const { reach, logs, storage } = setup({ reply: ok({ livestreamReachSites: [], fiveSites: sites(['f.example.cn']), version: 2 }) })
    await reach.refresh()
    expect(logs).toEqual(['info [content-reach] outcome=empty five_count=1 five_dropped=0'])
    expect(reach.lists().liveSource).toBe('builtin')
    expect(JSON.parse(storage.map.get(CONTENT_REACH_KEY)!)).toMatchObject({ sites: null, five: sites(['f.example.cn']) })
  })

  it.each([
    ['no token', { token: null }, '[content-reach-fail] outcome=no_token'],
    ['HTTP error', { reply: async () => ({ httpStatus: 502, body: { code: 1, msg: 'x', data: null } }) }, '[content-reach-fail] outcome=http_error status=502'],
    ['envelope failure', { reply: async () => ({ httpStatus: 200, body: { code: 401, data: {} } }) }, '[content-reach-fail] outcome=bad_body status=200'],
    ['data not an object', { reply: ok([1, 2]) }, '[content-reach-fail] outcome=bad_body status=200'],
    ['a thrown error', { reply: async () => Promise.reject(new TypeError('Load failed')) }, '[content-reach-fail] outcome=exception err=TypeError'],
  ])('%s: logs the failure, keeps the lists and tries again on the next connect', async (_name, opts, line) => {
    const { reach, logs, fetchConfig } = setup({ stored: { sites: [{ host: 'kept.example.cn' }] }, ...(opts as object) })
    await reach.refresh()
    await reach.refresh()
    expect(logs).toEqual([`warn ${line}`, `warn ${line}`])
    expect(reach.lists().liveSource).toBe('persisted')
    if (!('token' in opts)) expect(fetchConfig).toHaveBeenCalledTimes(2)
  })

  it('gives up after 8 s and aborts the request', async () => {
    vi.useFakeTimers()
    let signal: AbortSignal | undefined
    const { reach, logs } = setup({ reply: (_t, s) => ((signal = s), new Promise(() => {})) })
    const done = reach.refresh()
    await vi.advanceTimersByTimeAsync(7999)
    expect(logs).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(logs).toEqual(['warn [content-reach-fail] outcome=timeout'])
    expect(signal?.aborted).toBe(true)
  })
})
