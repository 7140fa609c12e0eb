// Puts the reports in place once Pinia is active: the connection flow's report calls, the
// logs overlay's manual report and the connectivity reporter's session.
import { appHeaders } from '../api/identity'
import { installSeams } from '../connection/seams'
import { condenseCoreLogOffThread } from '../diagnostics/offThread'
import { NativeHelper } from '../native/bridge'
import { registerReportPort } from '../shell/ports'
import { useAppLogStore } from '../stores/appLog'
import { useMemberAuthStore } from '../stores/memberAuth'
import { useVpnStore } from '../stores/vpn'
import { configureConnectivityReporter, reportConnectivity } from './connectivity'
import { reportFailureText, reportLogs, type LogReportDeps, type ReportOptions } from './logReport'

export function logReportDeps(): LogReportDeps {
  const session = useMemberAuthStore()
  const vpn = useVpnStore()
  return {
    token: () => session.token,
    refresh: () => session.refreshMemberSession(),
    readCoreLog: () => NativeHelper.ReadLogFile(),
    readBridgeLog: () => NativeHelper.ReadBridgeLogFile(),
    platform: () => NativeHelper.Platform(),
    deviceModel: () => NativeHelper.DeviceModel(),
    condense: (text) => condenseCoreLogOffThread(text),
    appHeaders,
    appLogLines: () => useAppLogStore().lines,
    connModeHeader: () => vpn.connModeHeader(),
    exitRecord: () => vpn.exitRecord(),
    log: (text, level) => vpn.emitLog(text, level),
    consoleLine: (text) => console.info(text),
    now: () => new Date(),
  }
}

/** A report from the member's hand (feedback overlay, logs overlay). */
export function manualReport(opts: ReportOptions) {
  return reportLogs(logReportDeps(), 'manual', opts)
}

export function manualStatus(): string {
  return useVpnStore().status === 'connected' ? 'user_manual_report' : 'user_manual_report_disconnected'
}

export function installReports(): void {
  const session = useMemberAuthStore()
  configureConnectivityReporter({ token: () => session.token })
  installSeams({
    connectivityReport: (kind, detail) => {
      const event = kind === 'connect_success'
        ? { nodeId: detail.nodeId, eventType: kind, protocol: detail.protocol ?? 'sk6' }
        : { nodeId: detail.nodeId, eventType: kind, errorCode: detail.code ?? '' }
      void reportConnectivity(event).catch(() => {})
    },
    autoLogReport: (status, delayMs, lastError) => {
      const send = () => void reportLogs(logReportDeps(), 'auto', { vpnStatus: status, lastError }).catch(() => {})
      if (delayMs) setTimeout(send, delayMs)
      else send()
    },
  })
  registerReportPort({
    manualReport: async (feedbackText) => {
      try {
        const r = await manualReport({ vpnStatus: manualStatus(), userFeedbackText: feedbackText })
        return { ok: true, text: r.receiptMessage, id: r.id }
      } catch (e) {
        return { ok: false, error: reportFailureText(e) }
      }
    },
  })
}
