import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MEMBER_KEYS, useMemberAuthStore } from './memberAuth'
import { resetIdentityCache } from '../api/identity'
import { installNative, json } from '../test/native'

// A small fake of the service behind fetch: counts calls per path and answers from `routes`.
function fakeService(routes: Record<string, (init: RequestInit, n: number) => Response | Promise<Response>>) {
  const calls: { path: string; init: RequestInit }[] = []
  const f = vi.fn(async (path: string, init: RequestInit) => {
    calls.push({ path, init })
    const n = calls.filter((c) => c.path === path).length
    const h = routes[path]
    if (!h) return json(404, { code: 404, msg: 'nf', data: { errorCode: 'NOT_FOUND' } })
    return h(init, n)
  })
  vi.stubGlobal('fetch', f)
  return { calls, count: (p: string) => calls.filter((c) => c.path === p).length }
}
const bearer = (init: RequestInit) => (init.headers as Record<string, string>).Authorization
const ok = (data: unknown) => json(200, { code: 0, msg: 'ok', data })
const expired = () => json(401, { code: 401, msg: 'expired', data: { errorCode: 'TOKEN_EXPIRED' } })

function signedIn(store: ReturnType<typeof useMemberAuthStore>) {
  store.storeTokens({ token: 'old', refreshToken: 'r1', expiresIn: 300, deviceRef: null }, 'demo')
}

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  installNative()
})
afterEach(() => vi.unstubAllGlobals())

describe('member session', () => {
  it('two authorised calls that both get 401 cause one refresh, and both are repeated once', async () => {
    let releaseRefresh!: () => void
    const gate = new Promise<void>((r) => (releaseRefresh = r))
    const svc = fakeService({
      '/api/v1/me/a': (init) => (bearer(init) === 'Bearer new' ? ok({ a: 1 }) : expired()),
      '/api/v1/me/b': (init) => (bearer(init) === 'Bearer new' ? ok({ b: 1 }) : expired()),
      '/api/v1/auth/refresh': async (init) => {
        expect(JSON.parse(init.body as string)).toMatchObject({ refreshToken: 'r1', deviceId: expect.stringMatching(/^ha:[0-9a-f]{40}$/) })
        await gate
        return ok({ token: 'new', refreshToken: 'r2', expiresIn: 300 })
      },
    })
    const store = useMemberAuthStore()
    signedIn(store)
    const both = Promise.all([store.withMemberAuth('/api/v1/me/a'), store.withMemberAuth('/api/v1/me/b')])
    await vi.waitFor(() => expect(svc.count('/api/v1/auth/refresh')).toBe(1))
    releaseRefresh()
    const [a, b] = await both
    expect(a.httpStatus).toBe(200)
    expect(b.httpStatus).toBe(200)
    expect(svc.count('/api/v1/auth/refresh')).toBe(1)
    expect(svc.count('/api/v1/me/a')).toBe(2)
    expect(svc.count('/api/v1/me/b')).toBe(2)
    expect(localStorage.getItem(MEMBER_KEYS.token)).toBe('new')
    expect(localStorage.getItem(MEMBER_KEYS.refreshToken)).toBe('r2')
  })

  it('withMemberToken repeats the call with the new token after one refresh', async () => {
    const svc = fakeService({ '/api/v1/auth/refresh': () => ok({ token: 'new', refreshToken: 'r2', expiresIn: 300 }) })
    const store = useMemberAuthStore()
    signedIn(store)
    const seen: string[] = []
    const r = await store.withMemberToken(async (t) => {
      seen.push(t)
      return t === 'new'
        ? { ok: true as const, data: 1 }
        : { ok: false as const, errorCode: 'TOKEN_EXPIRED', httpStatus: 401, message: 'expired' }
    })
    expect(r).toEqual({ ok: true, data: 1 })
    expect(seen).toEqual(['old', 'new'])
    expect(svc.count('/api/v1/auth/refresh')).toBe(1)
  })

  it('"DEVICE_SESSION_REVOKED" signs out at once without a refresh', async () => {
    const svc = fakeService({
      '/api/v1/me/a': () => json(401, { code: 401, msg: 'revoked', data: { errorCode: 'DEVICE_SESSION_REVOKED' } }),
      '/api/v1/auth/refresh': () => ok({ token: 'new' }),
    })
    const store = useMemberAuthStore()
    signedIn(store)
    const r = await store.withMemberAuth('/api/v1/me/a')
    expect(r.httpStatus).toBe(401)
    expect(svc.count('/api/v1/auth/refresh')).toBe(0)
    expect(store.isSignedIn).toBe(false)
    for (const k of Object.values(MEMBER_KEYS)) expect(localStorage.getItem(k)).toBeNull()
  })

  it('a failed refresh after "expired" signs out and returns the first reply', async () => {
    fakeService({
      '/api/v1/me/a': expired,
      '/api/v1/auth/refresh': () => json(401, { code: 401, msg: 'x', data: { errorCode: 'REFRESH_TOKEN_INVALID' } }),
    })
    const store = useMemberAuthStore()
    signedIn(store)
    const r = await store.withMemberAuth('/api/v1/me/a')
    expect(r.httpStatus).toBe(401)
    expect(store.isSignedIn).toBe(false)
  })

  it('a refresh racing a sign-out stores nothing', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const svc = fakeService({
      '/api/v1/auth/refresh': async () => {
        await gate
        return ok({ token: 'new', refreshToken: 'r2', expiresIn: 300 })
      },
    })
    const store = useMemberAuthStore()
    signedIn(store)
    const pending = store.refreshMemberSession()
    await vi.waitFor(() => expect(svc.count('/api/v1/auth/refresh')).toBe(1))
    store.signOutMember()
    release()
    expect(await pending).toBe(false)
    expect(store.token).toBeNull()
    expect(localStorage.getItem(MEMBER_KEYS.token)).toBeNull()
  })

  it('beforeSend refusing the token gives the ACCOUNT_CHANGED pseudo reply without a request', async () => {
    const svc = fakeService({})
    const store = useMemberAuthStore()
    signedIn(store)
    const r = await store.withMemberAuth('/api/v1/me/a', { beforeSend: () => false })
    expect(r).toEqual({ httpStatus: 0, body: { code: 1, msg: 'ACCOUNT_CHANGED', data: { errorCode: 'ACCOUNT_CHANGED' } } })
    expect(svc.calls).toHaveLength(0)
  })

  it('without a token answers the no-token reply', async () => {
    const store = useMemberAuthStore()
    expect(await store.withMemberAuth('/api/v1/me/a')).toEqual({ httpStatus: 0, body: undefined, noToken: true })
  })
})

