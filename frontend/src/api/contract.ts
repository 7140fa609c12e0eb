// The VPN service's HTTP API as this client relies on it: every request body and every reply's
// `data`, declared once. The UI's request layer and the service stand-in (tools/service) both
// import these types, so the two cannot drift. Types only: importing this file costs nothing at
// run time (use `import type`).
//
// Conventions of the service:
// - Every reply body is an `Envelope`: `code` 0 is success; failures carry an HTTP-like number
//   (400, 401, 403, 404, 409, 422, 429, 500, 503) in `code` and the same HTTP status, and their
//   details in `data` (`FailureData`).
// - Times are ISO-8601 UTC texts ("2026-12-15T16:20:51.000Z") unless a field says epoch seconds.
// - Byte amounts are decimal texts (exact beyond 2^53); MB amounts are numbers.

// ---------------------------------------------------------------------------------------------
// Envelope and headers

export interface Envelope<T = unknown> {
  code: number
  msg: string
  /** A few replies carry `message` as well (same text). */
  message?: string
  data: T
}

/** Failure details in `data` of a failed reply. Some failures add fields of their own. */
export interface FailureData {
  errorCode: string
  reason?: string
  retryAfterSeconds?: number
  /** e.g. "retry_later", "sign_in", "update_app", "contact_support" */
  action?: string
}

/** The envelope of any failure. */
export type FailureEnvelope<D extends FailureData = FailureData> = Envelope<D>

/** Header names the service reads (lower-case, as HTTP compares them). */
export type ServiceHeader =
  | 'content-type'
  | 'authorization' // "Bearer " + member token, on member calls
  | 'x-app-version' // client version, on every call of the UI's request layer
  | 'x-platform' // "windows" | "macos" | "linux" (the native platform)
  | 'x-member-ticket-version' // "2" | "3", on ticket-config, nodes and ticket calls
  | 'idempotency-key' // on device replacement
  | 'x-brand' // "qira_morvik", added by the desktop forwarder and sent by the version check
  | 'content-encoding' // "gzip" on compressed log reports

/** Value of the x-platform header. */
export type HeaderPlatform = 'windows' | 'macos' | 'linux'

/** Platform names in request bodies. */
export type MemberPlatform = 'Windows' | 'macOS' | 'Linux'

/** `errorCode` values the service uses for requests it cannot read or does not allow. */
export type RequestErrorCode =
  | 'MALFORMED_JSON' // 400: the body is not JSON
  | 'INVALID_REQUEST' // 422: a field is missing or of the wrong type (`reason` names it)
  | 'NOT_FOUND' // 404: unknown path
  | 'METHOD_NOT_ALLOWED' // 405
  | 'PAYLOAD_TOO_LARGE' // 413
  | 'CLIENT_HEADERS_REQUIRED' // 400: x-app-version / x-platform missing
  | 'BRAND_MISMATCH' // 400: x-brand present and not "qira_morvik"
  | 'TICKET_VERSION_REQUIRED' // 400: x-member-ticket-version missing
  | 'TICKET_VERSION_UNSUPPORTED' // 400: x-member-ticket-version not 2 or 3
  | 'IDEMPOTENCY_KEY_REQUIRED' // 400
  | 'IDEMPOTENCY_KEY_REUSED' // 422: the key was used for another request
  | 'INTERNAL_ERROR' // 500

/** `errorCode` values of HTTP 401 replies to member calls. */
export type AuthFailureCode =
  | 'TOKEN_MISSING'
  | 'TOKEN_INVALID'
  | 'TOKEN_EXPIRED'
  | 'DEVICE_SESSION_REVOKED' // the device was signed out by the service: do not refresh

// ---------------------------------------------------------------------------------------------
// Sign-in, refresh, registration, password reset (no token)

export interface LoginRequest {
  username: string
  password: string
  /** The service device id: "ha:" + 40 hex digits, or "lt:" + a UUID. */
  deviceId: string
  platform: MemberPlatform
  appVersion: string
}

