// The service's data, in memory: settings, members with their devices, sessions, subscription and
// quota, nodes, tickets, redeem codes, orders, reports. `seed` builds the demo data.
import type {
  Announcement,
  HistoryItem,
  LogReportRequest,
  ConnectivityEvent,
  NodeHealth,
  PaymentOrder,
  PreviewData,
  QuotaPolicy,
  ReachSite,
  SubscriptionStatus,
  TicketData,
} from '../../../frontend/src/api/contract.ts'
import { createHash } from 'node:crypto'
import { hashPassword } from './crypto.ts'

export interface Settings {
  accessTokenTtlSeconds: number
  refreshTokenTtlSeconds: number
  ticketTtlSeconds: number
  /** Answer a repeated ticket request (same member, device, node) with the ticket still valid. */
  sameTicketWhileValid: boolean
  /** Issue tickets that state no expiry at all (no `expiresAt`, `ttlSeconds` or session expiry). */
  ticketsWithoutExpiry: boolean
  /** Draw the Reality `shortId` (8 characters) afresh for every ticket, like the credentials. */
  freshShortId: boolean
  refreshBeforeExpirySeconds: number
  connectTicketVersion: number
  /** Name the nodes and ticket endpoints as absolute https URLs on the host the call came to. */
  absoluteEndpoints: boolean
  deviceChallengeTtlSeconds: number
  emailCodeTtlSeconds: number
  emailCooldownSeconds: number
  orderSettleSeconds: number
  /** What a pending order becomes after `orderSettleSeconds`; "none" leaves it until it expires. */
  orderOutcome: 'paid' | 'failed' | 'expired' | 'none'
  orderTtlSeconds: number
  purchaseEnabled: boolean
  /** Products listed but not for sale (`salability` "UNAVAILABLE"). */
  unsalableProducts: string[]
  latestVersion: string
  minVersion: string
  updateUrl: string
  updateMessage: string
  /** AES-128 key and CBC IV of the mirror objects, 16 characters each. */
  mirrorKey: string
  mirrorIv: string
  websiteUrls: string[]
}

export function defaultSettings(): Settings {
  return {
    accessTokenTtlSeconds: 300,
    refreshTokenTtlSeconds: 30 * 86400,
    ticketTtlSeconds: 600,
    sameTicketWhileValid: false,
    ticketsWithoutExpiry: false,
    freshShortId: false,
    refreshBeforeExpirySeconds: 120,
    connectTicketVersion: 3,
    absoluteEndpoints: false,
    deviceChallengeTtlSeconds: 300,
    emailCodeTtlSeconds: 600,
    emailCooldownSeconds: 60,
    orderSettleSeconds: 20,
    orderOutcome: 'paid',
    orderTtlSeconds: 900,
    purchaseEnabled: true,
    unsalableProducts: [],
    latestVersion: '2.0.153',
    minVersion: '2.0.0',
    updateUrl: 'https://www.qiramorvik.example/download/',
    updateMessage: '',
    mirrorKey: 'qm-dev-mirror-k1',
    mirrorIv: 'qm-dev-mirror-iv',
    websiteUrls: ['https://www.qiramorvik.example/', 'https://qiramorvik-site.example/'],
  }
}

export interface Authorization {
  id: number
  memberId: number
  deviceId: string
  displayName: string | null
  platform: string | null
  appVersion: string | null
  lastSeenAtMs: number
  status: 'active' | 'revoked'
}

export interface Session {
  id: string
  memberId: number
  /** 0 for a legacy session (not bound to a device). */
  authorizationId: number
  accessJti: string
  accessExpMs: number
  refreshToken: string
  refreshExpMs: number
  revoked: boolean
}

export interface RedeemGrant {
  code: string
  grantedMb: number
  usedMb: number
  redeemedAtMs: number
  validUntilMs: number
}

