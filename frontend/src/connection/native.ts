// The native operations the connection flow and the server list call, behind one small interface
// so the store can be driven by fakes under test. `nativeOps` is the shell's bridge.
import { callNative } from '../native/call'
import { EventsOn } from '../native/runtime'

export interface NativeOps {
  InitLibrary(): Promise<void>
  RequirePermission(): Promise<void>
  SetProfile(b64: string): Promise<void>
  /** Applies a profile to the running tunnel. */
  RebuildProfile(b64: string): Promise<void>
  OpenVpn(): Promise<void>
  CloseVpn(): Promise<void>
  LogExplicitStop(intent: string, epoch: number): Promise<void>
  FlushAppLogTail(text: string): Promise<void>
  GetDeviceID(): Promise<string>
  GetClientInfo(): Promise<{ platform?: string; deviceId?: string } | string>
  GetSrsCacheDir(): Promise<string>
  GetUpstreamHost(): Promise<string>
  GetPublicIP(): Promise<string>
  /** The tunnel's state: a JSON text {"generation","pipeAlive","sampleAgeMs"} (older helpers: a word). */
  GetStatus(): Promise<string>
  /** The reachability verdict, "<verdict>|<detail>". */
  CheckInternetReachable(): Promise<string>
  /** The same after a resume (lighter). */
  CheckInternetReachableResume(): Promise<string>
  MeasureNodeLatency(host: string, port: number): Promise<number>
  /** The node the tray's state line names while connected ("" when none). */
  SetTrayStatus(node: string): Promise<void>
  /** Subscribes to a backend event; returns the unsubscribe function. */
  on(event: string, cb: (...args: any[]) => void): () => void
}

const vpn = <T>(op: string, ...a: unknown[]): Promise<T> => callNative<T>('VPNHelper', op, ...a)
const app = <T>(op: string, ...a: unknown[]): Promise<T> => callNative<T>('App', op, ...a)

export const nativeOps: NativeOps = {
  InitLibrary: () => vpn('InitLibrary'),
  RequirePermission: () => vpn('RequirePermission'),
  SetProfile: (b64) => vpn('SetProfile', b64),
  RebuildProfile: (b64) => vpn('RebuildProfile', b64),
  OpenVpn: () => vpn('OpenVpn'),
  CloseVpn: () => vpn('CloseVpn'),
  LogExplicitStop: (intent, epoch) => vpn('LogExplicitStop', intent, epoch),
  FlushAppLogTail: (text) => vpn('FlushAppLogTail', text),
  GetDeviceID: () => app('GetDeviceID'),
  GetClientInfo: () => app('GetClientInfo'),
  GetSrsCacheDir: () => app('GetSrsCacheDir'),
  GetUpstreamHost: () => app('GetUpstreamHost'),
  GetPublicIP: () => app('GetPublicIP'),
  GetStatus: () => vpn('GetStatus'),
  CheckInternetReachable: () => app('CheckInternetReachable'),
  CheckInternetReachableResume: () => app('CheckInternetReachableResume'),
  MeasureNodeLatency: (host, port) => app('MeasureNodeLatency', host, port),
  SetTrayStatus: (node) => app('SetTrayStatus', node),
  on: (event, cb) => EventsOn(event, cb),
}