/** `data` of a successful sign-in, replacement, refresh or registration. */
export interface AuthTokenData {
  /** Access token, a JWT whose payload carries `memberAccountId` (number) and `exp`. */
  token: string
  refreshToken: string
  /** Seconds until the access token expires. */
  expiresIn: number
  tokenType: 'Bearer'
  /** The service's reference of this device's authorization. */
  deviceRef: string
  memberAccountId: number
  username: string
}

/** Claims of the access token's payload (base64url JSON, the JWT's middle part). */
export interface MemberTokenClaims {
  sub: string // "m" + memberAccountId
  memberAccountId: number
  /** The sign-in session the token belongs to. */
  sid: string
  authorizationId: number
  iat: number // epoch seconds
  exp: number // epoch seconds
  jti: string
}

export interface DeviceLimitDevice {
  authorizationId: number
  deviceId: string
  displayName: string | null
  platform: string | null
  appVersion: string | null
  lastSeenAt: string | null
}

/** `data` of the HTTP 409 / `code` 409 reply when the member is at the device limit. */
export interface DeviceLimitData extends FailureData {
  errorCode: 'DEVICE_LIMIT_REACHED'
  challengeId: string
  devices: DeviceLimitDevice[]
  maxDevices: number
  /** The challenge is valid for this many seconds (300). */
  challengeExpiresInSeconds: number
}

export interface ReplaceDeviceRequest {
  challengeId: string
  selectedAuthorizationId: number
  deviceId: string
  platform: MemberPlatform
  appVersion: string
}

export interface RefreshRequest {
  refreshToken: string
  deviceId: string
}

export type AuthErrorCode =
  | 'LOGIN_INVALID' // 401
  | 'DEVICE_LIMIT_REACHED' // 409
  | 'INVALID_MEMBER_DEVICE_CHALLENGE' // 400: unknown, expired or already used challenge
  | 'REFRESH_TOKEN_INVALID' // 401
  | 'DEVICE_SESSION_REVOKED' // 401
  | 'MEMBER_AUTH_INVALID_INPUT' // 422
  | 'RATE_LIMITED' // 429

export interface EmailCodeRequest {
  email: string
}

export interface EmailCodeData {
  /** Seconds before another code may be requested for this address. */
  cooldownSeconds: number
  /** Seconds the code stays valid. */
  expiresInSeconds: number
}

export interface RegisterRequest {
  username: string
  email: string
  verificationCode: string
  password: string
  deviceId: string
  platform: MemberPlatform
  appVersion: string
}

export type RegistrationErrorCode =
  | 'MEMBER_EMAIL_ALREADY_REGISTERED'
  | 'MEMBER_USERNAME_ALREADY_REGISTERED'
  | 'USERNAME_REQUIRED'
  | 'USERNAME_INVALID'
  | 'MEMBER_EMAIL_VERIFICATION_INVALID'
  | 'MEMBER_REGISTRATION_UNAVAILABLE'
  | 'MEMBER_EMAIL_DELIVERY_FAILED'
  | 'MEMBER_EMAIL_VERIFICATION_KEY_UNAVAILABLE'
  | 'MEMBER_AUTH_INVALID_INPUT'

export interface ForgotPasswordRequest {
  email: string
}

/** `data` of forgot-password: the same whether or not the address is registered. */
export interface ForgotPasswordData {
  status: 'FORGOT_PASSWORD_SENT'
}

export interface ResetPasswordRequest {
  email: string
  verificationCode: string
  newPassword: string
}

export interface ResetPasswordData {
  status: 'RESET_PASSWORD_SUCCESS'
}

/** Legacy session (sessions stored by earlier clients). */
export interface LegacyRefreshRequest {
  refreshToken: string
}

export interface LegacyLogoutRequest {
  refreshToken: string
}

// ---------------------------------------------------------------------------------------------
// Tickets and nodes (member calls with x-member-ticket-version)

export interface TicketConfigData {
  connectTicketVersion: number
  nodesEndpoint: string
  ticketEndpoint: string
  refreshBeforeExpirySeconds: number
}