export interface Member {
  id: number
  username: string
  email: string
  passwordHash: string
  tierName: string | null
  downloadLimitMbps: number | null
  maxDevices: number
  subscription: { status: SubscriptionStatus; validUntilMs: number | null; version: number; productId: string | null }
  usage: {
    policy: QuotaPolicy | null
    baseBytes: bigint
    usedBytes: bigint
    resetCount: number
    generation: number
    periodStartMs: number
    periodEndMs: number
  }
  redeemed: RedeemGrant[]
  history: HistoryItem[]
  /** Set through the control interface: the subscription's `paidVpnAccessEnabled` regardless of
   * its status (null: it follows the status). */
  paidOverride?: boolean | null
}

export interface Node {
  nodeId: number
  displayName: string
  region: string
  health: NodeHealth
  server: string
  exitIp: string
  /**
   * "open": a listener that accepts; "closed": nothing listens (refused); "unresponsive": a
   * listener that never accepts (a connect times out); "none": no probe endpoint.
   */
  probe: 'open' | 'closed' | 'unresponsive' | 'none'
  probePort: number | null
  /** Taken off the member's node list at run time; a ticket for it is refused as not offered. */
  withdrawn?: boolean
}

export interface Challenge {
  id: string
  memberId: number
  deviceId: string
  platform: string
  appVersion: string
  expiresAtMs: number
  used: boolean
}

export interface EmailCode {
  email: string
  purpose: 'register' | 'reset'
  /** null: nothing was sent (an unknown address asked for a reset); only the cool-down counts. */
  code: string | null
  sentAtMs: number
  expiresAtMs: number
  attempts: number
}

export interface Connection {
  ref: string
  memberId: number
  nodeId: number
  deviceId: string
  issuedAtMs: number
  expiresAtMs: number
  /** The ticket as issued, for `sameTicketWhileValid`. */
  ticket: TicketData
}

export interface DisconnectNotice {
  memberId: number
  nodeId: number
  deviceId: string
  platform: string
  connectionRef: string | null
  known: boolean
  atMs: number
}

export interface RedeemCode {
  code: string
  grantedMb: number
  validDays: number
  state: 'ok' | 'DISABLED' | 'NOT_STARTED' | 'EXPIRED' | 'EXHAUSTED' | 'DEVICE_CAP'
}

export interface Order extends Omit<PaymentOrder, 'serverTime'> {
  memberId: number
  idempotencyKey: string
  createdAtMs: number
  expiresAtMs: number
}

export interface Checkout extends PreviewData {
  memberId: number
  productId: string
  paymentMethod: string
  expiresAtMs: number
  submittedKey: string | null
}

export interface StoredReport {
  id: string
  memberId: number
  receivedAt: string
  gzip: boolean
  report: LogReportRequest
}

export type MirrorSignature = 'valid' | 'none' | 'bad'

export interface MirrorState {
  /** "ok": the encrypted object of `websiteUrls` (or the settings' list); "raw": `raw` as is. */
  mode: 'ok' | 'raw'
  websiteUrls?: unknown
  raw?: string
  status: number
  /** The object's `sig`: a good signature (the default), none, or one over other addresses. */
  signature?: MirrorSignature
  /** Never answer (the connection stays open). */
  hang?: boolean
}

export interface State {
  settings: Settings
  members: Map<number, Member>
  authorizations: Map<number, Authorization>
  sessions: Map<string, Session>
  refreshIndex: Map<string, string>
  challenges: Map<string, Challenge>
  /** Idempotency-Key of device replacements → the stored answer. */
  replaceReplies: Map<string, { challengeId: string; selected: number; status: number; body: string }>
  emailCodes: EmailCode[]
  /** Failed sign-ins per lower-cased username, known or not (times in ms). */
  loginFailures: Map<string, number[]>
  nodes: Node[]
  connections: Map<string, Connection>
  disconnects: DisconnectNotice[]
  redeemCodes: Map<string, RedeemCode>
  orders: Map<string, Order>
  checkouts: Map<string, Checkout>
  reports: StoredReport[]
  connectivity: Map<string, ConnectivityEvent & { memberId: number; receivedAt: string }>
  announcement: Announcement | null
  contentReach: { version: number; live: ReachSite[]; five: ReachSite[] }
  mirrors: Map<string, MirrorState>
  nextIds: { member: number; authorization: number; order: number; grant: number }
}

