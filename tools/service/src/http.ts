// Envelope replies, request bodies and field checks shared by every route.
import type { IncomingMessage, ServerResponse } from 'node:http'
import { gunzipSync } from 'node:zlib'
import type { Envelope, FailureData } from '../../../frontend/src/api/contract.ts'

/** A failure a handler wants answered: HTTP status, envelope code and failure details. */
export class ApiError extends Error {
  status: number
  code: number
  data: FailureData & Record<string, unknown>
  headers: Record<string, string>

  constructor(status: number, errorCode: string, msg: string, extra: Record<string, unknown> = {}) {
    super(msg)
    this.status = status
    this.code = typeof extra.code === 'number' ? extra.code : status
    const { code: _ignored, ...rest } = extra
    this.data = { errorCode, ...rest }
    this.headers = {}
    if (typeof rest.retryAfterSeconds === 'number') this.headers['retry-after'] = String(rest.retryAfterSeconds)
  }
}

export interface Reply {
  status: number
  body: string
  headers: Record<string, string>
}

export function envelope<T>(data: T, msg = 'ok'): Envelope<T> {
  return { code: 0, msg, data }
}

export function jsonReply(status: number, value: unknown, headers: Record<string, string> = {}): Reply {
  return {
    status,
    body: JSON.stringify(value),
    headers: { 'content-type': 'application/json; charset=utf-8', ...headers },
  }
}

export function okReply<T>(data: T, msg = 'ok'): Reply {
  return jsonReply(200, envelope(data, msg))
}

export function errorReply(err: ApiError): Reply {
  return jsonReply(err.status, { code: err.code, msg: err.message, data: err.data }, err.headers)
}

export function send(res: ServerResponse, reply: Reply): void {
  if (res.headersSent || res.destroyed) return
  const body = Buffer.from(reply.body, 'utf8')
  res.writeHead(reply.status, { ...reply.headers, 'content-length': String(body.length), 'cache-control': 'no-store' })
  res.end(body)
}

/** Reads the whole body, at most `limit` bytes (413 beyond). */
export async function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  const chunks: Buffer[] = []
  let size = 0
  for await (const chunk of req) {
    size += (chunk as Buffer).length
    if (size > limit) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'request body too large')
    chunks.push(chunk as Buffer)
  }
  return Buffer.concat(chunks)
}

/** Decodes a request body as JSON; gzip first when the request says so. */
export function parseJsonBody(raw: Buffer, contentEncoding: string | undefined, inflateLimit: number): unknown {
  let bytes = raw
  const encoding = (contentEncoding ?? '').trim().toLowerCase()
  if (encoding === 'gzip') {
    try {
      bytes = gunzipSync(raw, { maxOutputLength: inflateLimit })
    } catch {
      throw new ApiError(400, 'MALFORMED_JSON', 'request body is not valid gzip', { reason: 'gzip' })
    }
  } else if (encoding !== '' && encoding !== 'identity') {
    throw new ApiError(415, 'UNSUPPORTED_ENCODING', 'unsupported content encoding', { reason: encoding })
  }
  if (bytes.length === 0) return undefined
  try {
    return JSON.parse(bytes.toString('utf8'))
  } catch {
    throw new ApiError(400, 'MALFORMED_JSON', 'request body is not valid JSON')
  }
}

type FieldKind = 'string' | 'nonempty' | 'int' | 'posint' | 'number' | 'boolean' | 'object' | 'array'
type FieldSpec = Record<string, FieldKind | `${FieldKind}?`>

function matches(kind: FieldKind, v: unknown): boolean {
  switch (kind) {
    case 'string':
      return typeof v === 'string'
    case 'nonempty':
      return typeof v === 'string' && v.trim() !== ''
    case 'int':
      return Number.isSafeInteger(v)
    case 'posint':
      return Number.isSafeInteger(v) && (v as number) > 0
    case 'number':
      return typeof v === 'number' && Number.isFinite(v)
    case 'boolean':
      return typeof v === 'boolean'
    case 'object':
      return typeof v === 'object' && v !== null && !Array.isArray(v)
    case 'array':
      return Array.isArray(v)
  }
}

/**
 * Checks a JSON body against a field list and returns it typed. A body that is not an object, a
 * missing required field or a field of the wrong kind is a 422 naming the field.
 */
export function requireFields<T>(body: unknown, spec: FieldSpec, errorCode = 'INVALID_REQUEST'): T {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) {
    throw new ApiError(422, errorCode, 'request body must be a JSON object', { reason: 'body' })
  }
  const obj = body as Record<string, unknown>
  for (const [name, rawKind] of Object.entries(spec)) {
    const optional = rawKind.endsWith('?')
    const kind = (optional ? rawKind.slice(0, -1) : rawKind) as FieldKind
    const v = obj[name]
    if (v === undefined || v === null) {
      if (optional) continue
      throw new ApiError(422, errorCode, `missing field: ${name}`, { reason: name })
    }
    if (!matches(kind, v)) throw new ApiError(422, errorCode, `invalid field: ${name}`, { reason: name })
  }
  return obj as T
}

export function header(req: IncomingMessage, name: string): string | undefined {
  const v = req.headers[name]
  if (Array.isArray(v)) return v[0]
  return v
}

export function isLoopback(address: string | undefined): boolean {
  if (!address) return false
  return address === '::1' || address.startsWith('127.') || address.startsWith('::ffff:127.')
}

export function iso(ms: number): string {
  return new Date(ms).toISOString()
}

/** Non-negative integer query parameter with a default and an upper bound; 422 when malformed. */
export function queryInt(q: URLSearchParams, name: string, dflt: number, min: number, max: number): number {
  const raw = q.get(name)
  if (raw === null || raw === '') return dflt
  if (!/^\d{1,9}$/.test(raw)) throw new ApiError(422, 'INVALID_REQUEST', `invalid query: ${name}`, { reason: name })
  const n = Number(raw)
  if (n < min || n > max) throw new ApiError(422, 'INVALID_REQUEST', `invalid query: ${name}`, { reason: name })
  return n
}
