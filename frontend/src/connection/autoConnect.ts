// The connect at login: when the client was started hidden by the desktop's auto-start entry
// ("--minimized"), "开机时启动" and "登录后自动连接" are on and a member is signed in, it waits for
// the network (the desktop's network monitor, at most the bound the native side gives: 60 s) and
// then connects as the tray does, with origin "autostart". No network in time: one notification
// and no further attempt. A helper that is not running yet would raise the system's
// authorisation prompt out of nowhere: the window shows the explanation first instead, and the
// member goes on from there as at a first manual connect.
import { errorText } from './errors'
import type { Notifications } from './notifications'
import type { OutsideTrigger } from './trayConnect'
import type { TrayPort } from './trayPort'

export interface AutoConnectNeeds {
  port: () => TrayPort
  signedIn: () => boolean
  connectFrom: (trigger: OutsideTrigger) => Promise<boolean>
  notifications: Notifications
  /** Opens the explanation of the system's authorisation prompt on the home screen. */
  requestAuthHint: () => void
  now: () => number
  sleep: (ms: number) => Promise<void>
  log: (line: string) => void
  /** Once per process: a reloaded page does not connect again. */
  once: { taken(): boolean; take(): void }
}

export type AutoConnectOutcome = 'not-at-login' | 'off' | 'signed-out' | 'no-network' | 'auth-hint' | 'connected' | 'failed'

const POLL_MS = 1000

export async function runAutoConnect(n: AutoConnectNeeds): Promise<AutoConnectOutcome> {
  const port = n.port()
  let info: { minimized: boolean; networkWaitSeconds: number }
  let settings: { autoStart: boolean; autoConnect?: boolean }
  try {
    info = await port.GetStartInfo()
    if (!info.minimized || n.once.taken()) return 'not-at-login'
    settings = await port.GetSettings()
  } catch (e) {
    n.log(`[autostart] skipped reason=native err=${errorText(e).split('\n')[0]}`)
    return 'not-at-login'
  }
  n.once.take()
  if (!settings.autoStart || settings.autoConnect !== true) return 'off'
  if (!n.signedIn()) {
    n.log('[autostart] skipped reason=signed-out')
    return 'signed-out'
  }
  const bound = Math.max(1, info.networkWaitSeconds) * 1000
  const t0 = n.now()
  n.log(`[autostart] waiting-for-network bound_s=${bound / 1000}`)
  for (;;) {
    const up = await port.IsNetworkAvailable().catch(() => true)
    if (up) break
    if (n.now() - t0 >= bound) {
      n.log(`[autostart] no-network waited_ms=${n.now() - t0}`)
      await n.notifications.notify({ kind: 'no-network' })
      return 'no-network'
    }
    await n.sleep(POLL_MS)
  }
  n.log(`[autostart] network-available waited_ms=${n.now() - t0}`)
  const helper = await port.IsHelperRunning().catch(() => false)
  if (!helper) {
    n.log('[autostart] helper-not-running action=show-auth-hint')
    n.requestAuthHint()
    await port.ShowWindow().catch(() => {})
    return 'auth-hint'
  }
  return (await n.connectFrom('autostart')) ? 'connected' : 'failed'
}