export const MIRROR_ENVS = ['prod', 'uat'] as const
export const MIRROR_SOURCES = ['oss', 's3', 'gitlab'] as const

const DAY = 86_400_000
const GB = 1_000_000_000n

export interface SeedMember {
  username: string
  password: string
  email: string
  tierName: string | null
  downloadLimitMbps: number | null
  status: SubscriptionStatus
  policy: QuotaPolicy | null
  usedBytes: bigint
  devices: number
}

/** The demo members, as documented in tools/service/README.md. */
export const SEED_MEMBERS: SeedMember[] = [
  { username: 'demo', password: 'demo1234', email: 'demo@qiramorvik.example', tierName: '高级会员', downloadLimitMbps: null, status: 'ACTIVE', policy: 'ACCOUNT_PERIOD_150GB_V1', usedBytes: 12_345_678_901n, devices: 1 },
  { username: 'full', password: 'full1234', email: 'full@qiramorvik.example', tierName: '高级会员', downloadLimitMbps: 200, status: 'ACTIVE', policy: 'ACCOUNT_PERIOD_150GB_V1', usedBytes: 40n * GB, devices: 3 },
  { username: 'free', password: 'free1234', email: 'free@qiramorvik.example', tierName: '免费会员', downloadLimitMbps: 20, status: 'NO_SUBSCRIPTION', policy: null, usedBytes: 0n, devices: 0 },
  { username: 'quota', password: 'quota1234', email: 'quota@qiramorvik.example', tierName: '高级会员', downloadLimitMbps: null, status: 'ACTIVE', policy: 'ACCOUNT_PERIOD_150GB_V1', usedBytes: 150n * GB, devices: 0 },
  { username: 'lapsed', password: 'lapsed1234', email: 'lapsed@qiramorvik.example', tierName: '高级会员', downloadLimitMbps: null, status: 'EXPIRED', policy: 'ACCOUNT_PERIOD_150GB_V1', usedBytes: 0n, devices: 0 },
]

const SEED_NODES: Omit<Node, 'probePort'>[] = [
  { nodeId: 101, displayName: '香港 01', region: '香港', health: 'healthy', server: 'hk1.nodes.qiramorvik.example', exitIp: '203.0.113.11', probe: 'open' },
  { nodeId: 102, displayName: '东京 01', region: '日本', health: 'healthy', server: 'jp1.nodes.qiramorvik.example', exitIp: '203.0.113.12', probe: 'open' },
  { nodeId: 103, displayName: '新加坡 01', region: '新加坡', health: 'healthy', server: 'sg1.nodes.qiramorvik.example', exitIp: '203.0.113.13', probe: 'open' },
  { nodeId: 104, displayName: 'Los Angeles 01', region: '美国', health: 'degraded', server: 'us1.nodes.qiramorvik.example', exitIp: '203.0.113.14', probe: 'open' },
  { nodeId: 105, displayName: '伦敦 01', region: '英国', health: 'healthy', server: 'uk1.nodes.qiramorvik.example', exitIp: '203.0.113.15', probe: 'closed' },
  { nodeId: 106, displayName: '首尔 01', region: '韩国', health: 'healthy', server: 'kr1.nodes.qiramorvik.example', exitIp: '203.0.113.16', probe: 'none' },
  { nodeId: 107, displayName: '法兰克福 01', region: '德国', health: 'healthy', server: 'de1.nodes.qiramorvik.example', exitIp: '203.0.113.17', probe: 'unresponsive' },
]

