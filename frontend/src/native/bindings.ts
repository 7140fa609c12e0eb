// Generated from the native table of bound operations (src/app/bound_operations.cpp).
// Do not edit: rebuild the `qm_ts_bindings` target to regenerate; the native test suite
// fails while this file and the table disagree.
import { callNative } from './call'

export interface ClientInfo {
  version: string
  sboxVersion: string
  platform: string
  deviceId: string
  publicIP: string
}

export interface Settings {
  autoStart: boolean
  minimizeToTray: boolean
  autoConnect: boolean
}

export interface StartInfo {
  minimized: boolean
  networkWaitSeconds: number
}

export const App = {
  GetUpstreamHost: (): Promise<string> =>
    callNative<string>('App', 'GetUpstreamHost'),
  GetServiceEnv: (): Promise<string> =>
    callNative<string>('App', 'GetServiceEnv'),
  CheckInternetReachable: (): Promise<string> =>
    callNative<string>('App', 'CheckInternetReachable'),
  CheckInternetReachableResume: (): Promise<string> =>
    callNative<string>('App', 'CheckInternetReachableResume'),
  GetPublicIP: (): Promise<string> =>
    callNative<string>('App', 'GetPublicIP'),
  MeasureNodeLatency: (arg1: string, arg2: number): Promise<number> =>
    callNative<number>('App', 'MeasureNodeLatency', arg1, arg2),
  ProbeWebsite: (arg1: string): Promise<Record<string, any>> =>
    callNative<Record<string, any>>('App', 'ProbeWebsite', arg1),
  FetchDynamicConfigMirror: (arg1: string): Promise<Record<string, any>> =>
    callNative<Record<string, any>>('App', 'FetchDynamicConfigMirror', arg1),
  GetMirrorUrls: (): Promise<Record<string, any>> =>
    callNative<Record<string, any>>('App', 'GetMirrorUrls'),
  GetMirrorKeys: (): Promise<Record<string, any>> =>
    callNative<Record<string, any>>('App', 'GetMirrorKeys'),
  GetVersion: (): Promise<string> =>
    callNative<string>('App', 'GetVersion'),
  GetClientInfo: (): Promise<ClientInfo> =>
    callNative<ClientInfo>('App', 'GetClientInfo'),
  GetDeviceID: (): Promise<string> =>
    callNative<string>('App', 'GetDeviceID'),
  CheckVersion: (): Promise<Record<string, any>> =>
    callNative<Record<string, any>>('App', 'CheckVersion'),
  GetSettings: (): Promise<Settings> =>
    callNative<Settings>('App', 'GetSettings'),
  IsAutoStartEnabled: (): Promise<boolean> =>
    callNative<boolean>('App', 'IsAutoStartEnabled'),
  IsMinimizeToTrayEnabled: (): Promise<boolean> =>
    callNative<boolean>('App', 'IsMinimizeToTrayEnabled'),
  SetAutoStart: (arg1: boolean): Promise<void> =>
    callNative<void>('App', 'SetAutoStart', arg1),
  SetMinimizeToTray: (arg1: boolean): Promise<void> =>
    callNative<void>('App', 'SetMinimizeToTray', arg1),
  SetAutoConnect: (arg1: boolean): Promise<void> =>
    callNative<void>('App', 'SetAutoConnect', arg1),
  IsTrayAvailable: (): Promise<boolean> =>
    callNative<boolean>('App', 'IsTrayAvailable'),
  SetTrayStatus: (arg1: string): Promise<void> =>
    callNative<void>('App', 'SetTrayStatus', arg1),
  SetTrayConnect: (arg1: string): Promise<void> =>
    callNative<void>('App', 'SetTrayConnect', arg1),
  ShowWindow: (): Promise<void> =>
    callNative<void>('App', 'ShowWindow'),
  GetWindowState: (): Promise<string> =>
    callNative<string>('App', 'GetWindowState'),
  Notify: (arg1: string, arg2: string, arg3: string, arg4: boolean): Promise<void> =>
    callNative<void>('App', 'Notify', arg1, arg2, arg3, arg4),
  IsNetworkAvailable: (): Promise<boolean> =>
    callNative<boolean>('App', 'IsNetworkAvailable'),
  GetStartInfo: (): Promise<StartInfo> =>
    callNative<StartInfo>('App', 'GetStartInfo'),
  GetSrsCacheDir: (): Promise<string> =>
    callNative<string>('App', 'GetSrsCacheDir'),
}

export const VPNHelper = {
  Emit: (arg1: string, arg2: Array<string>): Promise<void> =>
    callNative<void>('VPNHelper', 'Emit', arg1, arg2),
  FlushAppLogTail: (arg1: string): Promise<void> =>
    callNative<void>('VPNHelper', 'FlushAppLogTail', arg1),
  GetStatus: (): Promise<string> =>
    callNative<string>('VPNHelper', 'GetStatus'),
  IsHelperRunning: (): Promise<boolean> =>
    callNative<boolean>('VPNHelper', 'IsHelperRunning'),
  InitLibrary: (): Promise<void> =>
    callNative<void>('VPNHelper', 'InitLibrary'),
  LogExplicitStop: (arg1: string, arg2: number): Promise<void> =>
    callNative<void>('VPNHelper', 'LogExplicitStop', arg1, arg2),
  ReadBridgeLogFile: (): Promise<string> =>
    callNative<string>('VPNHelper', 'ReadBridgeLogFile'),
  ReadLogFile: (): Promise<string> =>
    callNative<string>('VPNHelper', 'ReadLogFile'),
  RebuildProfile: (arg1: string): Promise<void> =>
    callNative<void>('VPNHelper', 'RebuildProfile', arg1),
  RequirePermission: (): Promise<void> =>
    callNative<void>('VPNHelper', 'RequirePermission'),
  SetProfile: (arg1: string): Promise<void> =>
    callNative<void>('VPNHelper', 'SetProfile', arg1),
  OpenVpn: (): Promise<void> =>
    callNative<void>('VPNHelper', 'OpenVpn'),
  CloseVpn: (): Promise<void> =>
    callNative<void>('VPNHelper', 'CloseVpn'),
  Platform: (): Promise<string> =>
    callNative<string>('VPNHelper', 'Platform'),
  DeviceModel: (): Promise<string> =>
    callNative<string>('VPNHelper', 'DeviceModel'),
  SetObserver: (): Promise<void> =>
    callNative<void>('VPNHelper', 'SetObserver'),
}
