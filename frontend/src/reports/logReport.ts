// The diagnostic log report: the condensed core log, the app log and the bridge log with a
// description of the machine and the connection, gzip-compressed when the view can, posted once.
import type { LogReportData, LogReportRequest, ReportLogEntry, ReportSystemInfo, ReportTrigger } from '../api/contract'
import { FORWARDER_FAILURE_MSG, serviceFetch } from '../api/request'
import { classifyAuthFailure } from '../api/member'
import type { LogLevel } from '../connection/state'

export const REPORT_PATH = '/api/client/logs/report'
export const REPORT_TIMEOUT_MS = 30_000

export const FEEDBACK_TAGS = [
  'all_normal', 'youtube_blocked', 'youtube_login_required', 'video_slow', 'connected_no_network',
  'cannot_connect', 'whatsapp_blocked', 'other_service_blocked', 'app_unstable',
] as const

export const TEXT = {
  signedOut: '尚未登录，暂时无法上报',
  nothing: '目前没有可上传的诊断日志',
  network: '网络异常，请稍后再试',
  signIn: '登录状态已失效，请重新登录后再试',
  server: '服务器暂时无法回应，请稍后再试',
  noReceipt: '后台没有回传可验证的收件回执',
  notStored: '后台没有确认日志已成功保存',
  unreachable: '无法把日志送到后台，请确认网络后重试',
  fallback: '后台没有确认收到日志，请稍后重试',
  success: '日志上报成功',
} as const

export class LogReportError extends Error {
  readonly userMessage: string
  readonly serverDetail?: string
  constructor(userMessage: string, serverDetail?: string) {
    super(userMessage)
    this.name = 'LogReportError'
    this.userMessage = userMessage
    this.serverDetail = serverDetail
  }
}

/** The text shown for a failed report. */
export function reportFailureText(e: unknown): string {
  if (e instanceof LogReportError) return e.userMessage
  if (e instanceof Error && e.message) return e.message
  return TEXT.fallback
}

export interface ReportOptions {
  vpnStatus?: string
  lastError?: string
  userFeedbackText?: string
  feedbackTags?: string[]
}

export interface ReportReceipt {
  id: string
  receiptMessage: string
}

export interface ExitRecord {
  ip?: string
  nodeId?: number
}

/** What the report reads from the rest of the client. */
export interface LogReportDeps {
  token(): string | null
  /** Refreshes an expired member session; answers whether a new token is held. */
  refresh(): Promise<boolean>
  readCoreLog(): Promise<string>
  readBridgeLog(): Promise<string>
  platform(): Promise<string>
  deviceModel(): Promise<string>
  condense(text: string): Promise<string>
  appHeaders(): Promise<Record<string, string>>
  appLogLines(): string[]
  connModeHeader(): string | null
  exitRecord(): ExitRecord | null
  log(text: string, level?: LogLevel): void
  consoleLine(text: string): void
  now(): Date
}

// Whatever the page can tell about itself; each read may be missing in a given view.
export interface PageFacts {
  userAgent?: string
  connectionType?: unknown
  locale?: string
  timeZone?: string
}

export function pageFacts(): PageFacts {
  const facts: PageFacts = {}
  try {
    facts.userAgent = typeof navigator !== 'undefined' ? navigator.userAgent : undefined
    facts.connectionType = (navigator as unknown as { connection?: { type?: unknown } }).connection?.type
  } catch {
    /* not offered by this view */
  }
  try {
    const o = new Intl.DateTimeFormat().resolvedOptions()
    facts.locale = o.locale
    facts.timeZone = o.timeZone
  } catch {
    /* left as unknown */
  }
  return facts
}

/** The first `n` characters of `text`, never half of one. */
export const cut = (text: string, n: number): string => Array.from(text).slice(0, n).join('')

export function systemInfo(
  opts: ReportOptions,
  env: { platform: string; deviceModel: string; appVersion?: string; exit: ExitRecord | null; page: PageFacts },
): ReportSystemInfo {
  const { page } = env
  const type = typeof page.connectionType === 'string' ? page.connectionType : ''
  const info: ReportSystemInfo = {
    platform: env.platform || 'unknown',
    osVersion: page.userAgent ? cut(page.userAgent, 160) : 'unknown',
    appVersion: env.appVersion ?? '',
    networkType: type !== '' && type !== 'unknown' && type !== 'none' ? cut(type, 20) : 'unknown',
    locale: page.locale || 'unknown',
    timezone: page.timeZone || 'unknown',
    vpnStatus: opts.vpnStatus || 'unknown',
  }
  if (env.deviceModel) info.deviceModel = env.deviceModel
  if (env.appVersion === undefined) delete (info as Partial<ReportSystemInfo>).appVersion
  if (opts.lastError) info.lastError = opts.lastError
  const feedback = cut((opts.userFeedbackText ?? '').trim(), 500)
  if (feedback) info.userFeedbackText = feedback
  const allowed = new Set<string>(FEEDBACK_TAGS)
  const tags = [...new Set((opts.feedbackTags ?? []).filter((t) => allowed.has(t)))].slice(0, 9)
  if (tags.length) info.feedbackTags = tags
  if (env.exit?.ip) info.exitIp = env.exit.ip
  if (typeof env.exit?.nodeId === 'number' && env.exit.nodeId >= 0) info.exitNodeId = env.exit.nodeId
  return info
}

/** The gzip of the text as one buffer (the view sends no streamed bodies), or null without it. */
export async function gzipText(text: string): Promise<ArrayBuffer | null> {
  try {
    if (typeof CompressionStream === 'undefined') return null
    const stream = new Blob([text]).stream().pipeThrough(new CompressionStream('gzip'))
    return await new Response(stream).arrayBuffer()
  } catch {
    return null
  }
}

