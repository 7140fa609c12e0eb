import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ServiceEnv } from '../shell/environment'
import { OFFICIAL_SITE_URL } from '../profile/reachDeployment'
import { createSiteMirrors, SITE_RECORD_PREFIX, type SiteMirrorDeps } from './siteMirrors'
import { DEV_KEYS, encryptForMirror, signingKey } from './test-mirrors'

const URLS = ['https://oss.test/VABCP', 'https://s3.test/VABCP', 'https://gitlab.test/api/raw?ref=uat']
const A = ['https://www.site-a.com/']
const B = ['https://www.site-b.com/', 'https://backup.site-b.com/']
const UTM = '?utm_source=linux&utm_medium=app&utm_campaign=official_link'

// What one mirror answers: an object with these addresses (optionally signed), a raw body, a
// native failure, or nothing at all.
type Source = { urls: unknown; sig?: string } | { raw: string; status?: number } | { error?: string } | 'hang'
const obj = (urls: unknown, sig?: string): Source => ({ urls, sig })
const down: Source = { error: 'network' }

function answer(s: Source): Promise<unknown> {
  if (s === 'hang') return new Promise(() => {})
  if ('urls' in s) {
    const payload = s.sig === undefined ? { websiteUrls: s.urls } : { websiteUrls: s.urls, sig: s.sig }
    return Promise.resolve({ status: 200, body: encryptForMirror(JSON.stringify(payload)) })
  }
  if ('raw' in s) return Promise.resolve({ status: s.status ?? 200, body: s.raw })
  return Promise.resolve(s.error === undefined ? {} : { error: s.error })
}

function storage() {
  const m = new Map<string, string>()
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), map: m }
}

function setup(opts: { env?: ServiceEnv | null; publicKey?: string } = {}) {
  let sources: Source[] = [obj(A), obj(A), obj(A)]
  const probes = new Map<string, { after: number; answer: unknown } | 'hang'>()
  const logs: string[] = []
  const store = storage()
  const wallSkew = { ms: 0 }
  const deps: SiteMirrorDeps = {
    resolveEnv: async () => (opts.env === undefined ? 'uat' : opts.env),
    mirrors: async () => ({ urls: URLS, keys: { ...DEV_KEYS, publicKey: opts.publicKey ?? '' } }),
    fetchMirror: vi.fn(async (url: string) => answer(sources[URLS.indexOf(url)]!)),
    probe: vi.fn((url: string) => {
      const p = probes.get(url) ?? { after: 0, answer: { ok: true, status: 200 } }
      if (p === 'hang') return new Promise(() => {})
      if (p.after === 0) return Promise.resolve(p.answer)
      return new Promise((resolve) => setTimeout(() => resolve(p.answer), p.after))
    }),
    platform: async () => 'linux',
    log: (text, level) => logs.push(`${level} ${text}`),
    storage: () => store,
    wallNow: () => Date.now() + wallSkew.ms,
    monoNow: () => Date.now(),
  }
  const site = createSiteMirrors(deps)
  return {
    site,
    deps,
    logs,
    store,
    wallSkew,
    probes,
    setSources: (s: Source[]) => (sources = s),
    fetches: () => (deps.fetchMirror as ReturnType<typeof vi.fn>).mock.calls.length,
    probed: () => (deps.probe as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0]),
  }
}

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }))
afterEach(() => vi.useRealTimers())

