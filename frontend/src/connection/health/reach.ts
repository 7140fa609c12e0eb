// The reachability verdict of foreign services (the native probe) and the one automatic node
// switch a "blocked" verdict may cause per connection.
import type { Ref } from 'vue'
import type { ServerEntry } from '../../servers/list'
import type { LogLevel, VpnStatus } from '../state'
import { sameKey, type ConnectionKey } from './probe'

export type Verdict = 'ok' | 'partial' | 'blocked' | 'unknown'

export const SWITCH_CONFIRM_MS = 30_000
export const SWITCH_COOLDOWN_MS = 5 * 60_000

/** Splits the probe's "<verdict>|<detail>" answer. */
export function parseVerdict(answer: unknown): { verdict: Verdict; detail: string } {
  if (typeof answer !== 'string') return { verdict: 'unknown', detail: '' }
  const at = answer.indexOf('|')
  const word = (at < 0 ? answer : answer.slice(0, at)).trim()
  const detail = at < 0 ? '' : answer.slice(at + 1)
  const verdict: Verdict = word === 'ok' || word === 'partial' || word === 'blocked' ? word : 'unknown'
  return { verdict, detail }
}

/** The next entry after the node in use, wrapping, skipping entries of the same id; the first
 * entry when the node in use is not listed. */
export function nextAlternative(servers: ReadonlyArray<Pick<ServerEntry, 'id'>>, current: number | null): { idx: number; n: number } | null {
  const n = servers.length
  const at = servers.findIndex((s) => s.id === current)
  if (at < 0) return n > 0 && servers[0].id !== current ? { idx: 0, n } : null
  for (let step = 1; step < n; step++) {
    const idx = (at + step) % n
    if (servers[idx].id !== current) return { idx, n }
  }
  return null
}

export interface ReachNeeds {
  status: Ref<VpnStatus>
  internetReachable: Ref<'unknown' | 'checking' | 'ok' | 'partial' | 'blocked'>
  autoSwitched: Ref<boolean>
  servers: Ref<ServerEntry[]>
  connectedServerId: Ref<number | null>
  probe: (resume: boolean) => Promise<string>
  switchNode: (id: number, origin: 'auto') => Promise<void>
  log: (text: string, level?: LogLevel) => void
  sleep: (ms: number) => Promise<void>
  mono: () => number
  keyNow: () => ConnectionKey
  label: (s: ServerEntry) => string
}

export function createReachability(n: ReachNeeds) {
  const { status, log } = n
  let lastSwitchAt: number | null = null
  // The connection the automatic switch was last tried for (at most once per connection).
  let triedFor: ConnectionKey | null = null

  const ours = (key: ConnectionKey): boolean => status.value === 'connected' && sameKey(n.keyNow(), key)

  /** Runs the probe; the verdict changes the state only while the connection is still `key`. */
  async function checkReachability(key: ConnectionKey, resume = false): Promise<Verdict> {
    if (ours(key)) n.internetReachable.value = 'checking'
    let answer: unknown = ''
    try {
      answer = await n.probe(resume)
    } catch {
      answer = ''
    }
    const { verdict, detail } = parseVerdict(answer)
    if (!ours(key)) return verdict
    n.internetReachable.value = verdict
    if (verdict === 'ok') log(`[intl-reach] 國際可達探測：通（${detail}）`)
    else if (verdict === 'partial') log(`[intl-reach] 國際可達探測：部分連通（${detail}）— 疑似節點出口被目標服務風控，已連線但國際實際服務不通`, 'warn')
    else if (verdict === 'blocked') log(`[intl-reach] 國際可達探測：受阻（${detail}）— 已連線但國際 data-plane 不通`, 'warn')
    return verdict
  }

  /** The check after a connect, with its consequence. */
  async function checkAfterConnect(key: ConnectionKey): Promise<Verdict> {
    const v = await checkReachability(key)
    if (!ours(key)) return v
    const from = n.connectedServerId.value ?? '-'
    if (v === 'blocked') await autoSwitchOnBlocked(key)
    else if (v === 'partial') log(`[intl-reach] autoswitch-skip verdict=partial from=${from}`)
    return v
  }

  function eligibility(): { ok: true; idx: number; total: number } | { ok: false; reason: string } {
    if (status.value !== 'connected') return { ok: false, reason: 'not-connected' }
    const alt = nextAlternative(n.servers.value, n.connectedServerId.value)
    if (!alt) return { ok: false, reason: 'no-alt' }
    if (lastSwitchAt !== null && n.mono() - lastSwitchAt < SWITCH_COOLDOWN_MS) return { ok: false, reason: 'cooldown' }
    return { ok: true, idx: alt.idx, total: alt.n }
  }

  async function autoSwitchOnBlocked(key: ConnectionKey): Promise<void> {
    if (triedFor && sameKey(triedFor, key)) return
    const from = n.connectedServerId.value ?? '-'
    let e = eligibility()
    if (!e.ok) {
      log(`[intl-reach] autoswitch-skip verdict=blocked reason=${e.reason} from=${from}`)
      return
    }
    triedFor = key
    log(`[intl-reach] autoswitch-confirm wait=${SWITCH_CONFIRM_MS / 1000}s from=${from}`)
    await n.sleep(SWITCH_CONFIRM_MS)
    if (!ours(key)) {
      log(`[intl-reach] autoswitch-confirm result=aborted from=${from}（等待期間連線已變）`)
      return
    }
    const v = await checkReachability(key)
    log(`[intl-reach] autoswitch-confirm result=${v} from=${from}`)
    if (v !== 'blocked' || !ours(key)) return
    e = eligibility()
    if (!e.ok) {
      log(`[intl-reach] autoswitch-skip verdict=blocked reason=${e.reason} from=${from}`)
      return
    }
    const target = n.servers.value[e.idx]
    lastSwitchAt = n.mono()
    n.autoSwitched.value = true
    log(`[intl-reach] 偵測到國際服務打不開，自動為你切換節點一次（→ ${n.label(target)}）`, 'warn')
    try {
      await n.switchNode(target.id, 'auto')
    } catch (err) {
      log(`[intl-reach] 自動切換節點失敗: ${err instanceof Error ? err.message : String(err)}`)
    }
    const landed = status.value === 'connected' && n.connectedServerId.value === target.id
    if (!landed) n.autoSwitched.value = false
    log(`[intl-reach] autoswitch reason=round-robin from=${from} to=${target.id} idx=${e.idx}/${e.total} landed=${landed ? 'yes' : 'no'}`)
  }

  return {
    checkReachability,
    checkAfterConnect,
    autoSwitchOnBlocked,
    /** A disconnect from the member: the next connection may switch again (the cool-down stays). */
    clearMark(): void {
      triedFor = null
    },
  }
}
export type Reachability = ReturnType<typeof createReachability>
