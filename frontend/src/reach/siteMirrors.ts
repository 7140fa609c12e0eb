// The official site behind "联系我们": three independent mirrors carry its current address list
// encrypted; a list the mirrors agree on is kept (memory and local storage, per environment), and
// the first of its addresses that answers is opened. Every failure falls back — to the kept list,
// then to the built-in address — and only writes a log line.
import type { ServiceEnv } from '../shell/environment'
import { OFFICIAL_SITE_URL } from '../profile/reachDeployment'
import { checkMirrorSignature, decryptMirrorPayload, validateSiteUrl, type MirrorKeys } from './mirrorPayload'
import { isObj } from '../api/member'

export type SiteLogLevel = 'info' | 'warn'
export type RefreshTrigger = 'startup' | 'foreground'

export const SITE_RECORD_PREFIX = 'vpn577.website.v1.'
const FRESH_MS = 15 * 60_000
const THROTTLE_MS = 60_000
const REFRESH_TIMEOUT_MS = 8000
const REFRESH_JOIN_MS = 2 * REFRESH_TIMEOUT_MS
const REFRESH_ENV_MS = 5000
const OPEN_ENV_MS = 1500
const PROBE_LIMIT_MS = 3500
const PICK_CACHE_MS = 30 * 60_000
const MAX_URLS = 10

export interface SiteMirrorDeps {
  resolveEnv(timeoutMs: number): Promise<ServiceEnv | null>
  /** The environment's mirror URLs (object storage, S3, repository) and keys. */
  mirrors(env: ServiceEnv): Promise<{ urls: string[]; keys: MirrorKeys }>
  /** `App.FetchDynamicConfigMirror`: {status, body} or {error}. */
  fetchMirror(url: string): Promise<unknown>
  /** `App.ProbeWebsite`: {ok, status} or {ok: false, error}. */
  probe(url: string): Promise<unknown>
  /** The native platform ("linux"), for the address's utm_source. */
  platform(): Promise<string>
  log(text: string, level: SiteLogLevel): void
  storage(): Pick<Storage, 'getItem' | 'setItem'> | null
  /** Wall-clock ms (stored `checkedAt`). */
  wallNow(): number
  /** Monotonic ms (ages within this run). */
  monoNow(): number
}

interface Accepted {
  urls: string[]
  checkedAt: number
  acceptedAt: number // monotonic
}

interface EnvState {
  accepted: Accepted | null
  failure: string | null
  lastAttempt: number | null
  lastDecrypt: number | null
}

export interface SiteMirrors {
  refreshSiteMirrors(trigger: RefreshTrigger): Promise<void>
  /** The address to open with its utm query; null while another press is being answered. */
  openOfficialSite(): Promise<string | null>
}

const hostOf = (url: string): string => {
  try {
    return new URL(url).hostname
  } catch {
    return ''
  }
}

type SourceResult = { text: string | null; tag: string }

/** The stored record's normal addresses and time, or null when it breaks any rule. */
export function readSiteRecord(raw: string | null): { urls: string[]; checkedAt: number } | null {
  let rec: unknown
  try {
    rec = raw ? JSON.parse(raw) : null
  } catch {
    return null
  }
  if (!isObj(rec) || !Array.isArray(rec.urls) || rec.urls.length === 0 || rec.urls.length > MAX_URLS) return null
  if (typeof rec.checkedAt !== 'number' || !Number.isFinite(rec.checkedAt)) return null
  const urls: string[] = []
  for (const u of rec.urls) {
    const v = validateSiteUrl(u)
    if (!v.ok) return null
    urls.push(v.url)
  }
  return { urls, checkedAt: rec.checkedAt }
}