describe('refreshSiteMirrors', () => {
  const z = (detail: string, ok = 3, mismatch = false) => `trigger=startup env=uat sourceOk=${ok}/3 mismatch=${mismatch} detail=${detail}`
  it.each<[string, Source[], string]>([
    ['two agree, the third does not decrypt', [obj(A), obj(A), { raw: 'bm90IG91cnM=' }],
      `info [vpn577] refresh ok count=1 first=www.site-a.com agree=2 ${z('oss.test:ok:0,s3.test:ok:0,gitlab.test:decrypt')}`],
    ['one decrypts, two are unreachable', [down, obj(B), { error: 'timeout' }],
      `info [vpn577] refresh ok count=2 first=www.site-b.com agree=1 ${z('oss.test:network:0,s3.test:ok:0,gitlab.test:timeout:0', 1)}`],
    ['two agree against a third', [obj(A), obj(B), obj(B)],
      `info [vpn577] refresh ok count=2 first=www.site-b.com agree=2 ${z('oss.test:ok:0,s3.test:ok:0,gitlab.test:ok:0', 3, true)}`],
    ['two lists, one vote each', [obj(A), obj(B), down],
      `warn [vpn577-fail] refresh reason=single_vote_disputed agree=1/2 ${z('oss.test:ok:0,s3.test:ok:0,gitlab.test:network:0', 2, true)}`],
    ['an http address', [obj(['http://www.site-a.com/']), down, down],
      `warn [vpn577-fail] refresh reason=item0_protocol ${z('oss.test:item0_protocol,s3.test:network:0,gitlab.test:network:0', 1)}`],
    ['a port, a path, an IPv4 host', [obj(['https://a.com:8443/']), obj(['https://a.com/x']), obj(['https://10.0.0.1/'])],
      `warn [vpn577-fail] refresh reason=item0_port ${z('oss.test:item0_port,s3.test:item0_pathname,gitlab.test:item0_host_ipv4', 3, true)}`],
    ['a later bad item', [obj([...B, 'https://a.com/?q']), down, down],
      `warn [vpn577-fail] refresh reason=item2_search ${z('oss.test:item2_search,s3.test:network:0,gitlab.test:network:0', 1)}`],
    ['no list published yet', [obj(undefined), obj(undefined), down],
      `info [vpn577-wait] refresh reason=absent ${z('oss.test:absent,s3.test:absent,gitlab.test:network:0', 2)}`],
    ['lists of the wrong shape', [obj('https://a.com/'), obj([]), obj(Array(11).fill(A[0]))],
      `warn [vpn577-fail] refresh reason=not_array ${z('oss.test:not_array,s3.test:empty,gitlab.test:too_many', 3, true)}`],
    ['nothing reachable', [{ error: 'not_allowed' }, { raw: '', status: 200 }, { raw: 'x', status: 404 }],
      `warn [vpn577-fail] refresh reason=all_sources_unreachable ${z('oss.test:not_allowed:0,s3.test:empty:0,gitlab.test:http_404:0', 0)}`],
    ['nothing decrypts', [{ raw: '***' }, { raw: 'AAAA' }, {}],
      `warn [vpn577-fail] refresh reason=no_decodable_payload ${z('oss.test:decrypt,s3.test:decrypt,gitlab.test:network:0', 2)}`],
    ['not JSON inside', [{ raw: encryptForMirror('<html>') }, down, down],
      `warn [vpn577-fail] refresh reason=no_json ${z('oss.test:no_json,s3.test:network:0,gitlab.test:network:0', 1)}`],
  ])('%s', async (_name, sources, line) => {
    const t = setup()
    t.setSources(sources)
    await t.site.refreshSiteMirrors('startup')
    expect(t.logs).toEqual([line])
    const accepted = line.startsWith('info [vpn577] refresh ok')
    expect(t.store.map.has(`${SITE_RECORD_PREFIX}uat`)).toBe(accepted)
  })

  it('with a signing key counts only verified objects', async () => {
    const key = signingKey()
    const t = setup({ publicKey: key.publicKey })
    t.setSources([obj(A, key.sign(A)), obj(B, key.sign(A)), obj(B)])
    await t.site.refreshSiteMirrors('startup')
    expect(t.logs).toEqual([`info [vpn577] refresh ok count=1 first=www.site-a.com agree=1 ${z('oss.test:ok:0,s3.test:bad_sig,gitlab.test:unsigned')}`])
  })

  it('with a signing key and nothing signed, nothing counts', async () => {
    const t = setup({ publicKey: signingKey().publicKey })
    await t.site.refreshSiteMirrors('startup')
    expect(t.logs).toEqual([`warn [vpn577-fail] refresh reason=no_decodable_payload ${z('oss.test:unsigned,s3.test:unsigned,gitlab.test:unsigned')}`])
  })

  it('stops when the environment is unknown, saying so only at start-up', async () => {
    const t = setup({ env: null })
    await t.site.refreshSiteMirrors('foreground')
    await t.site.refreshSiteMirrors('startup')
    expect(t.logs).toEqual(['warn [vpn577-fail] refresh reason=env_unknown trigger=startup'])
    expect(t.fetches()).toBe(0)
  })

  it('is quiet for 15 minutes after a good refresh, then at most once a minute', async () => {
    const t = setup()
    await t.site.refreshSiteMirrors('startup')
    expect(t.fetches()).toBe(3)
    await vi.advanceTimersByTimeAsync(14 * 60_000)
    await t.site.refreshSiteMirrors('foreground')
    expect(t.fetches()).toBe(3)
    await vi.advanceTimersByTimeAsync(61_000)
    t.setSources([down, down, down])
    await t.site.refreshSiteMirrors('foreground')
    expect(t.fetches()).toBe(6)
    await vi.advanceTimersByTimeAsync(30_000)
    await t.site.refreshSiteMirrors('foreground')
    expect(t.fetches()).toBe(6)
    await vi.advanceTimersByTimeAsync(31_000)
    await t.site.refreshSiteMirrors('foreground')
    expect(t.fetches()).toBe(9)
  })

  it('trusts a stored record only while its time is in the past and recent', async () => {
    const t = setup()
    t.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: B, checkedAt: Date.now() - 60_000 }))
    await t.site.refreshSiteMirrors('startup')
    expect(t.fetches()).toBe(0)
    // A record stamped an hour ahead (the wall clock was set back since) is stale.
    const u = setup()
    u.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: B, checkedAt: Date.now() + 3_600_000 }))
    u.setSources([down, down, down])
    await u.site.refreshSiteMirrors('startup')
    expect(u.fetches()).toBe(3)
    expect(await u.site.openOfficialSite()).toBe(B[0] + UTM)
    expect(u.logs).toContain('info [vpn577] open source=cache host=www.site-b.com ageS=- invalid=all_sources_unreachable')
  })

  it('joins a running refresh, aborts the fetches after 8 s, and replaces a refresh older than 16 s', async () => {
    const t = setup()
    t.setSources(['hang', obj(A), 'hang'])
    const first = t.site.refreshSiteMirrors('startup')
    const joined = t.site.refreshSiteMirrors('foreground')
    await vi.advanceTimersByTimeAsync(8000)
    await Promise.all([first, joined])
    expect(t.fetches()).toBe(3)
    expect(t.logs).toEqual([`info [vpn577] refresh ok count=1 first=www.site-a.com agree=1 ${z('oss.test:abort:8000,s3.test:ok:0,gitlab.test:abort:8000', 1)}`])

    // A refresh whose native calls never come back (not even the abort ends it) is dropped after 16 s.
    const u = setup()
    u.deps.mirrors = () => new Promise(() => {})
    void u.site.refreshSiteMirrors('startup')
    await vi.advanceTimersByTimeAsync(61_000)
    u.deps.mirrors = async () => ({ urls: URLS, keys: DEV_KEYS })
    await u.site.refreshSiteMirrors('foreground')
    expect(u.fetches()).toBe(3)
  })
})