const settle = async (p: () => Promise<string>, fallback: string): Promise<string> => {
  try {
    const v = await p()
    return typeof v === 'string' ? v : fallback
  } catch {
    return fallback
  }
}

interface Answer {
  status: number
  json: Record<string, unknown> | null
}

function statusText(a: Answer): string {
  const j = a.json
  if (a.status === 502 && j && j.code === 1 && j.msg === FORWARDER_FAILURE_MSG) return TEXT.network
  if (a.status === 401) return TEXT.signIn
  if (a.status >= 500) return TEXT.server
  return `后台未确认收件（HTTP ${a.status}）`
}

function detailFor(a: Answer, text: string): string | undefined {
  const msg = a.json?.msg
  return typeof msg === 'string' && msg !== '' && msg !== text ? `HTTP ${a.status} server_msg=${msg}` : undefined
}

// The answer's outcome, first match wins.
export function reportOutcome(a: Answer): { id: string } | LogReportError {
  if (a.status < 200 || a.status > 299) {
    const text = statusText(a)
    return new LogReportError(text, detailFor(a, text))
  }
  if (!a.json) return new LogReportError(TEXT.noReceipt)
  if (a.json.code !== 0) {
    const text = `后台拒绝保存日志（code ${String(a.json.code)}）`
    return new LogReportError(text, detailFor(a, text))
  }
  const data = (a.json.data ?? {}) as Partial<LogReportData>
  const id = data.id
  if (id === undefined || id === null || id === '' || data.stored !== 1) return new LogReportError(TEXT.notStored)
  return { id: String(id) }
}

async function send(body: BodyInit, headers: Record<string, string>): Promise<Answer> {
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(new DOMException('report timed out', 'TimeoutError')), REPORT_TIMEOUT_MS)
  try {
    const res = await serviceFetch(REPORT_PATH, { method: 'POST', headers, body, signal: abort.signal })
    let json: Record<string, unknown> | null = null
    try {
      const parsed: unknown = JSON.parse(await res.text())
      json = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null
    } catch {
      json = null
    }
    return { status: res.status, json }
  } finally {
    clearTimeout(timer)
  }
}

export async function reportLogs(deps: LogReportDeps, trigger: ReportTrigger, opts: ReportOptions = {}): Promise<ReportReceipt> {
  try {
    if (!deps.token()) throw new LogReportError(TEXT.signedOut)
    const [core, bridge, platform, deviceModel] = await Promise.all([
      settle(deps.readCoreLog, ''),
      settle(deps.readBridgeLog, ''),
      settle(deps.platform, 'unknown'),
      settle(deps.deviceModel, ''),
    ])
    const singbox = core ? await deps.condense(core) : ''
    if (trigger === 'manual') {
      const tags = opts.feedbackTags?.length ? opts.feedbackTags.join(',') : 'none'
      deps.log(`[ManualReport] user_manual_report tags=${tags}`)
    }
    let header: string | null
    try {
      header = deps.connModeHeader()
    } catch {
      header = '[ConnMode] header-error'
    }
    const appLog = deps.appLogLines().join('\n')
    const app = header ? `${header}\n${appLog}` : appLog
    const endTime = deps.now().toISOString()
    const logs: ReportLogEntry[] = []
    if (singbox) logs.push({ source: 'singbox', content: singbox, endTime })
    if (appLog) logs.push({ source: 'app', content: app, endTime })
    if (bridge) logs.push({ source: 'bridge', content: `[bridge-log] bridge log tail bytes=${bridge.length}\n${bridge}`, endTime })
    if (logs.length === 0) throw new LogReportError(TEXT.nothing)

    const appHeaders = await deps.appHeaders()
    const body: LogReportRequest = {
      trigger,
      systemInfo: systemInfo(opts, { platform, deviceModel, appVersion: appHeaders['x-app-version'], exit: deps.exitRecord(), page: pageFacts() }),
      logs,
    }
    const json = JSON.stringify(body)
    const gz = await gzipText(json)
    const headersFor = (token: string): Record<string, string> => ({
      'Content-Type': 'application/json',
      Authorization: `Bearer ${token}`,
      ...appHeaders,
      ...(gz ? { 'Content-Encoding': 'gzip' } : {}),
    })
    const payload: BodyInit = gz ?? json
    let answer = await send(payload, headersFor(deps.token() ?? ''))
    // An expired session is refreshed once and the same body sent again; only a revoked session,
    // a failed refresh or a second 401 ask the member to sign in.
    if (answer.status === 401 && classifyAuthFailure(answer.status, answer.json) === 'expired') {
      if ((await deps.refresh()) && deps.token()) answer = await send(payload, headersFor(deps.token()!))
    }
    const outcome = reportOutcome(answer)
    if (outcome instanceof LogReportError) throw outcome
    deps.consoleLine(`[Desktop] 日誌上報成功 (trigger: ${trigger}, id: ${outcome.id})`)
    return { id: outcome.id, receiptMessage: TEXT.success }
  } catch (err) {
    const e = err instanceof LogReportError ? err : new LogReportError(TEXT.unreachable)
    const cause = err instanceof Error ? err : new Error(String(err))
    const shown = err instanceof LogReportError ? e : cause
    const detail = e.serverDetail ? ` (${e.serverDetail})` : ''
    deps.log(`[report-fail] 日誌上報失敗 trigger=${trigger}: ${shown.name}: ${shown.message}${detail}`, 'warn')
    throw e
  }
}
