// Talks to a running stand-in over real HTTP, as the client's request layer does.
import { createHash } from 'node:crypto'
import type { AuthTokenData, Envelope } from '../../../frontend/src/api/contract.ts'

export interface Answer<T = any> {
  status: number
  body: Envelope<T>
  text: string
}

export interface CallOptions {
  token?: string
  body?: unknown
  rawBody?: string | Buffer
  headers?: Record<string, string>
  clientHeaders?: boolean
  signal?: AbortSignal
}

export const APP_HEADERS = { 'x-app-version': '2.0.153', 'x-platform': 'windows' }

export async function call<T = any>(base: string, method: string, path: string, opts: CallOptions = {}): Promise<Answer<T>> {
  const headers: Record<string, string> = { 'content-type': 'application/json' }
  if (opts.token !== undefined) headers.authorization = `Bearer ${opts.token}`
  if (opts.clientHeaders !== false) Object.assign(headers, APP_HEADERS)
  Object.assign(headers, opts.headers)
  const res = await fetch(base + path, {
    method,
    headers,
    body: opts.rawBody ?? (opts.body === undefined ? undefined : JSON.stringify(opts.body)),
    signal: opts.signal,
  })
  const text = await res.text()
  let body: Envelope<T>
  try {
    body = JSON.parse(text)
  } catch {
    body = { code: NaN, msg: '', data: undefined as T }
  }
  return { status: res.status, body, text }
}

/** The service device id of a made-up machine. */
export function deviceId(seed: string): string {
  return 'ha:' + createHash('sha256').update(seed).digest('hex').slice(0, 40)
}

export async function signIn(base: string, username: string, password: string, device: string): Promise<AuthTokenData> {
  const a = await call<AuthTokenData>(base, 'POST', '/api/v1/auth/login', {
    body: { username, password, deviceId: device, platform: 'Windows', appVersion: '2.0.153' },
  })
  if (a.status !== 200 || a.body.code !== 0) throw new Error(`sign-in of ${username} failed: ${a.status} ${a.text}`)
  return a.body.data
}

export const ticketHeaders = { 'x-member-ticket-version': '3' }