export type NodeHealth = 'healthy' | 'degraded' | 'maintenance'

export interface MemberNode {
  nodeId: number
  displayName: string | null
  region: string
  probeIp: string | null
  probePort: number | null
  health: NodeHealth
}

export interface NodesData {
  nodes: MemberNode[]
  ticketEndpoint?: string
}

export interface TicketRequest {
  deviceId: string
  nodeId: number
  platform: MemberPlatform
}

export type TicketProtocol =
  | 'sk6-direct'
  | 'sk6-ws-cdn'
  | 'sk6-anytls'
  | 'vless-reality'
  | 'trojan'
  | 'hysteria2'

export interface TicketPublicParams {
  serverName?: string
  publicKey?: string
  shortId?: string
  flow?: string
  alpn?: string // comma-separated
  obfuscationType?: string
  path?: string
  host?: string
}

export interface TicketAuth {
  uuid?: string
  password?: string
  obfuscationPassword?: string
}

export interface ProfileSession {
  token: string
  /** Epoch seconds; absent when the session states no expiry. */
  expiresAt?: number
  /** Epoch seconds; the same moment as `expiresAt` (older services send only this). */
  expired?: number
}

export interface TicketEndpoint {
  server: string
  serverPort: number
}

export interface ProductionProof {
  exitIps: string[]
  [key: string]: unknown
}

export interface TicketProfile {
  protocol: TicketProtocol
  server: string
  serverPort: number
  publicParams: TicketPublicParams
  auth: TicketAuth
  profileSession: ProfileSession | null
  innerEndpoint: TicketEndpoint | null
  productionProof: ProductionProof | null
  productionVisible: boolean
}

export interface TicketData {
  connectTicketVersion: number
  nodeId: number
  profiles: TicketProfile[]
  /** The service's protocol names, most preferred first. */
  fallbackPriority: TicketProtocol[]
  /** The node's further configuration, handed to the profile builder as is. */
  nodeConfigJson: Record<string, unknown>
  /** "cr_" + 32 characters of letters, digits, "_" and "-". */
  connectionRef: string
  /** ISO-8601 UTC; absent on a ticket without an expiry. */
  expiresAt?: string
  ttlSeconds?: number
}

export type TicketErrorCode =
  | 'MEMBER_NATIVE_POLICY_STALE' // 409, repeat after a wait
  | 'MEMBER_NATIVE_POLICY_LEASE_EXPIRED' // 409
  | 'TIER_POLICY_CHANGE_IN_PROGRESS' // 409
  | 'CONCURRENT_CONNECTION_LIMIT' // 409
  | 'BACKEND_TEMPORARY_FAILURE' // 503; reason "rate_limited" on 429
  | 'MEMBER_V3_MATERIALIZATION_PENDING' // 503 with retryAfterSeconds
  | 'NO_ENTITLEMENT' // 403: no package and no free traffic
  | 'QUOTA_EXHAUSTED' // 403: the period quota is used up
  | 'MEMBER_ENTITLEMENT_UNAVAILABLE' // 503
  | 'MEMBER_SERVICE_PROFILE_NOT_FOUND' // 404 (also on ticket-config and nodes)
  | 'NODE_NOT_FOUND' // 404
  | 'DEVICE_LIMIT_EXCEEDED' // 403
  | 'DEVICE_POLICY_RESTRICTED' // 403
  | 'APP_VERSION_TOO_OLD' // 403

export interface DisconnectRequest {
  deviceId: string
  nodeId: number
  platform: MemberPlatform
  connectionRef?: string
}

export interface DisconnectData {
  recorded: boolean
}

// ---------------------------------------------------------------------------------------------
// Subscription, usage, history

export type SubscriptionStatus = 'ACTIVE' | 'EXPIRED' | 'NO_SUBSCRIPTION'

export interface SubscriptionData {
  status: SubscriptionStatus
  paidVpnAccessEnabled: boolean
  subscriptionVersion: number
  validUntil: string | null
  productId: string | null
}

