// When the client tells the member through a desktop notification, and what it says. Pure: the
// cause (what happened to the connection) and the window's state in, the notification or null out.
//
// Only while the window is hidden or not focused: a member looking at the window sees it there.
// The one exception is the connect at login that found no network: it is the only word the
// member gets about it, so it shows whatever the window does.

export type WindowState = 'hidden' | 'unfocused' | 'focused'

/** Where a connect came from, as the notifications see it. */
export type ConnectTrigger = 'user' | 'tray' | 'notification' | 'autostart'

export type NotifyCause =
  /** The tunnel went down without the member asking; `reason` is the error page's title, if any. */
  | { kind: 'drop'; reason: string | null }
  /** A connect ended connected; `node` is the label the tray shows. */
  | { kind: 'connected'; trigger: ConnectTrigger; node: string }
  /** A connect failed; `title` is the error page's title. */
  | { kind: 'connect-failed'; trigger: ConnectTrigger; title: string }
  /** The connect at login found no network within its bound. */
  | { kind: 'no-network' }

export interface DesktopNotice {
  /** Names the notification in the bridge log. */
  kind: string
  title: string
  body: string
  /** Offers "重新连接". */
  reconnect: boolean
}

export const NOTICE_TITLE = 'Qira Morvik VPN'

// Connects the member started in the window tell their outcome there.
const fromOutside = (t: ConnectTrigger): boolean => t !== 'user'

export function noticeFor(cause: NotifyCause, window: WindowState): DesktopNotice | null {
  if (cause.kind === 'no-network') return { kind: 'no-network', title: NOTICE_TITLE, body: '未连接：网络不可用', reconnect: false }
  if (window === 'focused') return null
  switch (cause.kind) {
    case 'drop': {
      const reason = (cause.reason ?? '').trim()
      return { kind: 'drop', title: NOTICE_TITLE, body: reason ? `连接已中断：${reason}` : '连接已中断', reconnect: true }
    }
    case 'connected':
      if (!fromOutside(cause.trigger)) return null
      return { kind: 'connected', title: NOTICE_TITLE, body: cause.node ? `已连接 · ${cause.node}` : '已连接', reconnect: false }
    case 'connect-failed':
      if (!fromOutside(cause.trigger)) return null
      return { kind: 'connect-failed', title: NOTICE_TITLE, body: cause.title, reconnect: false }
  }
}

// The stop reasons the member (or the client on the member's behalf) chose: the tunnel going down
// after one of them is no drop. A sign-out stops as "user-disconnect"; a session the service
// invalidated ends in a sign-out too ("auth-invalidation"). Every other reason (the service ended
// the session, the quota is used up, the entitlement was withdrawn…) is one.
export const MEMBER_STOP_REASONS: ReadonlySet<string> = new Set(['user-disconnect', 'node-switch', 'mode-switch', 'auth-invalidation'])
