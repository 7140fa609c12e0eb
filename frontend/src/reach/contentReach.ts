// The content-reach lists: domain suffixes smart mode sends through the tunnel although they look
// domestic. The service's lists (fetched once per run), else the copy kept from an earlier run,
// else the built-in lists.
import type { ReachSite } from '../api/contract'
import { BUILTIN_FIVE_SUFFIXES, BUILTIN_LIVE_SITES } from '../profile/reachDeployment'
import { isObj } from '../api/member'

export const CONTENT_REACH_KEY = 'qiramorvik_content_reach_v1'
export const CONTENT_REACH_PATH = '/api/client/content-reach-config'
export const CONTENT_REACH_TIMEOUT_MS = 8000
const MAX_SUFFIXES = 64
const MAX_EXTRA_FIVE_HOSTS = 16

export type ReachSource = 'builtin' | 'persisted' | 'bo'
export type ReachLogLevel = 'info' | 'warn'

/** What the profile builder (suffixes) and the report header (the rest) read. */
export interface ContentReachLists {
  protectedSuffixes: string[]
  fiveSuffixes: string[]
  liveSource: ReachSource
  liveCount: number
  liveHash: string
  liveDropped: number
  fiveSource: ReachSource
  fiveCount: number
  fiveHash: string
}

// ---- suffixes ----

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/

export function isValidSuffix(s: string): boolean {
  if (s.length < 1 || s.length > 253 || s.includes(':')) return false
  const labels = s.split('.')
  if (labels.length < 2 || !labels.every((l) => LABEL.test(l))) return false
  return /[a-z]/.test(labels[labels.length - 1]!)
}

/** Trimmed, lower-case, without trailing dots and a leading "www."; invalid ones and those past
 * 64 are dropped (counted), repeats skipped. */
export function normalizeSuffixes(items: readonly unknown[]): { suffixes: string[]; dropped: number } {
  const suffixes: string[] = []
  let dropped = 0
  for (const item of items) {
    if (typeof item !== 'string') {
      dropped++
      continue
    }
    let s = item.trim().toLowerCase().replace(/\.+$/, '')
    if (s.startsWith('www.')) s = s.slice(4)
    if (!isValidSuffix(s)) dropped++
    else if (suffixes.includes(s)) continue
    else if (suffixes.length >= MAX_SUFFIXES) dropped++
    else suffixes.push(s)
  }
  return { suffixes, dropped }
}

/** 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hexadecimal digits. */
export function listHash(text: string): string {
  let h = 2166136261
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i)
    h = Math.imul(h, 16777619) >>> 0
  }
  return h.toString(16).padStart(8, '0')
}

/** The built-in five suffixes plus the new ones of `sites`; the raw hosts of the new ones (at
 * most 16) go to the tunnel as well. */
export function mergeFiveSites(sites: readonly ReachSite[]): { merged: string[]; extraHosts: string[]; dropped: number } {
  const merged = [...BUILTIN_FIVE_SUFFIXES]
  const extraHosts: string[] = []
  let dropped = 0
  for (const site of sites) {
    const suffix = normalizeSuffixes([site.host]).suffixes[0]
    if (suffix === undefined) dropped++
    else if (merged.includes(suffix)) continue
    else if (extraHosts.length < MAX_EXTRA_FIVE_HOSTS) {
      merged.push(suffix)
      extraHosts.push(site.host)
    } else dropped++
  }
  return { merged, extraHosts, dropped }
}

/** The usable entries of a site list (a host that is a non-empty text after trimming); null when
 * it is not a list. */
export function parseSites(v: unknown): ReachSite[] | null {
  if (!Array.isArray(v)) return null
  const out: ReachSite[] = []
  for (const e of v) {
    if (!e || typeof e !== 'object') continue
    const { host, label } = e as Record<string, unknown>
    if (typeof host !== 'string' || !host.trim()) continue
    out.push({ label: typeof label === 'string' && label ? label : host, host })
  }
  return out
}

// ---- the store ----

export interface ContentReachDeps {
  /** The member's token, or null when signed out. */
  token(): string | null
  /** GET of the content-reach configuration with the member's token. */
  fetchConfig(token: string, signal: AbortSignal): Promise<{ httpStatus: number; body: unknown }>
  log(text: string, level: ReachLogLevel): void
  storage(): Pick<Storage, 'getItem' | 'setItem'> | null
  /** Wall-clock ms, for the stored `fetchedAt`. */
  now(): number
  timeoutMs?: number
}

export interface ContentReach {
  hydrate(): void
  /** Fetches the service's lists once per run (joins a running fetch). */
  refresh(): Promise<void>
  lists(): ContentReachLists
}


