// Desktop notifications of the connection: the window's state is asked at the moment, the rules
// (notifyRules.ts) decide, the shell shows it. A notification never fails a flow.
import { errorText } from './errors'
import { noticeFor, type NotifyCause, type WindowState } from './notifyRules'
import type { TrayPort } from './trayPort'

export function createNotifications(port: () => TrayPort, log: (line: string) => void) {
  async function windowState(): Promise<WindowState> {
    try {
      const w = await port().GetWindowState()
      return w === 'hidden' || w === 'unfocused' || w === 'focused' ? w : 'focused'
    } catch {
      // Without the query a notification would only repeat what the window shows.
      return 'focused'
    }
  }

  async function notify(cause: NotifyCause): Promise<void> {
    const window = await windowState()
    const n = noticeFor(cause, window)
    log(`[notify] cause=${cause.kind} window=${window} notify=${n ? 1 : 0}`)
    if (!n) return
    try {
      await port().Notify(n.kind, n.title, n.body, n.reconnect)
    } catch (e) {
      log(`[notify] failed err=${errorText(e).split('\n')[0]}`)
    }
  }

  return { notify }
}
export type Notifications = ReturnType<typeof createNotifications>