describe('restore at start', () => {
  const put = (v: Partial<Record<keyof typeof MEMBER_KEYS, string>>) => {
    for (const [k, val] of Object.entries(v)) localStorage.setItem(MEMBER_KEYS[k as keyof typeof MEMBER_KEYS], val)
  }
  it.each([
    ['an expiry in the past', String(Date.now() - 1000)],
    ['an expiry that is not a number', 'soon'],
    ['a zero expiry', '0'],
    ['no expiry', ''],
  ])('removes all four keys on %s, although a refresh token is stored', (_n, exp) => {
    put({ token: 't', refreshToken: 'r', username: 'demo', ...(exp ? { expiresAt: exp } : {}) })
    const store = useMemberAuthStore()
    store.loadStoredMemberAuth()
    expect(store.isSignedIn).toBe(false)
    for (const k of Object.values(MEMBER_KEYS)) expect(localStorage.getItem(k)).toBeNull()
  })
  it('restores a live session', () => {
    const exp = String(Date.now() + 60000)
    put({ token: ' t ', refreshToken: 'r', username: 'demo', expiresAt: exp })
    const store = useMemberAuthStore()
    store.loadStoredMemberAuth()
    expect([store.token, store.refreshToken, store.username, store.expiresAt]).toEqual(['t', 'r', 'demo', Number(exp)])
  })
})

describe('sign-in and the device limit', () => {
  const limit = (challengeId: string) =>
    json(409, { code: 409, msg: 'limit', data: { errorCode: 'DEVICE_LIMIT_REACHED', challengeId, devices: [{ authorizationId: 4, deviceId: 'x', displayName: 'PC', platform: 'Windows' }] } })

  it('keeps one idempotency key per challenge across repeated replacement attempts', async () => {
    const keys: string[] = []
    let replaceCalls = 0
    fakeService({
      '/api/v1/auth/login': () => limit('c1'),
      '/api/v1/auth/device-limit/replace': (init) => {
        keys.push((init.headers as Record<string, string>)['Idempotency-Key'])
        replaceCalls++
        if (replaceCalls === 1) throw new TypeError('Load failed')
        return ok({ token: 't', refreshToken: 'r', expiresIn: 300 })
      },
    })
    const store = useMemberAuthStore()
    expect((await store.signInMember('full', 'full1234')).kind).toBe('device_limit')
    expect(store.pendingDeviceLimit?.challengeId).toBe('c1')
    const first = await store.replaceDeviceAndSignIn(4)
    expect(first).toMatchObject({ kind: 'error', errorCode: 'TRANSPORT' })
    expect(store.error).toBe('网络异常，请稍后再试')
    const second = await store.replaceDeviceAndSignIn(4)
    expect(second.kind).toBe('ok')
    expect(keys[0]).toEqual(expect.stringMatching(/\S/))
    expect(keys[0]).toBe(keys[1])
    expect(store.isSignedIn).toBe(true)
    expect(store.username).toBe('full')
    expect(store.pendingDeviceLimit).toBeNull()
  })

  it('shows network failures as "网络异常，请稍后再试"', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Load failed')))
    const store = useMemberAuthStore()
    expect(await store.signInMember('demo', 'demo1234')).toMatchObject({ kind: 'error', errorCode: 'TRANSPORT' })
    expect(store.error).toBe('网络异常，请稍后再试')
  })

  it('stops before sending anything without a device id', async () => {
    installNative({ App: { GetDeviceID: () => '  ' } })
    const svc = fakeService({})
    const store = useMemberAuthStore()
    expect((await store.signInMember('demo', 'demo1234')).kind).toBe('error')
    expect(svc.calls).toHaveLength(0)
  })

  it('sends the native platform and the client version', async () => {
    const svc = fakeService({ '/api/v1/auth/login': () => ok({ token: 't', refreshToken: 'r', expiresIn: 300 }) })
    await useMemberAuthStore().signInMember('demo', 'demo1234')
    const body = JSON.parse(svc.calls[0].init.body as string)
    expect(body).toMatchObject({ username: 'demo', platform: 'Linux', appVersion: '2.0.153' })
    expect((svc.calls[0].init.headers as Record<string, string>)['x-platform']).toBe('linux')
  })
})
