import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { annClock, resetAnnouncementQueueForTests, seenKey, useAnnouncementStore } from './announcement'
import { useMemberAuthStore } from './memberAuth'
import { resetIdentityCache } from '../api/identity'
import { installNative, json } from '../test/native'

let mono = 0
const reply = (announcement: unknown) => json(200, { code: 0, msg: '', data: { serverTime: '2026-12-15T10:00:00Z', announcement } })
const a = { id: 9, revision: 1, title: 'T', body: 'B', publishedAt: '2026-12-15T09:00:00Z', expiresAt: '2026-12-15T10:00:30Z' }

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  resetAnnouncementQueueForTests()
  installNative({ App: { GetUpstreamHost: () => 'api.qiramorvik.com' } })
  mono = 1000
  vi.spyOn(annClock, 'now').mockImplementation(() => mono)
  useMemberAuthStore().storeTokens({ token: 't', refreshToken: 'r', expiresIn: 300, deviceRef: null }, 'demo')
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('announcement store', () => {
  it('asks with the native platform, expires 30 s after the request started, and stores the seen id per environment', async () => {
    const f = vi.fn().mockResolvedValue(reply(a))
    vi.stubGlobal('fetch', f)
    const s = useAnnouncementStore()
    s.setAccount('demo')
    await s.refresh('start')
    expect(f.mock.calls[0][0]).toBe('/api/v1/announcements/current?platform=linux')
    expect(s.status).toBe('present')
    expect(s.isNew).toBe(true)
    mono = 1000 + 29999
    s.expireIfDue()
    expect(s.status).toBe('present')
    mono = 1000 + 30000
    s.expireIfDue()
    expect(s.status).toBe('absent')
    s.markSeen(9)
    expect(localStorage.getItem(seenKey('prod'))).toBe('9')
  })

  it('runs a refresh asked for during another one afterwards, and drops polls', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const f = vi.fn().mockImplementation(async () => {
      await gate
      return reply(null)
    })
    vi.stubGlobal('fetch', f)
    const s = useAnnouncementStore()
    s.setAccount('demo')
    const first = s.refresh('start')
    void s.refresh('poll')
    void s.refresh('focus')
    release()
    await first
    await vi.waitFor(() => expect(f).toHaveBeenCalledTimes(2))
  })

  it('ignores the answer of an account that changed meanwhile', async () => {
    let release!: (r: Response) => void
    vi.stubGlobal('fetch', vi.fn().mockImplementation(() => new Promise<Response>((r) => (release = r))))
    const s = useAnnouncementStore()
    s.setAccount('demo')
    const p = s.refresh('start')
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    s.setAccount('other')
    release(reply(a))
    await p
    expect(s.status).toBe('unknown')
  })
})
