// The HTTP server: one route table for the API and the mirror objects, fault injection per call,
// header and token checks, and the control interface under /control/ (loopback only).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { Socket } from 'node:net'
import { setTimeout as sleep } from 'node:timers/promises'
import { authRoutes, authenticate } from './auth.ts'
import { clientRoutes } from './client.ts'
import { controlRoutes } from './control.ts'
import { MirrorSigner, TokenSigner } from './crypto.ts'
import { Faults, type FaultConfig, type FaultStep } from './faults.ts'
import { ApiError, errorReply, header, isLoopback, parseJsonBody, readBody, send, type Reply } from './http.ts'
import { memberRoutes } from './member.ts'
import { Probes } from './probes.ts'
import { defaultSettings, seed, type Settings, type State } from './state.ts'
import { storeRoutes } from './store.ts'
import { BRAND, type Ctx, type Route } from './route.ts'

export interface ServiceOptions {
  port?: number
  settings?: Partial<Settings>
  faults?: FaultConfig
  quiet?: boolean
}

const DEFAULT_BODY_LIMIT = 1 << 20

export class Service {
  readonly signer = new TokenSigner()
  readonly mirrorSigner = new MirrorSigner()
  readonly faults = new Faults()
  readonly probes = new Probes()
  st: State
  server: Server | null = null
  port = 0
  quiet: boolean
  #routes: Route[]
  #controlRoutes: Route[]
  #sockets = new Set<Socket>()
  /** Requests per route name of the API and mirror table (control calls are not counted). */
  readonly calls = new Map<string, number>()

