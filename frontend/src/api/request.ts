// The request layer every service call goes through. Paths are relative (/api/...); the native
// forwarder relays them upstream.
import type { Envelope } from './contract'
import { appHeaders } from './identity'

export interface Reply<T = unknown> {
  httpStatus: number
  body: Envelope<T>
}

export const NETWORK_ERROR_TEXT = '网络异常，请稍后再试'
// The forwarder's own failure envelope (HTTP 502) when the upstream cannot be reached.
export const FORWARDER_FAILURE_MSG = '桌面代理連線失敗，請稍後再試'

function isTimeoutError(err: unknown): boolean {
  const name = (err as { name?: unknown })?.name
  if (name === 'AbortError' || name === 'TimeoutError') return true
  const text = `${String(name ?? '')} ${String((err as { message?: unknown })?.message ?? err)}`.toLowerCase()
  return text.includes('abort') || text.includes('timeout') || text.includes('timed out')
}

// fetch, with transport failures normalised to "NETWORK_TIMEOUT: <name>: <message>" or
// "NETWORK_ERROR: <name>: <message>" (WebKit's failed fetch reads "TypeError: Load failed").
export async function serviceFetch(path: string, init?: RequestInit): Promise<Response> {
  try {
    return await fetch(path, init)
  } catch (err) {
    const e = err as { name?: unknown; message?: unknown }
    const name = typeof e?.name === 'string' ? e.name : 'Error'
    const message = typeof e?.message === 'string' ? e.message : String(err)
    const code = isTimeoutError(err) ? 'NETWORK_TIMEOUT' : 'NETWORK_ERROR'
    throw new Error(`${code}: ${name}: ${message}`)
  }
}

export async function readEnvelope<T = unknown>(res: Response): Promise<Envelope<T>> {
  const text = await res.text()
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    return { code: 1, data: null as T, msg: `服务器回应异常（HTTP ${res.status}）` }
  }
  const obj = parsed as Record<string, unknown> | null
  if (res.status === 502 && obj && typeof obj === 'object' && obj.code === 1 && obj.msg === FORWARDER_FAILURE_MSG) {
    return { code: 1, msg: NETWORK_ERROR_TEXT, data: { errorCode: 'NETWORK_ERROR' } as T }
  }
  return parsed as Envelope<T>
}

export interface MemberFetchOptions {
  method?: string
  body?: unknown
  headers?: Record<string, string>
  signal?: AbortSignal
}

// An authorised JSON request. Header order: Content-Type, Authorization, extra headers, then the
// identification headers.
export async function memberFetch<T = unknown>(path: string, token: string, opts: MemberFetchOptions = {}): Promise<Reply<T>> {
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    Authorization: `Bearer ${token}`,
    ...(opts.headers ?? {}),
    ...(await appHeaders()),
  }
  const res = await serviceFetch(path, {
    method: opts.method ?? 'GET',
    headers,
    body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
    signal: opts.signal,
  })
  return { httpStatus: res.status, body: await readEnvelope<T>(res) }
}

// A JSON POST without a token.
export async function postJson<T = unknown>(path: string, body: unknown, extraHeaders: Record<string, string> = {}): Promise<Reply<T>> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json', ...extraHeaders, ...(await appHeaders()) }
  const res = await serviceFetch(path, { method: 'POST', headers, body: JSON.stringify(body) })
  return { httpStatus: res.status, body: await readEnvelope<T>(res) }
}
