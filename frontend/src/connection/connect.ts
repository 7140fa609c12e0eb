// The connect sequence: named steps with the explicit-stop checkpoints between them, the failure
// handling (`failConnect`) and the bounded close after an explicit stop.
import { assembleLegs, encodeProfile, type RoutingMode, type VlessDropReport } from '../profile'
import type { ServerEntry } from '../servers/list'
import type { ServerChoice } from '../servers/choice'
import type { ServerList } from '../servers/loading'
import { buildConnectProfile, type Profile, type ProfileRebuild } from './buildProfile'
import { perConnectCalls, vpnDeps } from './deps'
import { errorText } from './errors'
import type { DisconnectNotice } from './notice'
import { seams } from './seams'
import { memberStarted } from './origins'
import { RecoveryExplicitStopError, type ConnectionState, type ConnectOrigin } from './state'
import type { TicketDiagnostics, TicketFetch, TicketInputs } from './tickets'

export interface ConnectFlowNeeds {
  state: ConnectionState
  list: Pick<ServerList, 'servers' | 'selectedServerId' | 'selectedServer' | 'serverListHardExpired' | 'memberNodesUnavailable' | 'refreshStaleness' | 'loadServers'>
  choice: Pick<ServerChoice, 'userPickedServer'>
  tickets: Pick<TicketFetch, 'fetchConnectTicket'>
  notice: Pick<DisconnectNotice, 'clearDisconnectDuringTicket'>
  calls: ReturnType<typeof perConnectCalls>
  /** The routing mode of this connect (the effective one while connected, else the preferred). */
  mode: () => { mode: RoutingMode; source: 'effective' | 'preferred_fallback' }
  /** The profile the tunnel now runs on and its rebuild function. */
  profileApplied: (profile: Profile, rebuild: ProfileRebuild) => void
  /** The tunnel is up with this mode. */
  modeEffective: (mode: RoutingMode) => void
}

// An entry a connect can start from: an address, a valid port and a configuration text.
const entryComplete = (e: ServerEntry): boolean =>
  typeof e.ip === 'string' && e.ip !== '' && Number.isInteger(e.port) && e.port >= 1 && e.port <= 65535 && typeof e.config === 'string' && e.config !== ''

// One run of the flow: where it started, what it reached, and its step times.
// The id a server is reported under: its report node id, else its own id; 0 without a server.
function reportNodeId(server: ServerEntry | null): number {
  if (!server) return 0
  return server.reportNodeId > 0 ? server.reportNodeId : server.id
}

interface Run {
  origin: ConnectOrigin
  startEpoch: number
  fromDisconnected: boolean
  tunnelOpened: boolean
  reachedConnecting: boolean
  ownsPreparing: boolean
  /** The server being tried, for the failure report. */
  server: ServerEntry | null
  trace: Array<{ step: string; ms: number }>
  mark(step: string): void
  /** Marks the step and unwinds when an explicit stop came since the start. */
  checkpoint(name: string): void
}