export function seed(settings: Settings, now: number): State {
  const st: State = {
    settings,
    members: new Map(),
    authorizations: new Map(),
    sessions: new Map(),
    refreshIndex: new Map(),
    challenges: new Map(),
    replaceReplies: new Map(),
    emailCodes: [],
    loginFailures: new Map(),
    nodes: SEED_NODES.map((n) => ({ ...n, probePort: null })),
    connections: new Map(),
    disconnects: [],
    redeemCodes: new Map(
      [
        { code: 'QM-FREE-10GB', grantedMb: 10240, validDays: 30, state: 'ok' as const },
        { code: 'QM-TRIAL-500', grantedMb: 500, validDays: 7, state: 'ok' as const },
        { code: 'QM-DISABLED', grantedMb: 1024, validDays: 30, state: 'DISABLED' as const },
        { code: 'QM-FUTURE', grantedMb: 1024, validDays: 30, state: 'NOT_STARTED' as const },
        { code: 'QM-OLD', grantedMb: 1024, validDays: 30, state: 'EXPIRED' as const },
        { code: 'QM-GONE', grantedMb: 1024, validDays: 30, state: 'EXHAUSTED' as const },
        { code: 'QM-DEVICE-CAP', grantedMb: 1024, validDays: 30, state: 'DEVICE_CAP' as const },
      ].map((c) => [c.code, c]),
    ),
    orders: new Map(),
    checkouts: new Map(),
    reports: [],
    connectivity: new Map(),
    announcement: {
      id: 1,
      revision: 1,
      title: '服务公告',
      body: '欢迎使用 Qira Morvik。本周末将进行例行维护，期间部分节点可能短暂不可用。',
      publishedAt: new Date(now - DAY).toISOString(),
      expiresAt: new Date(now + 7 * DAY).toISOString(),
    },
    contentReach: {
      version: 3,
      live: [
        { label: 'live-1', host: 'live.stream-one.example' },
        { label: 'live-2', host: 'media.stream-two.example' },
        { label: 'live-3', host: 'cdn.stream-three.example' },
      ],
      five: [{ label: 'five-1', host: 'partner-one.example' }],
    },
    mirrors: new Map(),
    nextIds: { member: 1, authorization: 1, order: 1, grant: 1 },
  }
  for (const env of MIRROR_ENVS) for (const src of MIRROR_SOURCES) st.mirrors.set(`${env}/${src}`, { mode: 'ok', status: 200 })
  for (const m of SEED_MEMBERS) {
    const member = addMember(st, m.username, m.email, m.password, now)
    member.tierName = m.tierName
    member.downloadLimitMbps = m.downloadLimitMbps
    member.subscription.status = m.status
    member.usage.policy = m.policy
    member.usage.usedBytes = m.usedBytes
    if (m.status === 'ACTIVE') {
      member.subscription.validUntilMs = now + 180 * DAY
      member.subscription.version = 3
      member.subscription.productId = 'YEARLY'
      member.history.push(grantItem(st, 'PURCHASE', 'YEARLY', now - 185 * DAY, now + 180 * DAY))
    } else if (m.status === 'EXPIRED') {
      member.subscription.validUntilMs = now - 2 * DAY
      member.subscription.version = 2
      member.subscription.productId = 'MONTHLY'
      member.history.push(grantItem(st, 'PURCHASE', 'MONTHLY', now - 32 * DAY, now - 2 * DAY))
    }
    for (let i = 0; i < m.devices; i++) {
      addAuthorization(st, member.id, 'ha:' + createHash('sha256').update(`seed:${m.username}:${i}`).digest('hex').slice(0, 40), {
        displayName: ['办公室电脑', '家里的笔记本', '客厅主机'][i] ?? null,
        platform: i === 1 ? 'macOS' : 'Windows',
        appVersion: '2.0.150',
        lastSeenAtMs: now - (i + 1) * 3_600_000,
      })
    }
  }
  return st
}

