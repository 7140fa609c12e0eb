// A small fake of the VPN service behind `fetch` for store tests: answers per "METHOD /path"
// (query left out), records every call, and can hold an answer until the caller gives up.
import { vi } from 'vitest'
import { useMemberAuthStore } from '../stores/memberAuth'
import { json } from './native'

export interface FakeRequest {
  method: string
  path: string
  query: URLSearchParams
  body: any
  headers: Record<string, string>
  signal: AbortSignal | null
}

export type FakeHandler = (req: FakeRequest, n: number) => Response | Promise<Response>

export function fakeService(routes: Record<string, FakeHandler>) {
  const calls: FakeRequest[] = []
  const f = vi.fn(async (url: string, init: RequestInit = {}) => {
    const [path, q = ''] = url.split('?')
    const method = (init.method ?? 'GET').toUpperCase()
    const req: FakeRequest = {
      method,
      path: path!,
      query: new URLSearchParams(q),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
      headers: (init.headers ?? {}) as Record<string, string>,
      signal: init.signal ?? null,
    }
    calls.push(req)
    const key = `${method} ${req.path}`
    const n = calls.filter((c) => `${c.method} ${c.path}` === key).length
    const h = routes[key]
    if (!h) return json(404, { code: 404, msg: 'not found', data: { errorCode: 'NOT_FOUND' } })
    return h(req, n)
  })
  vi.stubGlobal('fetch', f)
  return {
    calls,
    count: (key: string) => calls.filter((c) => `${c.method} ${c.path}` === key).length,
    of: (key: string) => calls.filter((c) => `${c.method} ${c.path}` === key),
  }
}

export const ok = (data: unknown) => json(200, { code: 0, msg: 'ok', data })
export const failure = (status: number, errorCode: string, msg = '', code: number = status) =>
  json(status, { code, msg, data: { errorCode } })

/** Never answers; rejects like fetch once the request is aborted. */
export const hang = (req: FakeRequest) =>
  new Promise<Response>((_, reject) => req.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))

const b64u = (v: unknown) => btoa(JSON.stringify(v)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_')
export const tokenFor = (memberAccountId: unknown) => `${b64u({ alg: 'HS256' })}.${b64u({ memberAccountId, sid: 's' })}.sig`

/** Signs the member in (tokens only) as account `id`. */
export function signInAs(id: unknown = 7, username = 'demo'): void {
  useMemberAuthStore().storeTokens({ token: tokenFor(id), refreshToken: 'r1', expiresIn: 3600, deviceRef: null }, username)
}
