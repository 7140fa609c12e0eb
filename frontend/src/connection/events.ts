// The backend's events as the connection store hears them: status samples, the engine's drop,
// the helper's lost permission, the native drop lines, the tray's disconnect and the core's lines.
import { vpnDeps } from './deps'
import { errorText } from './errors'
import { seams } from './seams'
import type { ConnectionState } from './state'

export interface NativeEventNeeds {
  state: ConnectionState
  disconnect: (reason: string, opts: { nativeClosed?: boolean }) => Promise<void>
  /** The native side reset the network ("vpn-windows-network-reset") with this phase; `payload`
   * is the whole observation. */
  networkReset?: (phase: string, payload: Record<string, unknown>) => void
}

export function createNativeEvents({ state, disconnect, networkReset }: NativeEventNeeds) {
  const { status } = state
  const log = state.emitLog
  let detach: Array<() => void> = []

  function attachEvents(): void {
    if (detach.length) return
    const n = vpnDeps().native
    // Each event carries its list of texts as the one argument.
    const first = (a: unknown): unknown => (Array.isArray(a) ? a[0] : a)
    detach = [
      n.on('statistics', (a: unknown) => {
        const raw = first(a)
        try {
          const v = typeof raw === 'string' ? JSON.parse(raw) : raw
          if (v && typeof v === 'object') {
            state.statistics.value = v as Record<string, unknown>
            state.lastStatisticsAt.value = vpnDeps().now()
          }
        } catch (e) {
          console.debug('statistics parse failed', e)
        }
      }),
      n.on('vpn-status', (a: unknown) => {
        if (first(a) !== 'disconnected' || status.value === 'disconnected') return
        const since = state.connectedAt.value
        const dur = since ? `${Math.floor((vpnDeps().now() - since) / 1000)}s` : '未知'
        log(`[native-drop] 引擎回報連線已中止（前狀態=${status.value} node=${state.link().node ?? '-'} 已連線=${dur}），UI 落未連線`, 'error')
        const tail = state.appLog.value.slice(-120).join('\n')
        vpnDeps()
          .native.FlushAppLogTail(tail)
          .catch((e) => log(`[APPLOG] 尾段落盤失敗: ${errorText(e)}`))
        state.resetLocal()
      }),
      n.on('status', (a: unknown) => {
        if (first(a) === 'permission ungranted') {
          log(`[native-drop] helper 權限/程序已失（hasPermission→false，前狀態=${status.value}）`)
          state.hasPermission.value = false
        }
      }),
      n.on('vpn-native-drop', (a: unknown) => {
        log(String(first(a) ?? '').slice(0, 400))
      }),
      // The tray's "断开连接" closed the tunnel: the rest follows as for the member's own disconnect.
      n.on('tray-disconnect', () => {
        log('[tray] 托盘断开连接')
        disconnect('user-disconnect', { nativeClosed: true }).catch((e) => log(`[tray] 断开后续失败: ${errorText(e)}`, 'error'))
      }),
      n.on('vpn-windows-network-reset', (a: unknown) => {
        // The argument is the observation's JSON text.
        let v = first(a)
        try {
          if (typeof v === 'string') v = JSON.parse(v)
        } catch {
          return
        }
        if (!v || typeof v !== 'object' || Array.isArray(v)) return
        const phase = (v as { phase?: unknown }).phase
        if (typeof phase === 'string') networkReset?.(phase, v as Record<string, unknown>)
      }),
      n.on('sing-box-log', (a: unknown) => {
        for (const l of Array.isArray(a) ? a : [a]) if (typeof l === 'string') seams.coreLogLine(l)
      }),
    ]
  }

  function detachEvents(): void {
    for (const d of detach) d()
    detach = []
  }

  return { attachEvents, detachEvents }
}