export function createConnectFlow(n: ConnectFlowNeeds) {
  const { state, list, calls } = n
  const log = state.emitLog
  let connectsInFlight = 0
  // A ticket the re-ticketing fetched and offers to the next recovery connect (taken once).
  let offered: TicketInputs | null = null
  let stopExpiry: () => void = () => {}
  state.onReset(() => {
    stopExpiry()
    stopExpiry = () => {}
  })

  function startRun(epoch: number | undefined, origin: ConnectOrigin): Run {
    const startEpoch = epoch ?? state.stopEpoch()
    const click = vpnDeps().now()
    const trace: Run['trace'] = []
    state.lastConnectTrace.value = trace
    const run: Run = {
      origin,
      startEpoch,
      fromDisconnected: state.status.value === 'disconnected',
      tunnelOpened: false,
      reachedConnecting: false,
      ownsPreparing: false,
      server: null,
      trace,
      mark: (step) => trace.push({ step, ms: vpnDeps().now() - click }),
      checkpoint: (name) => {
        run.mark(name)
        if (state.stopEpoch() !== startEpoch) throw new RecoveryExplicitStopError(name)
      },
    }
    return run
  }

  async function connect(epoch?: number, origin: ConnectOrigin = 'user'): Promise<void> {
    const run = startRun(epoch, origin)
    connectsInFlight++
    calls.reset()
    try {
      if (run.fromDisconnected) await beginPreparing(run)
      if (!precheck()) return
      let server = await freshSelection(run)
      run.server = server
      const { mode, source } = n.mode()
      const corr = state.newCorrelation()
      seams.refreshReachLists()
      log(`[conn-mode] connect mode=${mode} source=${source} origin=${origin} corr=${corr}`)
      const ticket = await obtainTicket(server, origin)
      run.mark('ticket')
      await followTicketNode(run, server.id, ticket)
      server = ticket.server
      run.server = server
      const { legs, nativePlatform } = await assemble(server, ticket)
      enterConnecting(run, server)
      await initialise(run)
      await permission(run)
      const identity = await clientIdentity(run)
      log('[3/4] 產生連線設定')
      const built = await buildConnectProfile({ legs, nodeIp: server.ip, mode, nativePlatform, upstreamHost: calls.upstreamHost, log, onSmartLists: state.noteSmartLists })
      await applyProfile(run, built.profile)
      n.profileApplied(built.profile, built.rebuild)
      state.setLink({ server: server.id, node: server.reportNodeId, identity, exit: null })
      log('[4/4] 啟動 VPN 連線')
      const beforeIp = await vpnDeps().native.GetPublicIP().catch(() => '')
      await openTunnel(run)
      connected(run, server, ticket, mode, corr, beforeIp, legs.pool.length, {
        legTags: legs.pool.map((o) => String(o.tag ?? '')),
        inner: legs.carriers.map((o) => String(o.tag ?? '')).join(','),
      })
    } catch (e) {
      await failConnect(e, run)
      throw e
    } finally {
      connectsInFlight--
      if (run.ownsPreparing) state.preparing.value = false
    }
  }

  // From the disconnected state: the error goes, `preparing` is set and the screen draws once.
  async function beginPreparing(run: Run): Promise<void> {
    state.error.value = null
    state.preparing.value = true
    run.ownsPreparing = true
    await vpnDeps().frame()
    run.mark('frame')
  }

  // Signed in and disconnected; false when the request is ignored.
  function precheck(): boolean {
    if (!vpnDeps().member.token()) {
      log('連線失敗: 未登入會員', 'error')
      throw new Error('未登入，請先登入')
    }
    if (state.status.value !== 'disconnected') {
      log(`連線請求忽略: 目前狀態為 ${state.status.value}`, 'warn')
      return false
    }
    return true
  }

  // The selected server, with the list reloaded first when it is only a display copy or too old.
  async function freshSelection(run: Run): Promise<ServerEntry> {
    list.refreshStaleness()
    const selected = list.selectedServer.value
    if (!selected) {
      log('連線失敗: 未選擇伺服器', 'error')
      throw new Error(list.memberNodesUnavailable.value ? 'MEMBER_NODES:MEMBER_SERVICE_PROFILE_NOT_FOUND' : '請選擇 VPN 線路')
    }
    if (selected.displayCacheOnly || list.serverListHardExpired.value) {
      const keep = list.selectedServerId.value
      const hard = list.serverListHardExpired.value
      try {
        await list.loadServers()
      } catch (e) {
        const prefix = hard ? '節點資料已超過 48 小時，刷新失敗，暫時不能連線：' : '無法取得最新節點配置，暫時不能連線：'
        throw new Error(prefix + (e instanceof Error ? e.message : errorText(e)))
      }
      run.checkpoint('connect-after-server-refresh')
      if (list.servers.value.some((s) => s.id === keep)) list.selectedServerId.value = keep
    }
    const server = list.selectedServer.value
    if (!server) throw new Error('請選擇 VPN 線路')
    if (!entryComplete(server)) throw new Error('最新節點配置不完整，暫時不能連線')
    return server
  }

  // Only a ticket the re-ticketing offered moments ago is reused, and only by a recovery: the
  // connection's own earlier ticket may be the one a node has just refused.
  async function obtainTicket(server: ServerEntry, origin: ConnectOrigin): Promise<TicketInputs> {
    const o = offered
    offered = null
    if (origin === 'recovery' && o && o.server.id === server.id && vpnDeps().now() - o.fetchedAt <= 60000) return o
    const diag: TicketDiagnostics = {}
    n.notice.clearDisconnectDuringTicket()
    return n.tickets.fetchConnectTicket(server, origin, !n.choice.userPickedServer.value, null, diag)
  }

  function offerTicketForReuse(ticket: TicketInputs | null): void {
    offered = ticket
  }

  // The ticket may name another node than the selection: the list entry of that node is selected.
  async function followTicketNode(run: Run, from: number, ticket: TicketInputs): Promise<void> {
    if (ticket.server.id === from) return
    const to = ticket.server.id
    let listed = list.servers.value.find((s) => s.id === to)
    let how = 'listed=1'
    if (!listed) {
      try {
        await list.loadServers()
        run.checkpoint('connect-after-node-sync')
        listed = list.servers.value.find((s) => s.id === to)
        how = 'listed=reload'
        if (!listed) log(`[vpn579-node-sync-miss] to=${to} origin=${run.origin} reason=not-in-list`)
      } catch (e) {
        if (e instanceof RecoveryExplicitStopError) throw e
        log(`[vpn579-node-sync-miss] to=${to} origin=${run.origin} reason=reload-fail`)
      }
    }
    if (listed) {
      list.selectedServerId.value = listed.id
      log(`[vpn579-node-sync] from=${from} to=${listed.id} origin=${run.origin} ${how}`)
    }
  }

  // The node configuration's gates apply before the status changes.
  async function assemble(server: ServerEntry, ticket: TicketInputs) {
    const nodeConfig = JSON.parse(server.config) as Record<string, unknown>
    const platformName = (await vpnDeps().member.platform()).toLowerCase()
    const nativePlatform = platformName === 'macos' ? 'darwin' : platformName
    const memberToken = vpnDeps().member.token() ?? ''
    const builderDeps = {
      random: Math.random,
      now: () => vpnDeps().now(),
      log: (level: 'debug' | 'info' | 'warn' | 'error', line: string) => log(line, level),
      reportVlessDropped: (d: VlessDropReport) =>
        seams.autoLogReport(d.status, undefined, `tier_denies_vless; dropped=${d.tags.length}; tags=${d.tags.join(',')}`),
    }
    const legs = assembleLegs({ ip: server.ip, port: server.port }, { token: ticket.token, expired: ticket.expired }, nodeConfig, nativePlatform, memberToken, builderDeps)
    return { legs, nativePlatform }
  }

  function enterConnecting(run: Run, server: ServerEntry): void {
    log(`開始連線到 ${server.name}`)
    run.checkpoint('connect-before-connecting')
    state.status.value = 'connecting'
    state.error.value = null
    run.reachedConnecting = true
    state.writeSnapshot()
  }

  async function initialise(run: Run): Promise<void> {
    log('[1/4] 初始化 VPN 模組')
    if (!state.isLibraryInitialized.value) {
      log('正在初始化 VPN 模組...')
      try {
        await vpnDeps().native.InitLibrary()
      } catch (e) {
        throw new Error(`初始化 VPN 模組失敗: ${errorText(e)}`)
      }
      state.isLibraryInitialized.value = true
      log('VPN 模組初始化成功')
    }
    run.checkpoint('connect-after-initialize')
  }

  async function permission(run: Run): Promise<void> {
    log('[2/4] 請求系統權限')
    if (!state.hasPermission.value) {
      log('正在請求系統權限 (UAC)...')
      try {
        await vpnDeps().native.RequirePermission()
      } catch (e) {
        throw new Error(`取得系統權限失敗: ${errorText(e)}`)
      }
      state.hasPermission.value = true
      log('系統權限取得成功')
    }
    run.checkpoint('connect-after-permission')
  }

  async function clientIdentity(run: Run) {
    const deviceId = await calls.rawDeviceId()
    if (!deviceId) throw new Error('無法取得裝置 ID')
    const platform = await vpnDeps().member.platform()
    run.checkpoint('connect-after-identity')
    run.checkpoint('connect-after-lifecycle-disconnect')
    run.checkpoint('connect-after-ticket')
    return { deviceId, platform }
  }

  async function applyProfile(run: Run, profile: Profile): Promise<void> {
    run.checkpoint('connect-before-set-profile')
    try {
      await vpnDeps().native.SetProfile(encodeProfile(profile))
    } catch (e) {
      log(`SetProfile 失敗: ${errorText(e)}`, 'error')
      throw new Error(`設定 VPN profile 失敗: ${errorText(e)}`)
    }
    run.checkpoint('connect-after-set-profile')
    log('Profile 設定成功')
  }

  async function openTunnel(run: Run): Promise<void> {
    run.checkpoint('connect-before-open-vpn')
    try {
      await vpnDeps().native.OpenVpn()
    } catch (e) {
      log(`OpenVpn 失敗: ${errorText(e)}`, 'error')
      throw new Error(`啟動 VPN 失敗: ${errorText(e)}`)
    }
    run.tunnelOpened = true
    run.checkpoint('connect-after-open-vpn')
    log('OpenVpn 呼叫成功')
  }

  function connected(run: Run, server: ServerEntry, ticket: TicketInputs, mode: RoutingMode, corr: string, beforeIp: string, legs: number, trace: { legTags: string[]; inner: string }): void {
    state.status.value = 'connected'
    state.connectedAt.value = vpnDeps().now()
    n.modeEffective(mode)
    log(`[conn-mode] effective mode=${mode} corr=${corr}`)
    stopExpiry = seams.armTicketExpiry(ticket)
    state.softValidationState.value = 'verifying'
    state.writeSnapshot()
    // The ticket's entry is the one that names the node's exit addresses.
    seams.startHealthChecks(beforeIp, { server: ticket.server, connectedAt: state.connectedAt.value, epoch: run.startEpoch, ...trace })
    seams.connectivityReport('connect_success', { nodeId: reportNodeId(server), protocol: 'sk6' })
    seams.autoLogReport('connected', 8000)
    log(`已連線到 ${server.name}`)
    if (memberStarted(run.origin) && run.fromDisconnected) seams.reticket('connected', { node: server.reportNodeId, legs })
    run.mark('connected')
    // The step times of the last connect, for diagnostics and the benchmark.
    if (typeof window !== 'undefined') (window as unknown as { __qmConnectTrace?: unknown }).__qmConnectTrace = run.trace.slice()
  }

  async function failConnect(e: unknown, run: Run): Promise<void> {
    // A failure after an explicit stop (sign-out, disconnect) belongs to the stop: no error, no
    // reports — whatever failed once the member had asked to stop.
    const stopped = e instanceof RecoveryExplicitStopError || state.stopEpoch() !== run.startEpoch
    if (stopped) {
      let result = 'skipped'
      if (run.tunnelOpened) result = await closeWithin(8000)
      if (e instanceof RecoveryExplicitStopError) e.message += ` (close=${result})`
      const checkpoint = e instanceof RecoveryExplicitStopError ? e.checkpoint : 'at-failure'
      log(
        `[connect-abort] explicit-stop checkpoint=${checkpoint} origin=${run.origin} tunnelOpened=${run.tunnelOpened} close=${result} epoch=${run.startEpoch}->${state.stopEpoch()}`,
      )
      state.resetLocal()
      return
    }
    if (run.tunnelOpened) await vpnDeps().native.CloseVpn().catch(() => {})
    state.resetLocal()
    const text = errorText(e)
    const backoffError = /MEMBER_RATE_LIMIT_WINDOW|MEMBER_PENDING_WINDOW/.test(text)
    if (run.reachedConnecting) {
      state.error.value = text
      log(`連線失敗: ${text}`, 'error')
      state.emitVpnError(text)
      seams.connectivityReport('connect_fail', { nodeId: reportNodeId(run.server), code: text })
      seams.autoLogReport('start_failed:desktop', undefined, text)
    } else if (!state.error.value) {
      state.error.value = text
      log(`連線失敗（前置階段）: ${text}`, 'error')
      state.emitVpnError(text)
      if (!backoffError) {
        seams.connectivityReport('connect_fail', { nodeId: reportNodeId(run.server), code: text })
        seams.autoLogReport('start_failed:desktop-pretry', undefined, text)
      }
    }
  }

  async function closeWithin(ms: number): Promise<string> {
    let timer: ReturnType<typeof setTimeout> | undefined
    const timeout = new Promise<string>((r) => {
      timer = setTimeout(() => r('timed-out'), ms)
    })
    const closing = vpnDeps()
      .native.CloseVpn()
      .then(
        () => 'completed',
        () => 'failed',
      )
    const result = await Promise.race([closing, timeout])
    clearTimeout(timer)
    if (result === 'timed-out') log('[explicit-stop] native CloseVpn cleanup timed out after 8s', 'warn')
    return result
  }

  return {
    connect,
    offerTicketForReuse,
    /** Connects under way (counted from the click until the flow ends). */
    inFlight: (): number => connectsInFlight,
  }
}
export type ConnectFlow = ReturnType<typeof createConnectFlow>