export type QuotaPolicy = 'ACCOUNT_PERIOD_QUOTA_V1' | 'ACCOUNT_PERIOD_150GB_V1' | 'RECORD_NO_DEBIT'

export interface ResetEligibility {
  eligible: boolean
  reason: string | null // e.g. "QUOTA_NOT_EXHAUSTED", "SUBSCRIPTION_EXPIRED"
  periodId: string | null
  generationId: string | null
  quotaValidUntil: string | null
}

export interface UsageData {
  quotaPolicy: QuotaPolicy | null
  availableBytes: string
  accountUsedBytes: string
  baseQuotaBytes: string
  nextResetPolicy: { periodQuotaBytes: string } | null
  periodStart: string | null
  scheduledPeriodEnd: string | null
  quotaValidUntil: string | null
  periodEnd: string | null
  nextRefreshAt: string | null
  resetEligibility: ResetEligibility
  resetCount: number
  dataStatus: 'OK' | 'UNAVAILABLE'
  reasons: string[]
}

export interface HistoryItem {
  grantId: string
  sourceType: 'PURCHASE' | 'MANUAL' | 'REVOCATION'
  productId: string | null
  duration: { unit: 'MONTH' | 'YEAR' | 'DAY'; count: number } | null
  grantedAt: string
  validUntilAfterGrant: string | null
  status: 'APPLIED' | 'REVOKED'
  payment: {
    amount: string
    currencyCode: string
    paymentMethod: PaymentMethod
    /** When the payment was confirmed (ISO-8601 UTC); older services leave it out. */
    paidAt?: string | null
  } | null
}

export interface HistoryPage {
  items: HistoryItem[]
  nextCursor: string | null
  dataStatus: 'OK' | 'UNAVAILABLE'
}

// ---------------------------------------------------------------------------------------------
// Account and devices

export interface AccountProfileData {
  username: string
  email: string | null
  tierName: string | null
  downloadLimitMbps: number | null
  memberAccountId: number
}

export interface AccountDevice {
  authorizationId: number
  displayName: string | null
  platform: string | null
  appVersion: string | null
  /** Masked by the service. */
  deviceId: string
  lastSeenAt: string | null
  status: 'active' | 'revoked'
  currentDevice: boolean
}

export interface DevicesData {
  devices: AccountDevice[]
  maxDevices: number
}

export interface RemoveDeviceData {
  authorizationId: number
  removed: true
}

// ---------------------------------------------------------------------------------------------
// Redeem

export interface RedeemRequest {
  code: string
}

export interface RedeemData {
  grantedMb: number
  remainingMb: number
  validUntil: string
}

export type RedeemErrorCode =
  | 'INVALID'
  | 'DISABLED'
  | 'NOT_STARTED'
  | 'EXPIRED'
  | 'EXHAUSTED'
  | 'DEVICE_CAP'
  | 'ACTIVE_EXISTS'
  | 'REDEEM_LIMIT'

export interface RedeemRecord {
  code: string
  grantedMb: number
  usedMb: number
  remainingMb: number
  redeemedAt: string
  validUntil: string
  status: 'ACTIVE' | 'USED_UP' | 'EXPIRED'
}

export interface RedeemRecordsData {
  remainingMb: number
  records: RedeemRecord[]
}

// ---------------------------------------------------------------------------------------------
// Store and payment orders

export type ProductId = 'MONTHLY' | 'YEARLY' | 'TWO_YEAR' | 'TRAFFIC_RESET'
export type PaymentMethod = 'ALIPAYH5' | 'WECHAT'
export type EffectKind = 'SUBSCRIPTION_EXTENSION' | 'PERIOD_QUOTA_RESET'

