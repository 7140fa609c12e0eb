// The disconnect notice: the record of the last ticket (node, connection reference, where to send),
// the ticket generation that makes an older notice stale, and the one send per user disconnect,
// bounded at 4 s, with one repeat after a refreshed session.
import type { MemberPlatform } from '../api/contract'
import { vpnDeps } from './deps'
import { postMemberDisconnect } from './member'
import type { LogLevel } from './state'

export interface NoticeRecord {
  nodeId: number
  connectionRef: string | null
  base: string
  generation: number
}

export interface DisconnectNoticeNeeds {
  log: (text: string, level?: LogLevel) => void
  /** The platform the connection was opened with, when known. */
  platform: () => MemberPlatform | null
}

export function createDisconnectNotice({ log, platform }: DisconnectNoticeNeeds) {
  let ticketGeneration = 0
  let pendingNotice: NoticeRecord | null = null
  let noticeAbort: AbortController | null = null
  let noticeFlight: Promise<void> = Promise.resolve()
  let userDisconnectDuringTicket = false
  let noticeEpochOpen = false

  // A new ticket generation starts: a notice still being sent is aborted.
  function newGeneration(): number {
    const generation = ++ticketGeneration
    noticeAbort?.abort()
    return generation
  }

  function record(rec: NoticeRecord): void {
    pendingNotice = rec
  }

  function forget(): void {
    pendingNotice = null
  }

  // A user disconnect while a connect fetches its ticket: that ticket is orphaned.
  function markDisconnectDuringTicket(): void {
    userDisconnectDuringTicket = true
  }
  function clearDisconnectDuringTicket(): void {
    userDisconnectDuringTicket = false
  }
  function takeOrphan(): boolean {
    const orphan = userDisconnectDuringTicket
    userDisconnectDuringTicket = false
    return orphan
  }

  // The notice epoch of one disconnect: opened before the close, sent after it, withdrawn on a
  // rollback.
  function openEpoch(open: boolean): void {
    noticeEpochOpen = open
  }
  function withdrawEpoch(): void {
    noticeEpochOpen = false
  }
  function sendIfOpen(reason: string): void {
    if (!noticeEpochOpen) return
    noticeEpochOpen = false
    noticeFlight = notify(reason)
  }

  async function notify(reason: string): Promise<void> {
    const rec = pendingNotice
    const head = (outcome: string, node: number | null, hasRef: boolean): string =>
      `[VPN635] member.disconnect outcome=${outcome} reason=${reason} node=${node ?? '-'} ref=${hasRef ? 1 : 0}`
    if (!rec) {
      log(`${head('skip', null, false)} why=no_node`)
      return
    }
    if (rec.generation !== ticketGeneration) {
      log(`${head('skip', rec.nodeId, !!rec.connectionRef)} why=new_connect`)
      return
    }
    pendingNotice = null
    const m = vpnDeps().member
    const token = m.token()
    if (!token) {
      log(`${head('skip', rec.nodeId, !!rec.connectionRef)} why=no_token`)
      return
    }
    const abort = new AbortController()
    noticeAbort = abort
    const started = vpnDeps().now()
    const timer = setTimeout(() => abort.abort(new Error('TIMEOUT')), 4000)
    let timedOut = false
    abort.signal.addEventListener('abort', () => {
      timedOut = vpnDeps().now() - started >= 3990
    })
    try {
      const raw = (await vpnDeps().native.GetDeviceID()).trim()
      const plat = platform() ?? (await m.platform())
      let r = await postMemberDisconnect(m, token, rec.nodeId, plat, raw, rec.connectionRef, rec.base, abort.signal)
      if (!r.ok && r.httpStatus === 401 && !abort.signal.aborted && m.token() === token) {
        if (await m.refresh()) {
          const t2 = m.token()
          if (t2) r = await postMemberDisconnect(m, t2, rec.nodeId, plat, raw, rec.connectionRef, rec.base, abort.signal)
        }
      }
      const ms = vpnDeps().now() - started
      if (r.ok) log(`${head('sent', rec.nodeId, !!rec.connectionRef)} ms=${ms}`)
      else log(`${head('fail', rec.nodeId, !!rec.connectionRef)} ms=${ms} http=${r.httpStatus} code=${r.errorCode}`)
    } catch {
      const ms = vpnDeps().now() - started
      if (abort.signal.aborted && !timedOut) {
        log(`${head('aborted', rec.nodeId, !!rec.connectionRef)} ms=${ms}`)
        if (!pendingNotice) pendingNotice = rec
      } else log(`${head('fail', rec.nodeId, !!rec.connectionRef)} ms=${ms} code=${timedOut ? 'TIMEOUT' : 'EXCEPTION'}`)
    } finally {
      clearTimeout(timer)
      if (noticeAbort === abort) noticeAbort = null
    }
  }

  /** Waits until the notice of the last user disconnect has been sent. */
  function flush(): Promise<void> {
    return noticeFlight
  }

  return {
    newGeneration,
    record,
    forget,
    markDisconnectDuringTicket,
    clearDisconnectDuringTicket,
    takeOrphan,
    openEpoch,
    withdrawEpoch,
    sendIfOpen,
    notify,
    flush,
  }
}
export type DisconnectNotice = ReturnType<typeof createDisconnectNotice>