export function createContentReach(deps: ContentReachDeps): ContentReach {
  let liveSites: ReachSite[] | null = null
  let liveSource: ReachSource = 'builtin'
  let version: number | null = null
  let fiveSites: ReachSite[] | null = null
  let fiveSource: ReachSource = 'builtin'
  let applied = false
  let hydrated = false
  let inFlight: Promise<void> | null = null

  function hydrate(): void {
    if (hydrated) return
    hydrated = true
    let rec: unknown
    try {
      const raw = deps.storage()?.getItem(CONTENT_REACH_KEY)
      rec = raw ? JSON.parse(raw) : null
    } catch {
      return
    }
    if (!isObj(rec)) return
    const sites = parseSites(rec.sites)
    if (sites && sites.length > 0 && !liveSites) {
      liveSites = sites
      liveSource = 'persisted'
      if (typeof rec.version === 'number') version = rec.version
    }
    const five = parseSites(rec.five)
    if (five && five.length > 0 && !fiveSites) {
      fiveSites = five
      fiveSource = 'persisted'
    }
  }

  function persist(): void {
    try {
      deps.storage()?.setItem(CONTENT_REACH_KEY, JSON.stringify({ version, fetchedAt: deps.now(), sites: liveSites, five: fiveSites }))
    } catch {
      /* storage full or unavailable: the lists still hold for this run */
    }
  }

  async function fetchOnce(): Promise<void> {
    const token = deps.token()
    if (!token) {
      deps.log('[content-reach-fail] outcome=no_token', 'warn')
      return
    }
    const abort = new AbortController()
    let timer: ReturnType<typeof setTimeout> | undefined
    const timedOut = new Promise<'timeout'>((resolve) => {
      timer = setTimeout(() => resolve('timeout'), deps.timeoutMs ?? CONTENT_REACH_TIMEOUT_MS)
    })
    try {
      const reply = await Promise.race([deps.fetchConfig(token, abort.signal), timedOut])
      if (reply === 'timeout') {
        abort.abort()
        deps.log('[content-reach-fail] outcome=timeout', 'warn')
        return
      }
      const env = isObj(reply.body) ? reply.body : {}
      if (reply.httpStatus !== 200 || env.code !== 0 || !isObj(env.data)) {
        deps.log(`[content-reach-fail] outcome=${reply.httpStatus !== 200 ? 'http_error' : 'bad_body'} status=${reply.httpStatus}`, 'warn')
        return
      }
      const data = env.data
      let fiveCount = -1
      let fiveDropped = 0
      let fiveTaken = false
      const five = parseSites(data.fiveSites)
      if (five) {
        fiveCount = five.length
        fiveDropped = mergeFiveSites(five).dropped
        if (five.length > 0) {
          fiveSites = five
          fiveSource = 'bo'
          fiveTaken = true
        }
      }
      const live = parseSites(data.livestreamReachSites) ?? []
      if (live.length === 0) {
        if (fiveTaken) {
          applied = true
          persist()
        }
        deps.log(`[content-reach] outcome=empty five_count=${fiveCount} five_dropped=${fiveDropped}`, 'info')
        return
      }
      liveSites = live
      liveSource = 'bo'
      if (typeof data.version === 'number') version = data.version
      applied = true
      persist()
      deps.log(
        `[content-reach] outcome=applied count=${live.length} version=${typeof data.version === 'number' ? data.version : 'none'} five_count=${fiveCount} five_dropped=${fiveDropped}`,
        'info',
      )
    } catch (e) {
      const name = e instanceof Error ? e.name : typeof e
      deps.log(`[content-reach-fail] outcome=exception err=${name}`, 'warn')
    } finally {
      clearTimeout(timer)
    }
  }

  function refresh(): Promise<void> {
    hydrate()
    if (applied) return Promise.resolve()
    if (!inFlight) inFlight = fetchOnce().finally(() => (inFlight = null))
    return inFlight
  }

  function lists(): ContentReachLists {
    hydrate()
    const live = liveSites ?? BUILTIN_LIVE_SITES
    const five = mergeFiveSites(fiveSites ?? [])
    const prot = normalizeSuffixes([...five.extraHosts, ...live.map((s) => s.host)])
    return {
      protectedSuffixes: prot.suffixes,
      fiveSuffixes: [...BUILTIN_FIVE_SUFFIXES],
      liveSource: liveSites ? liveSource : 'builtin',
      liveCount: prot.suffixes.length,
      liveHash: listHash(prot.suffixes.join('\n')),
      liveDropped: prot.dropped,
      fiveSource: fiveSites ? fiveSource : 'builtin',
      fiveCount: five.merged.length,
      fiveHash: listHash(five.merged.join('\n')),
    }
  }

  return { hydrate, refresh, lists }
}
