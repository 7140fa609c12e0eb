// `paymentBuildLock`: purchasing is off in this client unless it talks to the "uat" service
// environment. While locked, every purchase call answers "PAYMENT_DISABLED" without a request.
import { resolvePaymentEnv, type ServiceEnv } from '../shell/environment'
import type { CallResult } from './api'

/** Where the environment comes from (swapped in tests). */
export const paymentEnvSource = { resolve: (): Promise<ServiceEnv | null> => resolvePaymentEnv() }

let known: ServiceEnv | null = null
let asking: Promise<ServiceEnv | null> | null = null

/** True while purchasing is locked. An environment that cannot be read locks it for now. */
export async function paymentBuildLock(): Promise<boolean> {
  if (known === null) {
    asking ??= paymentEnvSource.resolve().finally(() => (asking = null))
    known = await asking
  }
  return known !== 'uat'
}

export function resetPaymentBuildLock(): void {
  known = null
  asking = null
}

export const disabledResult = <T>(): CallResult<T> => ({
  ok: false,
  kind: 'answer',
  httpStatus: 0,
  errorCode: 'PAYMENT_DISABLED',
  message: '',
  body: undefined,
})

/** The call, or "PAYMENT_DISABLED" without a request while the lock is closed. */
export async function unlessLocked<T>(call: () => Promise<CallResult<T>>): Promise<CallResult<T>> {
  return (await paymentBuildLock()) ? disabledResult<T>() : call()
}
