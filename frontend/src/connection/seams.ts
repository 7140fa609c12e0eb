// Calls the connection flow makes into parts of the client that are built elsewhere: ticket
// renewal and re-ticketing, connection health and recovery, reports, quota and subscription,
// content-reach lists. Each starts as doing nothing visible; the owning module installs its
// implementation with `installSeams` when it lands.
import type { ContentReachLists } from '../reach/contentReach'
import type { ValidationEntry } from './health/validate'
import type { TicketInputs } from './tickets'

export type ReticketSignal = 'connected' | 'node-switch' | 'renewed' | 'user-stop' | 'mode-switch' | 'rollback'

/** What goes with a signal: the node and the number of legs of the selection group (for
 * "connected", "node-switch", "renewed"), the reason of a rolled-back disconnect ("rollback"). */
export interface ReticketDetail {
  node?: number | null
  legs?: number
  reason?: string | null
}

/** What a connect hands the health checks: the ticket's server entry (the only one holding the
 * exit addresses) and the connection key the results must still match. */
export interface HealthStart {
  server: ValidationEntry
  connectedAt: number | null
  epoch: number
  /** The tags of the legs of the selection group and the inner detour (the leg trace). */
  legTags?: string[]
  inner?: string
}

export interface ConnectionSeams {
  /** The re-ticketing machine is told what happened to the connection. */
  reticket(signal: ReticketSignal, detail?: ReticketDetail): void
  /** Arms the ticket's expiry timer after a connect and records the ticket in use; returns a
   * function that stops it. */
  armTicketExpiry(ticket: TicketInputs): () => void
  /** Starts the data-plane validation and reachability checks after a connect. */
  startHealthChecks(beforeIp: string, start?: HealthStart): void
  /** Stops every health check (disconnect, failure). */
  stopHealthChecks(): void
  /** A core log line, handed to every listener added with `onCoreLogLine`. */
  coreLogLine(line: string): void
  /** The auto-switch mark of the recovery is cleared. */
  clearAutoSwitchMark(): void
  /** A connectivity report ("connect_success" / "connect_fail") for the given node (0 when none). */
  connectivityReport(kind: 'connect_success' | 'connect_fail', detail: { nodeId: number; protocol?: string; code?: string }): void
  /** An automatic log report with the given status and, for a failure, its error text. */
  autoLogReport(status: string, delayMs?: number, lastError?: string): void
  /** Refreshes the content-reach lists in the background. */
  refreshReachLists(): void
  /** The smart-mode lists for the profile and what the report header shows of them (the
   * content-reach lists; two empty suffix lists while none are installed). */
  smartLists(): Pick<ContentReachLists, 'protectedSuffixes' | 'fiveSuffixes'> & Partial<ContentReachLists>
  /** The hosts of the dynamic-configuration mirrors that stay outside the tunnel. */
  mirrorHosts(): Promise<string[]>
  /** The member's period quota is used up (home screen and error page). */
  periodQuotaExhausted(): boolean
  /** The member holds a package. */
  holdsPackage(): boolean
  /** Fetches usage and subscription again; answers whether the subscription is expired. */
  refreshEntitlement(): Promise<{ subscriptionExpired: boolean }>
  /** Free traffic is used up and nothing is paid for (home subtitle). */
  noTraffic(): { none: boolean; subscriptionExpired: boolean }
}

const noop = (): void => {}

// Several parts read the core's lines (the re-ticketing machine, the health detectors), so the
// line goes to a set of listeners rather than to one installed function a later part would replace.
const coreLogListeners = new Set<(line: string) => void>()

/** Adds a listener for the core's log lines; answers the function that removes it. */
export function onCoreLogLine(listener: (line: string) => void): () => void {
  coreLogListeners.add(listener)
  return () => {
    coreLogListeners.delete(listener)
  }
}

function fanOutCoreLogLine(line: string): void {
  for (const l of [...coreLogListeners]) {
    try {
      l(line)
    } catch {
      // One listener's fault must not keep the line from the others.
    }
  }
}

export const defaultSeams: ConnectionSeams = {
  reticket: noop,
  armTicketExpiry: () => noop,
  startHealthChecks: noop,
  stopHealthChecks: noop,
  coreLogLine: fanOutCoreLogLine,
  clearAutoSwitchMark: noop,
  connectivityReport: noop,
  autoLogReport: noop,
  refreshReachLists: noop,
  smartLists: () => ({ protectedSuffixes: [], fiveSuffixes: [] }),
  mirrorHosts: async () => [],
  periodQuotaExhausted: () => false,
  holdsPackage: () => false,
  refreshEntitlement: async () => ({ subscriptionExpired: false }),
  noTraffic: () => ({ none: false, subscriptionExpired: false }),
}

export const seams: ConnectionSeams = { ...defaultSeams }

export function installSeams(part: Partial<ConnectionSeams>): void {
  Object.assign(seams, part)
}
