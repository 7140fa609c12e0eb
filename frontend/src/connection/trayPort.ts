// The native operations the tray connect, the notifications and the connect at login use, behind
// one small interface so tests can drive them with fakes.
import { callNative } from '../native/call'
import { EventsOn } from '../native/runtime'
import type { WindowState } from './notifyRules'

export type TrayConnectState = 'none' | 'ready' | 'connecting'

export interface TrayPort {
  /** What the tray's "连接" entry shows. */
  SetTrayConnect(state: TrayConnectState): Promise<void>
  GetWindowState(): Promise<WindowState | string>
  /** A desktop notification; title and body are plain text. */
  Notify(kind: string, title: string, body: string, reconnect: boolean): Promise<void>
  ShowWindow(): Promise<void>
  IsNetworkAvailable(): Promise<boolean>
  GetStartInfo(): Promise<{ minimized: boolean; networkWaitSeconds: number }>
  GetSettings(): Promise<{ autoStart: boolean; autoConnect?: boolean }>
  /** Whether the core helper already serves this session (a connect then asks for nothing). */
  IsHelperRunning(): Promise<boolean>
  on(event: string, cb: (...args: any[]) => void): () => void
}

const app = <T>(op: string, ...a: unknown[]): Promise<T> => callNative<T>('App', op, ...a)

export const nativeTrayPort: TrayPort = {
  SetTrayConnect: (state) => app('SetTrayConnect', state),
  GetWindowState: () => app('GetWindowState'),
  Notify: (kind, title, body, reconnect) => app('Notify', kind, title, body, reconnect),
  ShowWindow: () => app('ShowWindow'),
  IsNetworkAvailable: () => app('IsNetworkAvailable'),
  GetStartInfo: () => app('GetStartInfo'),
  GetSettings: () => app('GetSettings'),
  IsHelperRunning: () => callNative<boolean>('VPNHelper', 'IsHelperRunning'),
  on: (event, cb) => EventsOn(event, cb),
}

let current: TrayPort = nativeTrayPort

/** The port as configured now (tests replace it). */
export function trayPort(): TrayPort {
  return current
}
export function configureTrayPort(port: TrayPort): void {
  current = port
}
export function resetTrayPort(): void {
  current = nativeTrayPort
}