export interface Product {
  productId: ProductId
  planVersion: number
  displayName: string
  benefitHighlights: string[]
  badge: string | null
  sortOrder: number
  /** "P" + number + "M" or "Y", e.g. "P1M", "P1Y". Empty for the quota reset. */
  duration: string
  displayPrice: string
  paymentAmount: string
  currency: string
  priceSnapshotId: string
  benefitProfileVersion: number
  availablePaymentMethods: PaymentMethod[]
  salability: 'AVAILABLE' | 'UNAVAILABLE'
  effectKind: EffectKind
  requiresCheckoutPreview: boolean
  benefits: { usagePolicy: QuotaPolicy; periodQuotaBytes: string }
}

export interface ProductsData {
  items: Product[]
}

export interface PaymentConfigData {
  purchaseEnabled: boolean
}

export interface PreviewRequest {
  productId: ProductId
  planVersion: number
  priceSnapshotId: string
  paymentMethod: PaymentMethod
  deviceId: string
  locale: string
  /** 3, only for "TRAFFIC_RESET". */
  resetContractVersion?: number
}

export interface QuotaSnapshot {
  version: number
  targetPeriodPolicy: { periodQuotaBytes: string }
  newRunPolicy: { periodQuotaBytes: string }
  resetPolicy: { periodQuotaBytes: string }
}

export interface PreviewData {
  checkoutId: string
  expiresAt: string
  serverTime: string
  amount: string
  effectKind: EffectKind
  usagePolicy: QuotaPolicy
  benefitProfileVersion: number
  subscriptionVersion: number
  subscriptionValidUntil: string | null
  estimatedSubscriptionValidUntil: string | null
  periodId: string | null
  generationId: string | null
  quotaValidUntil: string | null
  quotaSnapshot: QuotaSnapshot | null
}

export interface ProductOrderRequest {
  productId: ProductId
  planVersion: number
  priceSnapshotId: string
  paymentMethod: PaymentMethod
  deviceId: string
  idempotencyKey: string
  locale: string
}

export interface CheckoutOrderRequest {
  checkoutId: string
  deviceId: string
  idempotencyKey: string
}

export type CreateOrderRequest = ProductOrderRequest | CheckoutOrderRequest

export type PaymentStatus =
  | 'OPEN_UNPAID'
  | 'CREATE_UNKNOWN'
  | 'VERIFYING'
  | 'PAID'
  | 'PAYMENT_FAILED'
  | 'EXPIRED'

export type EntitlementStatus = 'NOT_APPLIED' | 'PENDING' | 'FAILED' | 'APPLIED'

export interface PaymentOrder {
  orderId: string
  productId: ProductId
  planVersion: number
  paymentStatus: PaymentStatus
  entitlementStatus: EntitlementStatus
  dataStatus: 'OK' | 'UNAVAILABLE'
  grantStatus: 'APPLIED' | 'REVOKED' | null
  grantId: string | null
  appliedSubscriptionVersion: number | null
  appliedAt: string | null
  providerConfirmedAt: string | null
  quotaResetGenerationId: string | null
  quotaAppliedAt: string | null
  effectKind: EffectKind
  nonApplicationReason: string | null
  expiresAt: string
  serverTime: string
  availableActions: string[] // "CONTINUE_PAYMENT"
  /** https only. */
  cashierUrl: string | null
  amount: string
  currency: string
  paymentMethod: PaymentMethod
  createdAt: string
}

export interface OrderByAttemptData {
  orderId: string
}

export interface OrdersPage {
  items: PaymentOrder[]
  nextCursor: string | null
}

