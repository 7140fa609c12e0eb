// What a route handler receives, and the route table entry.
import type { IncomingMessage } from 'node:http'
import type { ApiCallName } from '../../../frontend/src/api/contract.ts'
import type { Reply } from './http.ts'
import type { Service } from './server.ts'
import type { Authorization, Member, Session, State } from './state.ts'

export const BRAND = 'qira_morvik'

export interface Ctx {
  svc: Service
  st: State
  now: number
  req: IncomingMessage
  path: string
  query: URLSearchParams
  params: Record<string, string>
  body: unknown
  /** Set on calls that need a member token. */
  member: Member
  session: Session
  authorization: Authorization | undefined
}

export interface Route {
  method: 'GET' | 'POST' | 'PUT' | 'DELETE'
  pattern: string
  /** Needs a valid member token. */
  auth: boolean
  /** Needs x-app-version and x-platform. */
  clientHeaders: boolean
  /** Needs x-member-ticket-version 2 or 3. */
  ticketVersion?: boolean
  bodyLimit?: number
  /** null: no answer at all (the connection stays open). */
  handler: (ctx: Ctx) => Reply | null | Promise<Reply | null>
}

/** A route of the API contract: its name must be one of the contract's calls. */
export function apiRoute(name: ApiCallName, opts: Omit<Route, 'method' | 'pattern'>): Route {
  const [method, pattern] = name.split(' ') as [Route['method'], string]
  return { method, pattern, ...opts }
}

