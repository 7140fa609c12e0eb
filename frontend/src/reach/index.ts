// Wires the content-reach lists into the connection flow and the official-site mirrors into the
// shell: the connection seams, the "联系我们" port and the foreground refresh.
import { memberFetch } from '../api/request'
import { nativePlatform } from '../api/identity'
import { installSeams } from '../connection/seams'
import { NativeApp } from '../native/bridge'
import { resolvePaymentEnv, type ServiceEnv } from '../shell/environment'
import { officialSitePort } from '../shell/ports'
import { onResume } from '../shell/resume'
import { useMemberAuthStore } from '../stores/memberAuth'
import { useVpnStore } from '../stores/vpn'
import { CONTENT_REACH_PATH, createContentReach, isValidSuffix } from './contentReach'
import type { MirrorKeys } from './mirrorPayload'
import { createSiteMirrors, type RefreshTrigger, type SiteMirrors } from './siteMirrors'
import { isObj } from '../api/member'

const localStore = () => (typeof localStorage === 'undefined' ? null : localStorage)
const log = (text: string, level: 'info' | 'warn') => useVpnStore().emitLog(text, level)

// The native mirror table (URLs and keys per environment); it does not change while the client
// runs, so one good answer is kept.
interface MirrorTable {
  urls: Record<string, string[]>
  keys: Record<string, MirrorKeys>
}
let mirrorTable: Promise<MirrorTable> | null = null

function readMirrorTable(): Promise<MirrorTable> {
  mirrorTable ??= Promise.all([NativeApp.GetMirrorUrls(), NativeApp.GetMirrorKeys()]).then(
    ([urls, keys]) => ({ urls: (isObj(urls) ? urls : {}) as MirrorTable['urls'], keys: (isObj(keys) ? keys : {}) as MirrorTable['keys'] }),
    (e) => {
      mirrorTable = null
      throw e
    },
  )
  return mirrorTable
}

// The service environment does not change while the client runs either: the first answer is
// kept (a failed or timed-out ask is asked again next time).
let serviceEnv: ServiceEnv | null = null
async function knownServiceEnv(timeoutMs: number): Promise<ServiceEnv | null> {
  serviceEnv ??= await resolvePaymentEnv(timeoutMs)
  return serviceEnv
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

async function environmentMirrors(env: ServiceEnv): Promise<{ urls: string[]; keys: MirrorKeys }> {
  const t = await readMirrorTable()
  const k = (t.keys[env] ?? {}) as Partial<MirrorKeys>
  return {
    urls: texts(t.urls[env]),
    keys: { key: String(k.key ?? ''), iv: String(k.iv ?? ''), publicKey: String(k.publicKey ?? '') },
  }
}

/** The object-storage and S3 mirror hosts of every environment (the repository mirror is not
 * among them): the profile keeps them outside the tunnel. */
export async function mirrorHosts(): Promise<string[]> {
  let t: MirrorTable
  try {
    t = await readMirrorTable()
  } catch {
    return []
  }
  const out: string[] = []
  for (const env of ['prod', 'uat']) {
    for (const url of texts(t.urls[env]).slice(0, 2)) {
      let host = ''
      try {
        host = new URL(url).hostname
      } catch {
        continue
      }
      if (isValidSuffix(host) && !out.includes(host)) out.push(host)
    }
  }
  return out
}

let site: SiteMirrors | null = null

/** Refreshes the official-site list ("startup" when the shell appears, "foreground" later). */
export function refreshSiteMirrors(trigger: RefreshTrigger): Promise<void> {
  return site ? site.refreshSiteMirrors(trigger) : Promise.resolve()
}

export function wireReach(): void {
  const reach = createContentReach({
    token: () => useMemberAuthStore().token,
    fetchConfig: (token, signal) => memberFetch(CONTENT_REACH_PATH, token, { signal }),
    log,
    storage: localStore,
    now: () => Date.now(),
  })
  installSeams({
    refreshReachLists: () => void reach.refresh(),
    smartLists: () => reach.lists(),
    mirrorHosts,
  })

  site = createSiteMirrors({
    resolveEnv: knownServiceEnv,
    mirrors: environmentMirrors,
    fetchMirror: (url) => NativeApp.FetchDynamicConfigMirror(url),
    probe: (url) => NativeApp.ProbeWebsite(url),
    platform: nativePlatform,
    log,
    storage: localStore,
    wallNow: () => Date.now(),
    monoNow: () => performance.now(),
  })
  officialSitePort.value = site.openOfficialSite
  onResume((trigger) => {
    if (trigger === 'visible' || trigger === 'focus') void refreshSiteMirrors('foreground')
  })
}
