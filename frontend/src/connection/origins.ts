// A connect the member started (the home button, the tray or a notification's "重新连接", the
// connect at login) as against one the client started for them (a node switch, a recovery): the
// member's own get the quick retries and the pending window.
export const memberStarted = (origin: string): boolean => origin === 'user' || origin === 'tray' || origin === 'autostart'
