// The client's identity as the service sees it: the client version and the platform. Both come
// from the native side (one platform identity for the whole client), each asked for once.
import { NativeApp, NativeHelper } from '../native/bridge'
import type { MemberPlatform } from './contract'

export const CLIENT_VERSION = '2.0.153'
// The platform this build is made for; used only when the native side cannot be asked.
export const BUILD_PLATFORM = 'linux'

let appVersion = CLIENT_VERSION
let versionPending: Promise<string> | null = null
let platformPending: Promise<string> | null = null

// Starts the one `App.GetVersion` call and caches its pending answer.
export function warmAppVersion(): Promise<string> {
  if (!versionPending) {
    versionPending = NativeApp.GetVersion().then(
      (v) => {
        const t = typeof v === 'string' ? v.trim() : ''
        if (t) appVersion = t
        return appVersion
      },
      () => appVersion,
    )
  }
  return versionPending
}

export const currentAppVersion = (): string => appVersion

// The native platform in lower case ("linux"), asked for once.
export function nativePlatform(): Promise<string> {
  if (!platformPending) {
    platformPending = NativeHelper.Platform().then(
      (p) => (typeof p === 'string' && p.trim() ? p.trim().toLowerCase() : BUILD_PLATFORM),
      () => BUILD_PLATFORM,
    )
  }
  return platformPending
}

export function mapMemberPlatform(header: string): MemberPlatform {
  const p = header.toLowerCase()
  if (p.includes('win')) return 'Windows'
  if (p.includes('mac') || p.includes('darwin')) return 'macOS'
  if (p.includes('linux')) return 'Linux'
  return 'Windows'
}

// The identification headers of every service call.
export async function appHeaders(): Promise<Record<string, string>> {
  const [version, platform] = await Promise.all([warmAppVersion(), nativePlatform()])
  return { 'x-app-version': version, 'x-platform': platform }
}

// For tests: forget the cached answers.
export function resetIdentityCache(): void {
  appVersion = CLIENT_VERSION
  versionPending = null
  platformPending = null
}
