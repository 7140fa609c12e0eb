import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetIdentityCache } from '../api/identity'
import { installEntitlementHooks } from '../account/entitlementHooks'
import { installNative, json } from '../test/native'
import { failure, fakeService, ok, signInAs } from '../test/service'
import { useAccountStore } from './account'
import { useAppLogStore } from './appLog'
import { useRedeemStore } from './redeem'

const REDEEM = 'POST /api/v1/member/redeem'
const RECORDS = 'GET /api/v1/member/redeem/records'
const reasons: string[] = []

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative()
  reasons.length = 0
  installEntitlementHooks({ reticketOnEntitlementChange: (r) => void reasons.push(r) })
})
afterEach(() => {
  vi.unstubAllGlobals()
  installEntitlementHooks({ reticketOnEntitlementChange: () => {} })
})

describe('redeem', () => {
  it('a redeemed code shows what it gave, re-tickets and reloads the records', async () => {
    const svc = fakeService({
      [REDEEM]: (req) => (expect(req.body).toEqual({ code: 'QM-FREE-10GB' }), ok({ grantedMb: 10240, remainingMb: 10240, validUntil: '2026-07-01T00:00:00Z' })),
      [RECORDS]: () => ok({ remainingMb: 10240, records: [{ code: 'QM-FREE-10GB', grantedMb: 10240, usedMb: 0, remainingMb: 10240, redeemedAt: '2026-06-01T00:00:00Z', validUntil: '2026-07-01T00:00:00Z', status: 'ACTIVE' }] }),
    })
    signInAs(7)
    const redeem = useRedeemStore()
    expect(await redeem.redeem('  QM-FREE-10GB ')).toBe(true)
    expect(redeem.result).toMatchObject({ grantedMb: 10240 })
    expect(reasons).toEqual(['redeem'])
    await vi.waitFor(() => expect(useAccountStore().freeTraffic?.remainingMb).toBe(10240))
    expect(svc.count(RECORDS)).toBe(1)
  })

  it('failures show their text and are logged; a thrown error and a time-out read as the network text', async () => {
    let answer: () => Response | Promise<Response> = () => failure(409, 'ACTIVE_EXISTS', '已有使用中的权益')
    fakeService({ [REDEEM]: () => answer() })
    signInAs(7)
    const redeem = useRedeemStore()
    expect(await redeem.redeem('X')).toBe(false)
    expect(redeem.error).toBe('此装置已有使用中的权益，请待其用完后再兑换。')
    expect(useAppLogStore().lines.some((l) => l.endsWith('[qira-redeem] fail code=ACTIVE_EXISTS http=409 server_msg=已有使用中的权益'))).toBe(true)
    answer = () => json(502, { code: 1, msg: '桌面代理連線失敗，請稍後再試', data: null })
    await redeem.redeem('X')
    expect(redeem.error).toBe('网络异常，请稍后再试')
    answer = () => Promise.reject(new TypeError('Load failed'))
    await redeem.redeem('X')
    expect(redeem.error).toBe('网络连接不稳，兑换失败，请稍后再试一次。')
    expect(reasons).toEqual([])
  })

  it('signed out: "请先登录", nothing sent', async () => {
    const svc = fakeService({})
    const redeem = useRedeemStore()
    await redeem.redeem('QM-FREE-10GB')
    expect(redeem.error).toBe('请先登录')
    expect(svc.calls).toHaveLength(0)
  })
})