export type PaymentErrorCode =
  | 'PAYMENT_DISABLED'
  | 'PAYMENT_CONFIG_UNAVAILABLE'
  | 'PAYMENT_ATTEMPT_NOT_FOUND'
  | 'ORDER_NOT_FOUND'
  | 'PRODUCT_NOT_FOUND'
  | 'PRODUCT_NOT_SALABLE'
  | 'PRICE_SNAPSHOT_STALE'
  | 'PAYMENT_METHOD_UNAVAILABLE'
  | 'CHECKOUT_REQUIRED'
  | 'CHECKOUT_STALE'
  | 'CHECKOUT_ALREADY_SUBMITTED'
  | 'POLICY_CHANGED'
  | 'QUOTA_GENERATION_CHANGED'
  | 'QUOTA_RESET_PAYMENT_PENDING'
  | 'QUOTA_NOT_EXHAUSTED'
  | 'QUOTA_UNAVAILABLE'
  | 'QUOTA_POLICY_UNAVAILABLE'
  | 'SUBSCRIPTION_EXPIRED'
  | 'PAYMENT_PROVIDER_REJECTED'
  | 'PAYMENT_CREATE_UNKNOWN'
  | 'CHECKOUT_PREVIEW_RATE_LIMITED'
  | 'ORDER_CREATE_RATE_LIMITED'
  | 'OPEN_ORDER_LIMIT_REACHED'
  | 'POLICY_TRANSITION_REQUIRED'
  | 'RESET_CONTRACT_UPGRADE_REQUIRED'

// ---------------------------------------------------------------------------------------------
// Announcements, content reach, version check

export interface Announcement {
  id: number
  revision: number
  title: string
  body: string
  publishedAt: string
  expiresAt: string | null
}

export interface AnnouncementData {
  /** ISO-8601 UTC ending in "Z". */
  serverTime: string
  announcement: Announcement | null
}

export interface ReachSite {
  label: string
  host: string
}

export interface ContentReachData {
  livestreamReachSites: ReachSite[]
  fiveSites: ReachSite[]
  version: number
}

export type UpdateStatus = 'ok' | 'recommend_update' | 'force_update'

/** `data` of GET /api/client/version-check (no token; header x-brand). */
export interface VersionCheckData {
  status: UpdateStatus
  message: string
  updateUrl: string
  latestVersion: string
  minVersion: string
}

// ---------------------------------------------------------------------------------------------
// Reports

export type ReportTrigger = 'auto' | 'manual'

export interface ReportSystemInfo {
  platform: string
  osVersion: string
  deviceModel?: string
  appVersion: string
  networkType: string
  locale: string
  timezone: string
  vpnStatus: string
  lastError?: string
  userFeedbackText?: string
  feedbackTags?: string[]
  exitIp?: string
  exitNodeId?: number
}

export interface ReportLogEntry {
  source: 'singbox' | 'app' | 'bridge'
  content: string
  endTime: string
}

/** Body of POST /api/client/logs/report (JSON, or its gzip with content-encoding gzip). */
export interface LogReportRequest {
  trigger: ReportTrigger
  systemInfo: ReportSystemInfo
  logs: ReportLogEntry[]
}

export interface LogReportData {
  id: string
  /** 1 when the report was stored. */
  stored: number
}

export interface ConnectivityEvent {
  clientEventId: string
  nodeId: number
  eventType: 'connect_success' | 'connect_fail'
  protocol?: string
  errorCode?: string
  platform: HeaderPlatform
}

export interface ConnectivityBatch {
  events: ConnectivityEvent[]
}

export interface ConnectivityData {
  accepted: number
  duplicates: number
}

// ---------------------------------------------------------------------------------------------
// Dynamic-configuration mirror objects (served as base64 of AES-128-CBC with PKCS#7 padding)

/** The decrypted mirror object. `sig`: base64 of the publisher's signature over
 * `mirrorSignedText(websiteUrls)` (readers without the publisher's key ignore it). */
export interface MirrorPayload {
  websiteUrls: string[]
  sig?: string
}

/** The signed text of a mirror object: a fixed label, then each address as published, one per line. */
export const MIRROR_SIGNATURE_LABEL = 'qiramorvik-official-site-v1'
export function mirrorSignedText(websiteUrls: readonly string[]): string {
  return [MIRROR_SIGNATURE_LABEL, ...websiteUrls].join('\n')
}

// ---------------------------------------------------------------------------------------------
// The calls: "METHOD path" (":name" marks a path parameter) → request body and reply `data`.
// `auth` tells whether the call needs a member token; `ticketVersion` whether it needs the
// x-member-ticket-version header; `query` lists query fields.

type Call<Req, Res, Opts extends { auth: boolean } = { auth: boolean }> = {
  request: Req
  response: Res
} & Opts