function grantItem(st: State, sourceType: HistoryItem['sourceType'], productId: string, grantedAtMs: number, validUntilMs: number): HistoryItem {
  const yearly = productId === 'YEARLY'
  return {
    grantId: `g_${st.nextIds.grant++}`,
    sourceType,
    productId,
    duration: { unit: yearly ? 'YEAR' : 'MONTH', count: 1 },
    grantedAt: new Date(grantedAtMs).toISOString(),
    validUntilAfterGrant: new Date(validUntilMs).toISOString(),
    status: 'APPLIED',
    payment:
      sourceType === 'PURCHASE'
        ? { amount: yearly ? '298.00' : '32.00', currencyCode: 'CNY', paymentMethod: 'ALIPAYH5', paidAt: new Date(grantedAtMs).toISOString() }
        : null,
  }
}

export function addMember(st: State, username: string, email: string, password: string, now: number): Member {
  const id = 1000 + st.nextIds.member++
  const member: Member = {
    id,
    username,
    email,
    passwordHash: hashPassword(password),
    tierName: '免费会员',
    downloadLimitMbps: 20,
    maxDevices: 3,
    subscription: { status: 'NO_SUBSCRIPTION', validUntilMs: null, version: 0, productId: null },
    usage: { policy: null, baseBytes: 150n * GB, usedBytes: 0n, resetCount: 0, generation: 1, periodStartMs: now - 10 * DAY, periodEndMs: now + 20 * DAY },
    redeemed: [],
    history: [],
  }
  st.members.set(id, member)
  return member
}

export function addAuthorization(
  st: State,
  memberId: number,
  deviceId: string,
  fields: Pick<Authorization, 'displayName' | 'platform' | 'appVersion' | 'lastSeenAtMs'>,
): Authorization {
  const a: Authorization = { id: st.nextIds.authorization++, memberId, deviceId, status: 'active', ...fields }
  st.authorizations.set(a.id, a)
  return a
}

export function activeAuthorizations(st: State, memberId: number): Authorization[] {
  return [...st.authorizations.values()].filter((a) => a.memberId === memberId && a.status === 'active')
}

export function findMemberByName(st: State, username: string): Member | undefined {
  const want = username.trim().toLowerCase()
  return [...st.members.values()].find((m) => m.username.toLowerCase() === want)
}

export function findMemberByEmail(st: State, email: string): Member | undefined {
  const want = email.trim().toLowerCase()
  return [...st.members.values()].find((m) => m.email.toLowerCase() === want)
}

/** Ends the subscription when its time has passed. */
export function refreshSubscription(m: Member, now: number): void {
  if (m.subscription.status === 'ACTIVE' && m.subscription.validUntilMs !== null && m.subscription.validUntilMs <= now) {
    m.subscription.status = 'EXPIRED'
  }
}

export function availableBytes(m: Member): bigint {
  const left = m.usage.baseBytes - m.usage.usedBytes
  return left > 0n ? left : 0n
}

/** A metered package whose period quota is used up. */
export function quotaExhausted(m: Member): boolean {
  return m.usage.policy !== null && m.usage.policy !== 'RECORD_NO_DEBIT' && availableBytes(m) === 0n
}

export function freeTrafficMb(m: Member, now: number): number {
  return m.redeemed.filter((g) => g.validUntilMs > now).reduce((sum, g) => sum + Math.max(0, g.grantedMb - g.usedMb), 0)
}

/** Why the member may not connect now, or null. */
export function entitlementProblem(m: Member, now: number): { errorCode: string; reason: string } | null {
  refreshSubscription(m, now)
  if (m.subscription.status === 'ACTIVE') {
    if (quotaExhausted(m)) {
      return { errorCode: 'QUOTA_EXHAUSTED', reason: 'period_quota_used_up' }
    }
    return null
  }
  if (freeTrafficMb(m, now) > 0) return null
  return { errorCode: 'NO_ENTITLEMENT', reason: m.subscription.status === 'EXPIRED' ? 'subscription_expired' : 'no_subscription' }
}
