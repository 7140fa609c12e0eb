// Which service environment the client talks to, from the upstream host the native side uses.
// The two service hosts are deployment data of a release.
import { NativeApp } from '../native/bridge'

export type ServiceEnv = 'prod' | 'uat'

export const ENVIRONMENT_HOSTS: Readonly<Record<string, ServiceEnv>> = {
  'api.qiramorvik.com': 'prod',
  'uat-api.qiramorvik.com': 'uat',
}

export async function resolvePaymentEnv(timeoutMs = 5000): Promise<ServiceEnv | null> {
  let timer: ReturnType<typeof setTimeout> | undefined
  try {
    const host = await Promise.race([
      NativeApp.GetUpstreamHost(),
      new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error('timeout')), timeoutMs))),
    ])
    const h = String(host ?? '').trim().toLowerCase()
    return Object.prototype.hasOwnProperty.call(ENVIRONMENT_HOSTS, h) ? ENVIRONMENT_HOSTS[h] : null
  } catch {
    return null
  } finally {
    if (timer) clearTimeout(timer)
  }
}