describe('openOfficialSite', () => {
  it('opens the built-in address when the environment is unknown', async () => {
    const t = setup({ env: null })
    expect(await t.site.openOfficialSite()).toBe(OFFICIAL_SITE_URL + UTM)
    expect(t.logs).toEqual(['info [vpn577] open source=builtin host=www.qiramorvik.com ageS=- invalid=env_unknown'])
    expect(t.probed()).toEqual([])
  })

  it('opens the accepted list, else a valid stored one, else the built-in address', async () => {
    const t = setup()
    t.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: ['http://www.site-a.com/'], checkedAt: Date.now() }))
    expect(await t.site.openOfficialSite()).toBe(OFFICIAL_SITE_URL + UTM)
    t.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: ['https://WWW.site-a.com'], checkedAt: Date.now() - 90_000 }))
    expect(await t.site.openOfficialSite()).toBe(A[0] + UTM)
    t.setSources([obj(B), obj(B), down])
    await vi.advanceTimersByTimeAsync(20 * 60_000)
    await t.site.refreshSiteMirrors('foreground')
    await vi.advanceTimersByTimeAsync(5000)
    t.logs.length = 0
    expect(await t.site.openOfficialSite()).toBe(B[0] + UTM)
    expect(t.logs).toEqual([
      'info [vpn577] open source=fetched host=www.site-b.com ageS=5 invalid=-',
      'info [vpn577-probe] pick=0 host=www.site-b.com n=2 results=ok_200,pending',
    ])
  })

  it('picks the first address that answers in list order, remembered for 30 minutes', async () => {
    const t = setup()
    const list = ['https://a.site.com/', 'https://b.site.com/', 'https://c.site.com/']
    t.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: list, checkedAt: Date.now() }))
    t.probes.set(list[0]!, { after: 100, answer: { ok: false, error: 'timeout' } })
    t.probes.set(list[1]!, { after: 300, answer: { ok: true, status: 301 } })
    t.probes.set(list[2]!, { after: 50, answer: { ok: true, status: 200 } })
    const open = t.site.openOfficialSite()
    await vi.advanceTimersByTimeAsync(300)
    expect(await open).toBe(list[1] + UTM)
    expect(t.logs.at(-1)).toBe('info [vpn577-probe] pick=1 host=b.site.com n=3 results=timeout,ok_301,ok_200')
    await vi.advanceTimersByTimeAsync(29 * 60_000)
    expect(await t.site.openOfficialSite()).toBe(list[1] + UTM)
    expect(t.logs.at(-1)).toBe('info [vpn577-probe] pick=1 host=b.site.com n=3 cached ageS=1740')
    expect(t.probed()).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(60_000)
    const again = t.site.openOfficialSite()
    await vi.advanceTimersByTimeAsync(300)
    await again
    expect(t.probed()).toHaveLength(6)
  })

  it('at the limit takes the first good answer so far; with none the first address, not remembered', async () => {
    const t = setup()
    const list = ['https://a.site.com/', 'https://b.site.com/', 'https://c.site.com/']
    t.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: list, checkedAt: Date.now() }))
    t.probes.set(list[0]!, 'hang')
    t.probes.set(list[1]!, { after: 10, answer: { ok: false, status: 503 } })
    t.probes.set(list[2]!, { after: 20, answer: { ok: true, status: 200 } })
    const open = t.site.openOfficialSite()
    await vi.advanceTimersByTimeAsync(3499)
    let done = false
    void open.then(() => (done = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await open).toBe(list[2] + UTM)
    expect(t.logs.at(-1)).toBe('info [vpn577-probe] pick=2 host=c.site.com n=3 results=pending,http_503,ok_200')

    const u = setup()
    u.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: list, checkedAt: Date.now() }))
    for (const url of list) u.probes.set(url, { after: 5, answer: { ok: false, error: 'not_allowed' } })
    for (let i = 0; i < 2; i++) {
      const o = u.site.openOfficialSite()
      await vi.advanceTimersByTimeAsync(5)
      expect(await o).toBe(list[0] + UTM)
    }
    expect(u.logs.at(-1)).toBe('warn [vpn577-probe-fail] all_unreachable n=3 results=not_allowed,not_allowed,not_allowed open=first')
    expect(u.probed()).toHaveLength(6)
  })

  it('ignores a press while one is being answered', async () => {
    const t = setup()
    t.store.map.set(`${SITE_RECORD_PREFIX}uat`, JSON.stringify({ urls: B, checkedAt: Date.now() }))
    t.probes.set(B[0]!, { after: 1000, answer: { ok: true, status: 200 } })
    const first = t.site.openOfficialSite()
    expect(await t.site.openOfficialSite()).toBeNull()
    await vi.advanceTimersByTimeAsync(1000)
    expect(await first).toBe(B[0] + UTM)
    expect(t.probed()).toHaveLength(2)
  })
})
