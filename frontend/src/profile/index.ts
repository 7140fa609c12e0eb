// The profile builder: node configuration and ticket → legs → core profile → text for the helper.
export { assembleLegs, pickTlsFingerprint, FAMILY, TAG, DEFAULT_PROBE_URL } from './legs'
export type { AssembledLegs, NodeAddress, SessionCredential, UrltestSettings } from './legs'
export {
  buildSingBoxProfile,
  encodeProfile,
  normaliseSrsCacheDir,
  PROXY_DNS,
  MAX_ENCODED_PROFILE,
  profileRebuilder,
} from './profile'
export type { BuilderOptions, ConnectionMode, RoutingMode, SmartLists } from './profile'
export type { BuilderDeps, LogLevel, Outbound, VlessDropReport } from './types'
export { defaultDeps } from './types'
