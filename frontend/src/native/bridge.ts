// Wrappers of every bound native operation the UI uses. Each returns the operation's answer
// unchanged; failures reject with the native error's text. Operations not present in the running
// shell reject with "native bridge unavailable: …".
import { callNative } from './call'

export interface NativeClientInfo {
  version: string
  sboxVersion: string
  platform: string
  deviceId: string
  publicIP: string
}

export interface NativeSettings {
  autoStart: boolean
  minimizeToTray: boolean
  autoConnect?: boolean
}

export interface NativeVersionCheck {
  status?: string
  message?: string
  updateUrl?: string
  latestVersion?: string
  checkError?: string
}

const app = <T>(op: string, ...args: unknown[]) => callNative<T>('App', op, ...args)
const helper = <T>(op: string, ...args: unknown[]) => callNative<T>('VPNHelper', op, ...args)

export const NativeApp = {
  CheckInternetReachable: () => app<string>('CheckInternetReachable'),
  CheckInternetReachableResume: () => app<string>('CheckInternetReachableResume'),
  CheckVersion: () => app<NativeVersionCheck>('CheckVersion'),
  FetchDynamicConfigMirror: (url: string) => app<unknown>('FetchDynamicConfigMirror', url),
  GetClientInfo: () => app<NativeClientInfo>('GetClientInfo'),
  GetDeviceID: () => app<string>('GetDeviceID'),
  GetMirrorKeys: () => app<unknown>('GetMirrorKeys'),
  GetMirrorUrls: () => app<unknown>('GetMirrorUrls'),
  GetPublicIP: () => app<unknown>('GetPublicIP'),
  GetSettings: () => app<NativeSettings>('GetSettings'),
  GetSrsCacheDir: () => app<string>('GetSrsCacheDir'),
  GetServiceEnv: () => app<string>('GetServiceEnv'),
  GetUpstreamHost: () => app<string>('GetUpstreamHost'),
  GetVersion: () => app<string>('GetVersion'),
  IsAutoStartEnabled: () => app<boolean>('IsAutoStartEnabled'),
  IsMinimizeToTrayEnabled: () => app<boolean>('IsMinimizeToTrayEnabled'),
  IsTrayAvailable: () => app<boolean>('IsTrayAvailable'),
  MeasureNodeLatency: (...args: unknown[]) => app<unknown>('MeasureNodeLatency', ...args),
  ProbeWebsite: (...args: unknown[]) => app<unknown>('ProbeWebsite', ...args),
  SetAutoConnect: (on: boolean) => app<void>('SetAutoConnect', on),
  SetAutoStart: (on: boolean) => app<void>('SetAutoStart', on),
  SetMinimizeToTray: (on: boolean) => app<void>('SetMinimizeToTray', on),
}

export const NativeHelper = {
  CloseVpn: (...args: unknown[]) => helper<unknown>('CloseVpn', ...args),
  DeviceModel: () => helper<string>('DeviceModel'),
  FlushAppLogTail: (text: string) => helper<void>('FlushAppLogTail', text),
  GetStatus: () => helper<string>('GetStatus'),
  InitLibrary: () => helper<void>('InitLibrary'),
  LogExplicitStop: (reason: string, n: number) => helper<void>('LogExplicitStop', reason, n),
  OpenVpn: (...args: unknown[]) => helper<unknown>('OpenVpn', ...args),
  Platform: () => helper<string>('Platform'),
  ReadBridgeLogFile: () => helper<string>('ReadBridgeLogFile'),
  ReadLogFile: () => helper<string>('ReadLogFile'),
  RebuildProfile: (profile: string) => helper<void>('RebuildProfile', profile),
  RequirePermission: () => helper<void>('RequirePermission'),
  SetProfile: (profile: string) => helper<void>('SetProfile', profile),
}
