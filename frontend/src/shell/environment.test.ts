import { afterEach, describe, expect, it, vi } from 'vitest'
import { installNative } from '../test/native'
import { resolvePaymentEnv } from './environment'

describe('resolvePaymentEnv', () => {
  afterEach(() => vi.useRealTimers())

  it.each([
    // [named environment (undefined: the operation is missing), upstream host, expected]
    ['uat', '127.0.0.1', 'uat'],
    ['prod', 'uat-api.qiramorvik.com', 'prod'],
    ['', 'uat-api.qiramorvik.com', 'uat'],
    ['', ' API.QiraMorvik.com ', 'prod'],
    ['staging', '127.0.0.1', null],
    [undefined, 'api.qiramorvik.com', 'prod'],
    ['', '127.0.0.1', null],
  ])('named %j, upstream %j → %j', async (named, host, want) => {
    installNative({ App: { ...(named === undefined ? {} : { GetServiceEnv: () => named }), GetUpstreamHost: () => host } })
    expect(await resolvePaymentEnv()).toBe(want)
  })

  it('answers null when the native side does not answer in time', async () => {
    vi.useFakeTimers()
    installNative({ App: { GetServiceEnv: () => new Promise(() => {}) } })
    const env = resolvePaymentEnv(1500)
    await vi.advanceTimersByTimeAsync(1500)
    expect(await env).toBeNull()
  })
})