export function createSiteMirrors(deps: SiteMirrorDeps, builtinUrl = OFFICIAL_SITE_URL): SiteMirrors {
  const states = new Map<ServiceEnv, EnvState>()
  let running: { promise: Promise<void>; startedAt: number; abort: AbortController } | null = null
  let lastPick: { key: string; url: string; index: number; at: number } | null = null
  let opening = false

  const stateOf = (env: ServiceEnv): EnvState => {
    let s = states.get(env)
    if (!s) states.set(env, (s = { accepted: null, failure: null, lastAttempt: null, lastDecrypt: null }))
    return s
  }
  const stored = (env: ServiceEnv) => {
    try {
      return readSiteRecord(deps.storage()?.getItem(SITE_RECORD_PREFIX + env) ?? null)
    } catch {
      return null
    }
  }
  // A stored time in the future says nothing about freshness: such a record is stale.
  const storedAgeMs = (checkedAt: number): number | null => {
    const age = deps.wallNow() - checkedAt
    return checkedAt > 0 && age >= 0 ? age : null
  }

  function isFresh(env: ServiceEnv): boolean {
    const s = stateOf(env)
    const now = deps.monoNow()
    if (s.lastDecrypt !== null && now - s.lastDecrypt < FRESH_MS) return true
    if (s.accepted) return now - s.accepted.acceptedAt < FRESH_MS
    const rec = stored(env)
    const age = rec ? storedAgeMs(rec.checkedAt) : null
    return age !== null && age < FRESH_MS
  }

  async function fetchSource(url: string, signal: AbortSignal): Promise<SourceResult> {
    const start = deps.monoNow()
    const ms = () => Math.round(deps.monoNow() - start)
    const aborted = new Promise<'abort'>((resolve) => {
      if (signal.aborted) resolve('abort')
      else signal.addEventListener('abort', () => resolve('abort'), { once: true })
    })
    let answer: unknown
    try {
      answer = await Promise.race([deps.fetchMirror(url), aborted])
    } catch {
      answer = { error: 'network' }
    }
    if (answer === 'abort') return { text: null, tag: `abort:${ms()}` }
    const a = isObj(answer) ? answer : {}
    if (typeof a.status === 'number') {
      const body = typeof a.body === 'string' ? a.body : ''
      if (a.status < 200 || a.status > 299) return { text: null, tag: `http_${a.status}:${ms()}` }
      return body.trim() ? { text: body, tag: `ok:${ms()}` } : { text: null, tag: `empty:${ms()}` }
    }
    const word = typeof a.error === 'string' && /^[a-z_]{1,32}$/.test(a.error) ? a.error : 'network'
    return { text: null, tag: `${word}:${ms()}` }
  }

  async function runRefresh(env: ServiceEnv, trigger: RefreshTrigger, abort: AbortController): Promise<void> {
    const s = stateOf(env)
    const { urls, keys } = await deps.mirrors(env)
    const timer = setTimeout(() => abort.abort(), REFRESH_TIMEOUT_MS)
    let results: SourceResult[]
    try {
      results = await Promise.all(urls.map((u) => fetchSource(u, abort.signal)))
    } finally {
      clearTimeout(timer)
    }

    const details: string[] = []
    const rawLists = new Set<string>()
    const votes: { key: string; urls: string[]; n: number }[] = []
    let decodable = 0
    let firstReason: string | null = null
    for (let i = 0; i < urls.length; i++) {
      const host = hostOf(urls[i]!)
      const r = results[i]!
      if (r.text === null) {
        details.push(`${host}:${r.tag}`)
        continue
      }
      const plain = await decryptMirrorPayload(r.text, keys)
      if (plain === null) {
        details.push(`${host}:decrypt`)
        continue
      }
      let parsed: unknown
      let isJson = true
      try {
        parsed = JSON.parse(plain)
      } catch {
        isJson = false
      }
      if (keys.publicKey) {
        const bad = isJson ? await checkMirrorSignature(parsed, keys.publicKey) : 'unsigned'
        if (bad) {
          details.push(`${host}:${bad}`)
          continue
        }
      }
      decodable++
      const list = isObj(parsed) ? parsed.websiteUrls : undefined
      rawLists.add(isJson ? String(JSON.stringify(list)) : 'not_json')
      const reason = checkList(isJson, parsed)
      if (typeof reason === 'string') {
        firstReason ??= reason
        details.push(`${host}:${reason}`)
        continue
      }
      details.push(`${host}:${r.tag}`)
      const key = reason.join('\n')
      const v = votes.find((x) => x.key === key)
      if (v) v.n++
      else votes.push({ key, urls: reason, n: 1 })
    }

    const sourceOk = results.filter((r) => r.text !== null).length
    const z = `trigger=${trigger} env=${env} sourceOk=${sourceOk}/${urls.length} mismatch=${rawLists.size > 1} detail=${details.join(',')}`
    if (decodable > 0) s.lastDecrypt = deps.monoNow()
    if (votes.length === 0) {
      const reason = sourceOk === 0 ? 'all_sources_unreachable' : decodable === 0 ? 'no_decodable_payload' : (firstReason ?? 'no_decodable_payload')
      s.failure = reason
      if (reason === 'absent') deps.log(`[vpn577-wait] refresh reason=absent ${z}`, 'info')
      else deps.log(`[vpn577-fail] refresh reason=${reason} ${z}`, 'warn')
      return
    }
    // The most votes wins; on a tie the list voted for first.
    const winner = votes.reduce((best, v) => (v.n > best.n ? v : best))
    if (winner.n < 2 && winner.n !== decodable) {
      s.failure = 'single_vote_disputed'
      deps.log(`[vpn577-fail] refresh reason=single_vote_disputed agree=${winner.n}/${decodable} ${z}`, 'warn')
      return
    }
    const checkedAt = deps.wallNow()
    s.accepted = { urls: winner.urls, checkedAt, acceptedAt: deps.monoNow() }
    try {
      deps.storage()?.setItem(SITE_RECORD_PREFIX + env, JSON.stringify({ urls: winner.urls, checkedAt }))
    } catch {
      /* kept in memory for this run */
    }
    s.failure = null
    deps.log(`[vpn577] refresh ok count=${winner.urls.length} first=${hostOf(winner.urls[0]!)} agree=${winner.n} ${z}`, 'info')
  }

  async function refreshSiteMirrors(trigger: RefreshTrigger): Promise<void> {
    try {
      const env = await deps.resolveEnv(REFRESH_ENV_MS)
      if (!env) {
        if (trigger === 'startup') deps.log(`[vpn577-fail] refresh reason=env_unknown trigger=${trigger}`, 'warn')
        return
      }
      if (running) {
        if (deps.monoNow() - running.startedAt < REFRESH_JOIN_MS) return await running.promise
        running.abort.abort()
        running = null
      }
      if (isFresh(env)) return
      const s = stateOf(env)
      if (s.lastAttempt !== null && deps.monoNow() - s.lastAttempt < THROTTLE_MS) return
      s.lastAttempt = deps.monoNow()
      const abort = new AbortController()
      const run = {
        abort,
        startedAt: deps.monoNow(),
        promise: runRefresh(env, trigger, abort).finally(() => {
          if (running === run) running = null
        }),
      }
      running = run
      await run.promise
    } catch (e) {
      // Never the member's concern; the kept or built-in address stays in use.
      console.warn('[vpn577] refresh failed', e)
    }
  }

  // ---- open ----

  function chooseList(env: ServiceEnv | null): { urls: string[]; source: string; age: string; reason: string } {
    if (!env) return { urls: [builtinUrl], source: 'builtin', age: '-', reason: 'env_unknown' }
    const s = stateOf(env)
    const reason = s.failure ?? '-'
    if (s.accepted) {
      return { urls: s.accepted.urls, source: 'fetched', age: String(Math.floor((deps.monoNow() - s.accepted.acceptedAt) / 1000)), reason }
    }
    const rec = stored(env)
    if (rec) {
      const age = storedAgeMs(rec.checkedAt)
      return { urls: rec.urls, source: 'cache', age: age === null ? '-' : String(Math.floor(age / 1000)), reason }
    }
    return { urls: [builtinUrl], source: 'builtin', age: '-', reason }
  }

  function probeReason(answer: unknown): { ok: boolean; reason: string } {
    const a = isObj(answer) ? answer : {}
    if (a.ok === true && typeof a.status === 'number') return { ok: true, reason: `ok_${a.status}` }
    if (typeof a.status === 'number') return { ok: false, reason: `http_${a.status}` }
    return { ok: false, reason: typeof a.error === 'string' && /^[a-z_]{1,32}$/.test(a.error) ? a.error : 'network' }
  }

  // Probes every address at once: the first in list order that answers wins once all before it
  // have failed; at the limit the first good one answered so far, else none (-1).
  function probeAll(urls: string[]): Promise<{ index: number; reasons: string[] }> {
    const answers: ({ ok: boolean; reason: string } | null)[] = urls.map(() => null)
    return new Promise((resolve) => {
      let done = false
      const finish = (index: number) => {
        if (done) return
        done = true
        clearTimeout(timer)
        resolve({ index, reasons: answers.map((a) => a?.reason ?? 'pending') })
      }
      const decide = () => {
        for (let i = 0; i < answers.length; i++) {
          const a = answers[i]
          if (a === null) return
          if (a.ok) return finish(i)
        }
        finish(-1)
      }
      const timer = setTimeout(() => finish(answers.findIndex((a) => a?.ok === true)), PROBE_LIMIT_MS)
      urls.forEach((u, i) => {
        deps.probe(u).then(probeReason, () => ({ ok: false, reason: 'network' })).then((a) => {
          if (done) return
          answers[i] = a
          decide()
        })
      })
    })
  }

  async function pick(urls: string[]): Promise<string> {
    const key = urls.join('\n')
    const now = deps.monoNow()
    if (lastPick && lastPick.key === key && now - lastPick.at < PICK_CACHE_MS) {
      deps.log(`[vpn577-probe] pick=${lastPick.index} host=${hostOf(lastPick.url)} n=${urls.length} cached ageS=${Math.floor((now - lastPick.at) / 1000)}`, 'info')
      return lastPick.url
    }
    if (urls.length === 1) return urls[0]!
    const { index, reasons } = await probeAll(urls)
    if (index < 0) {
      deps.log(`[vpn577-probe-fail] all_unreachable n=${urls.length} results=${reasons.join(',')} open=first`, 'warn')
      return urls[0]!
    }
    const url = urls[index]!
    lastPick = { key, url, index, at: deps.monoNow() }
    deps.log(`[vpn577-probe] pick=${index} host=${hostOf(url)} n=${urls.length} results=${reasons.join(',')}`, 'info')
    return url
  }

  async function openOfficialSite(): Promise<string | null> {
    if (opening) return null
    opening = true
    try {
      const env = await deps.resolveEnv(OPEN_ENV_MS)
      const c = chooseList(env)
      deps.log(`[vpn577] open source=${c.source} host=${hostOf(c.urls[0]!)} ageS=${c.age} invalid=${c.reason}`, 'info')
      const url = await pick(c.urls)
      const platform = await deps.platform()
      return `${url}?utm_source=${encodeURIComponent(platform)}&utm_medium=app&utm_campaign=official_link`
    } finally {
      opening = false
    }
  }

  return { refreshSiteMirrors, openOfficialSite }
}

// The reason an address list breaks, or its normal addresses.
function checkList(isJson: boolean, parsed: unknown): string | string[] {
  if (!isJson) return 'no_json'
  const list = isObj(parsed) ? parsed.websiteUrls : undefined
  if (list === undefined) return 'absent'
  if (!Array.isArray(list)) return 'not_array'
  if (list.length === 0) return 'empty'
  if (list.length > MAX_URLS) return 'too_many'
  const out: string[] = []
  for (let i = 0; i < list.length; i++) {
    const v = validateSiteUrl(list[i])
    if (!v.ok) return `item${i}_${v.reason}`
    out.push(v.url)
  }
  return out
}