export interface ApiCalls {
  'POST /api/v1/auth/login': Call<LoginRequest, AuthTokenData, { auth: false }>
  'POST /api/v1/auth/device-limit/replace': Call<ReplaceDeviceRequest, AuthTokenData, { auth: false }>
  'POST /api/v1/auth/refresh': Call<RefreshRequest, AuthTokenData, { auth: false }>
  'POST /api/v1/auth/member-registration/email-verifications': Call<EmailCodeRequest, EmailCodeData, { auth: false }>
  'POST /api/v1/auth/member-registration': Call<RegisterRequest, AuthTokenData, { auth: false }>
  'POST /api/v1/auth/forgot-password': Call<ForgotPasswordRequest, ForgotPasswordData, { auth: false }>
  'POST /api/v1/auth/reset-password': Call<ResetPasswordRequest, ResetPasswordData, { auth: false }>
  'POST /api/auth/refresh': Call<LegacyRefreshRequest, AuthTokenData, { auth: false }>
  'POST /api/auth/logout': Call<LegacyLogoutRequest, Record<string, never>, { auth: false }>

  'GET /api/v1/member/ticket-config': Call<void, TicketConfigData, { auth: true; ticketVersion: true }>
  'GET /api/v1/member/nodes': Call<void, NodesData, { auth: true; ticketVersion: true }>
  'POST /api/connection/ticket': Call<TicketRequest, TicketData, { auth: true; ticketVersion: true }>
  'POST /api/connection/disconnect': Call<DisconnectRequest, DisconnectData, { auth: true }>

  'GET /api/v1/me/subscription': Call<void, SubscriptionData, { auth: true }>
  'GET /api/v1/me/subscription/usage': Call<void, UsageData, { auth: true }>
  'GET /api/v1/me/subscription/history': Call<void, HistoryPage, { auth: true; query: 'limit' | 'cursor' }>
  'GET /api/v1/account/profile': Call<void, AccountProfileData, { auth: true }>
  'GET /api/v1/account/devices': Call<void, DevicesData, { auth: true }>
  'DELETE /api/v1/account/devices/:authorizationId': Call<void, RemoveDeviceData, { auth: true }>

  'POST /api/v1/member/redeem': Call<RedeemRequest, RedeemData, { auth: true }>
  'GET /api/v1/member/redeem/records': Call<void, RedeemRecordsData, { auth: true }>

  'GET /api/v1/subscription/products': Call<void, ProductsData, { auth: true; query: 'locale' }>
  'GET /api/v1/member/payment-config': Call<void, PaymentConfigData, { auth: true }>
  'POST /api/v1/payment-orders/preview': Call<PreviewRequest, PreviewData, { auth: true }>
  'POST /api/v1/payment-orders': Call<CreateOrderRequest, PaymentOrder, { auth: true }>
  'GET /api/v1/payment-orders': Call<void, OrdersPage, { auth: true; query: 'limit' | 'cursor' }>
  'GET /api/v1/payment-orders/by-attempt/:idempotencyKey': Call<void, OrderByAttemptData, { auth: true }>
  'GET /api/v1/payment-orders/:orderId': Call<void, PaymentOrder, { auth: true }>

  'GET /api/v1/announcements/current': Call<void, AnnouncementData, { auth: true; query: 'platform' }>
  'GET /api/client/content-reach-config': Call<void, ContentReachData, { auth: true }>
  'GET /api/client/version-check': Call<void, VersionCheckData, { auth: false; query: 'platform' | 'version' | 'brand' }>
  'POST /api/client/logs/report': Call<LogReportRequest, LogReportData, { auth: true }>
  'POST /api/client/report-connectivity': Call<ConnectivityEvent | ConnectivityBatch, ConnectivityData, { auth: true }>
}

export type ApiCallName = keyof ApiCalls
export type RequestOf<K extends ApiCallName> = ApiCalls[K]['request']
export type ResponseOf<K extends ApiCallName> = ApiCalls[K]['response']
