// Which service environment the client talks to: the environment a development build was started
// for (QM_SERVICE_ENV; a release build never names one), else the one the upstream host belongs
// to. The two service hosts are deployment data of a release.
import { NativeApp } from '../native/bridge'

export type ServiceEnv = 'prod' | 'uat'

export const ENVIRONMENT_HOSTS: Readonly<Record<string, ServiceEnv>> = {
  'api.qiramorvik.com': 'prod',
  'uat-api.qiramorvik.com': 'uat',
}

const isEnv = (v: unknown): v is ServiceEnv => v === 'prod' || v === 'uat'

async function askNative(): Promise<ServiceEnv | null> {
  const named = await NativeApp.GetServiceEnv().catch(() => '')
  if (isEnv(named)) return named
  const h = String((await NativeApp.GetUpstreamHost()) ?? '').trim().toLowerCase()
  return Object.prototype.hasOwnProperty.call(ENVIRONMENT_HOSTS, h) ? ENVIRONMENT_HOSTS[h] : null
}

export async function resolvePaymentEnv(timeoutMs = 5000): Promise<ServiceEnv | null> {
  let timer: ReturnType<typeof setTimeout> | undefined
  try {
    return await Promise.race([
      askNative(),
      new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error('timeout')), timeoutMs))),
    ])
  } catch {
    return null
  } finally {
    if (timer) clearTimeout(timer)
  }
}
