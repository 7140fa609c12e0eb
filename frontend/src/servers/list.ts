// The member's server list: entries built from the service's node list, labels, staleness,
// the automatic choice and the search filter. Pure functions; the connection store holds the state.
import type { MemberNode } from '../api/contract'

export interface ServerEntry {
  id: number
  reportNodeId: number
  name: string
  displayName: string | null
  region: string
  ip: string
  port: number
  config: string
  nodeType: string
  latencyMs: number | null
  displayCacheOnly: boolean
  probeIp: string | null
  probePort: number | null
  health: string | null
}

export const STALE_AFTER_MS = 30 * 60 * 1000
export const HARD_EXPIRE_AFTER_MS = 48 * 60 * 60 * 1000

// Entries for the service's nodes, in the service's order. Latencies of the previous list are
// carried over by id when `previous` is given (same scope only; the caller decides).
export function buildServerEntries(nodes: MemberNode[], previous?: ServerEntry[]): ServerEntry[] {
  const carried = new Map<number, number | null>()
  for (const p of previous ?? []) carried.set(p.id, p.latencyMs)
  return nodes.map((n) => {
    const displayName = typeof n.displayName === 'string' && n.displayName !== '' ? n.displayName : null
    return {
      id: n.nodeId,
      reportNodeId: n.nodeId,
      name: displayName ?? `节点 ${n.nodeId}`,
      displayName,
      region: typeof n.region === 'string' ? n.region : '',
      ip: 'member.invalid',
      port: 443,
      config: '{}',
      nodeType: 'sk6',
      latencyMs: carried.get(n.nodeId) ?? null,
      displayCacheOnly: false,
      probeIp: typeof n.probeIp === 'string' && n.probeIp !== '' ? n.probeIp : null,
      probePort: typeof n.probePort === 'number' ? n.probePort : null,
      health: typeof n.health === 'string' ? n.health : null,
    }
  })
}

export function getServerUiLabel(e: Pick<ServerEntry, 'displayName' | 'region' | 'name'>): string {
  return e.displayName?.trim() || e.region?.trim() || e.name
}

export interface Staleness {
  stale: boolean
  hardExpired: boolean
}

export function listStaleness(fetchedAt: number | null, now: number): Staleness {
  if (fetchedAt === null) return { stale: false, hardExpired: false }
  const age = now - fetchedAt
  return { stale: age > STALE_AFTER_MS, hardExpired: age > HARD_EXPIRE_AFTER_MS }
}

export function isProbeTarget(e: ServerEntry): boolean {
  return !!e.probeIp && Number.isInteger(e.probePort) && (e.probePort as number) >= 1 && (e.probePort as number) <= 65535
}

const healthy = (e: ServerEntry): boolean => e.health === null || e.health === undefined || e.health === 'healthy'
const measured = (e: ServerEntry): boolean => typeof e.latencyMs === 'number' && Number.isFinite(e.latencyMs) && e.latencyMs >= 0

export interface SmartChoice {
  reason: 'lowest' | 'fallback-wire-order' | 'skip-no-measurement' | 'no-candidates'
  chosen: ServerEntry | null
  candidates: number
  haveLatency: number
}

// The automatic choice: the healthy entry with the lowest measured latency (earlier entry wins a
// tie); without one, while disconnected, the first healthy entry, else the first entry.
export function chooseSmart(entries: ServerEntry[], disconnected: boolean): SmartChoice {
  const haveLatency = entries.filter(measured).length
  if (entries.length === 0) return { reason: 'no-candidates', chosen: null, candidates: 0, haveLatency: 0 }
  const pool = entries.filter((e) => healthy(e) && measured(e))
  let best: ServerEntry | null = null
  for (const e of pool) if (best === null || (e.latencyMs as number) < (best.latencyMs as number)) best = e
  if (best) return { reason: 'lowest', chosen: best, candidates: pool.length, haveLatency }
  if (!disconnected) return { reason: 'skip-no-measurement', chosen: null, candidates: 0, haveLatency }
  const chosen = entries.find((e) => e.health === 'healthy') ?? entries[0]
  return { reason: 'fallback-wire-order', chosen, candidates: 0, haveLatency }
}

export function filterServers(entries: ServerEntry[], query: string): ServerEntry[] {
  const q = query.trim().toLowerCase()
  if (!q) return entries
  return entries.filter((e) => getServerUiLabel(e).toLowerCase().includes(q) || e.region.toLowerCase().includes(q))
}

export function latencyText(ms: number | null): string {
  return typeof ms === 'number' && ms >= 0 ? `${ms} ms` : '-- ms'
}
