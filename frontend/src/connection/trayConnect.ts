// Connecting from outside the window: the tray's "连接", a notification's "重新连接" and the
// connect at login. The same connect as the home button (the automatic choice unless the member
// picked the node by hand, then the connection flow with all its checks), without showing the
// window; its outcome goes out as a notification, and a failure brings the window up on the
// connection-error page. The tray's entry follows the member and the connection.
import { computed, ref, watch, type ComputedRef, type Ref } from 'vue'
import type { ServerChoice } from '../servers/choice'
import { runAutoConnect, type AutoConnectOutcome } from './autoConnect'
import type { ServerList } from '../servers/loading'
import { classifyConnectError, errorPageCopy } from './errors'
import type { Notifications } from './notifications'
import type { ConnectTrigger } from './notifyRules'
import { seams } from './seams'
import type { ConnectOrigin, VpnStatus } from './state'
import type { TrayConnectState, TrayPort } from './trayPort'

export interface TrayConnectNeeds {
  status: Ref<VpnStatus>
  preparing: Ref<boolean>
  error: Ref<string | null>
  list: Pick<ServerList, 'servers' | 'loadServers'>
  choice: Pick<ServerChoice, 'userPickedServer' | 'smartSelectServer'>
  connect: (epoch: number | undefined, origin: ConnectOrigin) => Promise<void>
  /** The label of the node while connected ("" when none). */
  node: ComputedRef<string>
  notifications: Notifications
  /** Whether the member has seen the explanation of the system's authorisation prompt. */
  authHintAcknowledged: () => boolean
  port: () => TrayPort
  now: () => number
  sleep: (ms: number) => Promise<void>
  log: (line: string) => void
}

export type OutsideTrigger = Exclude<ConnectTrigger, 'user'>

// The error page's title for an error text.
export function errorTitle(text: string): string {
  return errorPageCopy(classifyConnectError(text), { periodQuotaExhausted: seams.periodQuotaExhausted(), holdsPackage: seams.holdsPackage() }).title
}

export function createTrayConnect(n: TrayConnectNeeds) {
  const { status, log } = n
  const statusNow = (): VpnStatus => status.value
  let signedIn: () => boolean = () => false
  let detach: Array<() => void> = []
  // A connect of ours is under way (from before the automatic choice to its outcome).
  let running = false
  const runningTick = computed(() => status.value === 'connecting' || n.preparing.value)
  // The home screen opens the explanation of the authorisation prompt when this is set.
  const authHintPending = ref(false)
  // Counts the requests for the connection-error page from outside the window (the shell opens
  // it over whatever overlay was left open).
  const errorPageRequests = ref(0)
  const requestAuthHint = (): void => {
    authHintPending.value = true
  }

  function trayState(): TrayConnectState {
    if (!signedIn()) return 'none'
    return running || runningTick.value ? 'connecting' : 'ready'
  }
  function report(): void {
    n.port()
      .SetTrayConnect(trayState())
      .catch(() => {})
  }

  async function connectFrom(trigger: OutsideTrigger): Promise<boolean> {
    const origin: ConnectOrigin = trigger === 'autostart' ? 'autostart' : 'tray'
    if (running || !signedIn() || status.value !== 'disconnected') {
      log(`[tray] connect ignored origin=${origin} via=${trigger} status=${status.value} signedIn=${signedIn() ? 1 : 0} running=${running ? 1 : 0}`)
      report()
      return false
    }
    running = true
    report()
    // As at the home button: before the very first prompt the member reads what it is. From
    // outside the window that means showing the window with the explanation, not the prompt.
    if (trigger !== 'autostart' && !n.authHintAcknowledged() && !(await n.port().IsHelperRunning().catch(() => false))) {
      log(`[tray] connect held origin=${origin} via=${trigger} reason=auth-hint`)
      running = false
      report()
      requestAuthHint()
      await n.port()
        .ShowWindow()
        .catch(() => {})
      return false
    }
    log(`[tray] connect start origin=${origin} via=${trigger}`)
    try {
      if (n.list.servers.value.length === 0) await n.list.loadServers().catch(() => {})
      if (!n.choice.userPickedServer.value) await n.choice.smartSelectServer(trigger)
      await n.connect(undefined, origin)
    } catch {
      // The store holds the error.
    } finally {
      running = false
      report()
    }
    // Read afresh: the flow changed it meanwhile.
    if (statusNow() === 'connected') {
      log(`[tray] connect ok origin=${origin}`)
      await n.notifications.notify({ kind: 'connected', trigger, node: n.node.value })
      return true
    }
    const text = n.error.value
    log(`[tray] connect failed origin=${origin} error=${text ? 1 : 0}`)
    if (text) {
      await n.notifications.notify({ kind: 'connect-failed', trigger, title: errorTitle(text) })
      // The member must see why: the connection-error page, then the window.
      errorPageRequests.value++
      await n.port()
        .ShowWindow()
        .catch(() => {})
    }
    return false
  }

  // `isSignedIn` is read reactively: the entry follows the member.
  function attach(isSignedIn: () => boolean): void {
    if (detach.length) return
    signedIn = isSignedIn
    detach = [
      n.port().on('tray-connect', (a: unknown) => {
        const via = Array.isArray(a) ? a[0] : a
        void connectFrom(via === 'notification' ? 'notification' : 'tray')
      }),
      watch([isSignedIn, runningTick], report, { immediate: true }),
    ]
  }
  function detachAll(): void {
    for (const d of detach) d()
    detach = []
  }

  // The connect at login, once per process (session storage outlives a reloaded page).
  function runAtLogin(): Promise<AutoConnectOutcome> {
    const key = 'qm.autostart.taken'
    const session = typeof sessionStorage !== 'undefined' ? sessionStorage : null
    return runAutoConnect({
      port: n.port,
      signedIn: () => signedIn(),
      connectFrom,
      notifications: n.notifications,
      requestAuthHint,
      now: n.now,
      sleep: n.sleep,
      log,
      once: { taken: () => session?.getItem(key) === '1', take: () => session?.setItem(key, '1') },
    })
  }

  return { attach, detach: detachAll, connectFrom, runAtLogin, authHintPending, errorPageRequests }
}
export type TrayConnect = ReturnType<typeof createTrayConnect>