  constructor(opts: ServiceOptions = {}) {
    this.st = seed({ ...defaultSettings(), ...opts.settings }, Date.now())
    this.quiet = opts.quiet ?? false
    if (opts.faults) this.faults.replace(opts.faults)
    this.#routes = [...authRoutes, ...memberRoutes, ...storeRoutes, ...clientRoutes]
    this.#controlRoutes = controlRoutes
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`
  }

  get routeNames(): string[] {
    return this.#routes.map((r) => `${r.method} ${r.pattern}`)
  }

  async start(port = 0): Promise<void> {
    await this.probes.start(this.st.nodes)
    const server = createServer((req, res) => {
      this.#handle(req, res).catch((err) => {
        this.#log(`internal error: ${(err as Error).stack ?? err}`)
        send(res, errorReply(new ApiError(500, 'INTERNAL_ERROR', 'internal error')))
      })
    })
    server.on('connection', (s) => {
      this.#sockets.add(s)
      s.on('close', () => this.#sockets.delete(s))
    })
    server.on('clientError', (_err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\n\r\n')
      else socket.destroy()
    })
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject)
      server.listen({ host: '127.0.0.1', port }, () => resolve())
    })
    const addr = server.address()
    if (addr === null || typeof addr === 'string') throw new Error('no listening address')
    this.port = addr.port
    this.server = server
  }

  /** Re-seeds the data (settings kept unless given) and clears the faults; probe ports stay. */
  async reset(settings?: Partial<Settings>): Promise<void> {
    const ports = new Map(this.st.nodes.map((n) => [n.nodeId, { probe: n.probe, port: n.probePort }]))
    this.st = seed({ ...this.st.settings, ...settings }, Date.now())
    for (const n of this.st.nodes) {
      const p = ports.get(n.nodeId)
      if (p) {
        n.probe = p.probe
        n.probePort = p.port
      }
    }
    this.faults.clear()
    this.calls.clear()
  }

  async close(): Promise<void> {
    await this.probes.close()
    if (!this.server) return
    const server = this.server
    this.server = null
    const closed = new Promise<void>((resolve) => server.close(() => resolve()))
    for (const s of this.#sockets) s.destroy()
    await closed
  }

  #log(line: string): void {
    if (!this.quiet) process.stderr.write(`${new Date().toISOString()} ${line}\n`)
  }

  async #handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = Date.now()
    const rawUrl = req.url ?? ''
    const q = rawUrl.indexOf('?')
    const path = q < 0 ? rawUrl : rawUrl.slice(0, q)
    const query = new URLSearchParams(q < 0 ? '' : rawUrl.slice(q + 1))
    const method = req.method ?? 'GET'
    let routeName = '-'
    let reply: Reply | null
    try {
      const segments = splitPath(path)
      if (path.startsWith('/control/')) {
        // Local tools only: a loopback peer, and no browser page (browsers send Origin on the
        // cross-site requests that could reach a loopback port).
        if (!isLoopback(req.socket.remoteAddress) || header(req, 'origin') !== undefined) {
          throw new ApiError(403, 'FORBIDDEN', 'control interface is for local tools only')
        }
        const found = this.#match(this.#controlRoutes, method, segments)
        routeName = `${method} ${found.route.pattern}`
        reply = await this.#run(found.route, found.params, req, path, query, null)
      } else {
        const found = this.#match(this.#routes, method, segments)
        routeName = `${method} ${found.route.pattern}`
        this.calls.set(routeName, (this.calls.get(routeName) ?? 0) + 1)
        reply = await this.#run(found.route, found.params, req, path, query, this.faults.take(routeName))
      }
    } catch (err) {
      if (!(err instanceof ApiError)) throw err
      reply = errorReply(err)
    }
    if (reply === null) {
      this.#log(`${method} ${path} route=${routeName} fault-no-answer ms=${Date.now() - started}`)
      return
    }
    send(res, reply)
    this.#log(`${method} ${path} route=${routeName} status=${reply.status} ms=${Date.now() - started}`)
  }

  #match(routes: Route[], method: string, segments: string[]): { route: Route; params: Record<string, string> } {
    let pathMatched = false
    for (const route of routes) {
      const params = matchPattern(route.pattern, segments)
      if (!params) continue
      pathMatched = true
      if (route.method === method) return { route, params }
    }
    if (pathMatched) throw new ApiError(405, 'METHOD_NOT_ALLOWED', 'method not allowed')
    throw new ApiError(404, 'NOT_FOUND', 'not found')
  }

  /** Runs one call; null means the fault asked for no answer (the connection hangs or drops). */
  async #run(
    route: Route,
    params: Record<string, string>,
    req: IncomingMessage,
    path: string,
    query: URLSearchParams,
    fault: FaultStep | null,
  ): Promise<Reply | null> {
    if (fault?.afterCall) {
      // The call runs (and changes what it changes); then its answer is replaced.
      const { afterCall: _after, ...rest } = fault
      let ran: Reply | null
      try {
        ran = await this.#run(route, params, req, path, query, null)
      } catch (err) {
        if (!(err instanceof ApiError)) throw err
        ran = errorReply(err)
      }
      const answer = await this.#faultAnswer(req, rest)
      return answer === undefined ? ran : answer
    }
    if (fault) {
      const answer = await this.#faultAnswer(req, fault)
      if (answer !== undefined) return answer
    }

    const brand = header(req, 'x-brand')
    if (brand !== undefined && brand !== BRAND) throw new ApiError(400, 'BRAND_MISMATCH', 'unknown brand')
    if (route.clientHeaders) {
      const version = header(req, 'x-app-version')?.trim()
      const platform = header(req, 'x-platform')?.trim()
      if (!version || !platform) {
        throw new ApiError(400, 'CLIENT_HEADERS_REQUIRED', 'x-app-version and x-platform are required', {
          reason: !version ? 'x-app-version' : 'x-platform',
        })
      }
    }
    const now = Date.now()
    const ctx = { svc: this, st: this.st, now, req, path, query, params, body: undefined } as unknown as Ctx
    if (route.auth) {
      const who = authenticate(this, header(req, 'authorization'), now)
      ctx.member = who.member
      ctx.session = who.session
      ctx.authorization = who.authorization
    }
    if (route.ticketVersion) {
      const v = header(req, 'x-member-ticket-version')?.trim()
      if (!v) throw new ApiError(400, 'TICKET_VERSION_REQUIRED', 'x-member-ticket-version is required')
      if (v !== '2' && v !== '3') throw new ApiError(400, 'TICKET_VERSION_UNSUPPORTED', 'unsupported ticket version', { reason: v })
    }
    if (route.method !== 'GET') {
      const limit = route.bodyLimit ?? DEFAULT_BODY_LIMIT
      const raw = await readBody(req, limit)
      ctx.body = parseJsonBody(raw, header(req, 'content-encoding'), limit * 4)
    }
    try {
      return await route.handler(ctx)
    } catch (err) {
      if (err instanceof ApiError) return errorReply(err)
      throw err
    }
  }

  /** What a fault step answers instead of the call: a reply, null (no answer), or undefined (the call answers). */
  async #faultAnswer(req: IncomingMessage, fault: FaultStep): Promise<Reply | null | undefined> {
    if (fault.delayMs) await sleep(fault.delayMs)
    if (fault.drop) {
      req.socket.destroy()
      return null
    }
    if (fault.hang) return null
    if (fault.revoke || fault.expire) this.#applySessionFault(req, fault)
    if (fault.rawBody !== undefined) {
      return { status: fault.status ?? 200, body: fault.rawBody, headers: { 'content-type': 'text/html; charset=utf-8' } }
    }
    if (fault.status !== undefined || fault.errorCode !== undefined || fault.code !== undefined) {
      const status = fault.status ?? 500
      const extra: Record<string, unknown> = { code: fault.code ?? status }
      if (fault.reason !== undefined) extra.reason = fault.reason
      if (fault.retryAfterSeconds !== undefined) extra.retryAfterSeconds = fault.retryAfterSeconds
      if (fault.action !== undefined) extra.action = fault.action
      return errorReply(new ApiError(status, fault.errorCode ?? 'INJECTED_FAULT', fault.msg ?? 'injected fault', extra))
    }
    return undefined
  }

  #applySessionFault(req: IncomingMessage, fault: FaultStep): void {
    const auth = header(req, 'authorization') ?? ''
    const claims = auth.startsWith('Bearer ') ? this.signer.verify(auth.slice(7).trim()) : null
    const session = claims ? this.st.sessions.get(claims.sid) : undefined
    if (!session) return
    if (fault.revoke) session.revoked = true
    if (fault.expire) session.accessExpMs = 0
  }
}

/** Path segments, decoded; dot segments and undecodable text are refused (no path tricks). */
function splitPath(path: string): string[] {
  if (!path.startsWith('/')) throw new ApiError(400, 'INVALID_REQUEST', 'bad request target')
  const out: string[] = []
  for (const raw of path.slice(1).split('/')) {
    let seg: string
    try {
      seg = decodeURIComponent(raw)
    } catch {
      throw new ApiError(404, 'NOT_FOUND', 'not found')
    }
    if (seg === '.' || seg === '..' || seg.includes('/') || seg.includes('\\')) throw new ApiError(404, 'NOT_FOUND', 'not found')
    out.push(seg)
  }
  if (out.length > 1 && out[out.length - 1] === '') out.pop()
  return out
}

function matchPattern(pattern: string, segments: string[]): Record<string, string> | null {
  const parts = pattern.slice(1).split('/')
  if (parts.length !== segments.length) return null
  const params: Record<string, string> = {}
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i]!
    const s = segments[i]!
    if (p.startsWith(':')) {
      if (s === '') return null
      params[p.slice(1)] = s
    } else if (p !== s) return null
  }
  return params
}

export async function startService(opts: ServiceOptions = {}): Promise<Service> {
  const svc = new Service(opts)
  await svc.start(opts.port ?? 0)
  return svc
}
