// Seams to the screens and stores that other parts of the UI provide (the connection flow and the
// server list). Each registers itself here when it exists; until then the shell calls nothing.
import { shallowRef } from 'vue'

export type RoutingMode = 'smart' | 'global'
export type SwitchModeResult = 'applied' | 'restored' | 'disconnected' | 'saved-offline' | 'busy' | string

export interface ConnectionPort {
  /** "disconnected", "connecting", "connected", … */
  status(): string
  /** The error of the last failed connection, or null. */
  error(): string | null
  clearError(): void
  /** Counts the requests to show the connection-error page now (a connect from the tray failed). */
  errorPageRequests?(): number
  disconnect(): Promise<unknown>
  /** The effective mode while connected, else the preferred one. */
  routingMode(): RoutingMode
  /** True when a switch would really change a running tunnel (the toast "正在切换模式…" is shown). */
  switchWouldRun(mode: RoutingMode): boolean
  switchRoutingMode(mode: RoutingMode): Promise<SwitchModeResult>
  /** Closes the connection-ticket back-off windows (on sign-out, reason "reset"). */
  resetTicketBackoff?(reason: string): void
}

export interface ServerListPort {
  load(): Promise<unknown>
  clear(): void
}

export const connectionPort = shallowRef<ConnectionPort | null>(null)
export const serverListPort = shallowRef<ServerListPort | null>(null)

export function registerConnectionPort(port: ConnectionPort): () => void {
  connectionPort.value = port
  return () => {
    if (connectionPort.value === port) connectionPort.value = null
  }
}

export function registerServerListPort(port: ServerListPort): () => void {
  serverListPort.value = port
  return () => {
    if (serverListPort.value === port) serverListPort.value = null
  }
}

// "联系我们": answers the official site's address to open (chosen from the site mirrors, with its
// utm query), or null when the press is to be ignored.
export const officialSitePort = shallowRef<(() => Promise<string | null>) | null>(null)

export const ROUTING_MODE_NAMES: Record<RoutingMode, string> = { smart: '智能模式', global: '全局模式' }

// The manual diagnostic report (sends the logs to the service); resolves to the receipt id.
export interface ReportPort {
  manualReport(feedbackText: string): Promise<{ ok: true; text: string; id: string } | { ok: false; error: string }>
}
export const reportPort = shallowRef<ReportPort | null>(null)

export function registerReportPort(port: ReportPort): () => void {
  reportPort.value = port
  return () => {
    if (reportPort.value === port) reportPort.value = null
  }
}
