import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { gunzipSync } from 'node:zlib'
import { FORWARDER_FAILURE_MSG } from '../api/request'
import { connModeHeaderLine } from './modeHeader'
import { LogReportError, reportFailureText, reportLogs, systemInfo, type LogReportDeps, type PageFacts } from './logReport'

interface Sent { headers: Record<string, string>; body: unknown; raw: unknown }
let sent: Sent[] = []
let answers: Array<{ status: number; body: string } | 'drop'> = []
let lines: string[] = []
let token: string | null = 'tok'

function deps(over: Partial<LogReportDeps> = {}): LogReportDeps {
  return {
    token: () => token,
    refresh: async () => {
      token = 'tok2'
      return true
    },
    readCoreLog: async () => 'core-raw',
    readBridgeLog: async () => 'bridge!',
    platform: async () => 'linux',
    deviceModel: async () => 'Box 1',
    condense: async (t) => `condensed(${t})`,
    appHeaders: async () => ({ 'x-app-version': '2.0.153', 'x-platform': 'linux' }),
    appLogLines: () => lines,
    connModeHeader: () => null,
    exitRecord: () => null,
    log: (t, level) => lines.push(level ? `${level}:${t}` : t),
    consoleLine: () => {},
    now: () => new Date('2026-01-02T03:04:05.000Z'),
    ...over,
  }
}

const ok = (data: unknown = { id: 'r1', stored: 1 }) => ({ status: 200, body: JSON.stringify({ code: 0, data }) })

beforeEach(() => {
  sent = []
  answers = []
  lines = ['2026-01-02T03:04:00.000Z a line']
  token = 'tok'
  vi.stubGlobal('fetch', async (_p: string, init: RequestInit) => {
    const headers = init.headers as Record<string, string>
    const raw = init.body
    const text = raw instanceof ArrayBuffer ? gunzipSync(Buffer.from(raw)).toString() : String(raw)
    sent.push({ headers, body: JSON.parse(text), raw })
    const a = answers.shift() ?? ok()
    if (a === 'drop') throw new TypeError('Load failed')
    return new Response(a.body, { status: a.status })
  })
})
afterEach(() => vi.unstubAllGlobals())

const body = (i = 0) => sent[i].body as { trigger: string; systemInfo: Record<string, unknown>; logs: Array<{ source: string; content: string; endTime: string }> }

describe('reportLogs', () => {
  it('sends gzip as one buffer with the headers, the three entries in order and the receipt', async () => {
    lines = ['l1', 'l2']
    const receipt = await reportLogs(deps({ connModeHeader: () => '[ConnMode] h' }), 'manual', { vpnStatus: 'connected', feedbackTags: ['video_slow'] })
    expect(receipt).toEqual({ id: 'r1', receiptMessage: '日志上报成功' })
    expect(sent[0].raw).toBeInstanceOf(ArrayBuffer)
    expect(sent[0].headers).toEqual({
      'Content-Type': 'application/json', Authorization: 'Bearer tok', 'x-app-version': '2.0.153', 'x-platform': 'linux', 'Content-Encoding': 'gzip',
    })
    const t = '2026-01-02T03:04:05.000Z'
    expect(body().logs).toEqual([
      { source: 'singbox', content: 'condensed(core-raw)', endTime: t },
      { source: 'app', content: '[ConnMode] h\nl1\nl2\n[ManualReport] user_manual_report tags=video_slow', endTime: t },
      { source: 'bridge', content: '[bridge-log] bridge log tail bytes=7\nbridge!', endTime: t },
    ])
    expect(body().trigger).toBe('manual')
  })

  it('sends the JSON text without Content-Encoding when compression fails', async () => {
    vi.stubGlobal('CompressionStream', class { constructor() { throw new Error('no gzip') } })
    await reportLogs(deps(), 'auto')
    expect(typeof sent[0].raw).toBe('string')
    expect(sent[0].headers['Content-Encoding']).toBeUndefined()
  })

  it('with an empty core log, an app log and no bridge log sends only the app entry; reads that fail count as empty', async () => {
    await reportLogs(deps({ readCoreLog: async () => '', readBridgeLog: () => Promise.reject(new Error('x')), platform: () => Promise.reject(new Error('x')) }), 'auto')
    expect(body().logs.map((l) => l.source)).toEqual(['app'])
    expect(body().systemInfo.platform).toBe('unknown')
  })

  it('a throwing header provider gives the header-error line', async () => {
    await reportLogs(deps({ connModeHeader: () => { throw new Error('x') } }), 'auto')
    expect(body().logs[1].content.split('\n')[0]).toBe('[ConnMode] header-error')
  })

  it.each([
    ['signed out', () => { token = null }, '尚未登录，暂时无法上报'],
    ['nothing to send', () => { lines = [] }, '目前没有可上传的诊断日志'],
  ])('refuses before sending: %s', async (_n, arrange, text) => {
    arrange()
    const d = deps({ readCoreLog: async () => '', readBridgeLog: async () => '' })
    await expect(reportLogs(d, 'auto')).rejects.toMatchObject({ userMessage: text })
    expect(sent).toEqual([])
  })

  const fwd = JSON.stringify({ code: 1, msg: FORWARDER_FAILURE_MSG, data: null })
  it.each([
    ['forwarder 502', [{ status: 502, body: fwd }], '网络异常，请稍后再试', `HTTP 502 server_msg=${FORWARDER_FAILURE_MSG}`],
    ['401 revoked', [{ status: 401, body: '{"code":401,"errorCode":"DEVICE_SESSION_REVOKED","msg":"revoked"}' }], '登录状态已失效，请重新登录后再试', 'HTTP 401 server_msg=revoked'],
    ['401 twice', [{ status: 401, body: '{"code":401}' }, { status: 401, body: '{"code":401}' }], '登录状态已失效，请重新登录后再试', undefined],
    ['500', [{ status: 500, body: 'x' }], '服务器暂时无法回应，请稍后再试', undefined],
    ['404 with msg', [{ status: 404, body: '{"code":404,"msg":"gone"}' }], '后台未确认收件（HTTP 404）', 'HTTP 404 server_msg=gone'],
    ['not JSON', [{ status: 200, body: '<html>' }], '后台没有回传可验证的收件回执', undefined],
    ['code 500', [{ status: 200, body: '{"code":500,"msg":"full"}' }], '后台拒绝保存日志（code 500）', 'HTTP 200 server_msg=full'],
    ['stored 0', [ok({ id: 'r', stored: 0 })], '后台没有确认日志已成功保存', undefined],
    ['no id', [ok({ stored: 1 })], '后台没有确认日志已成功保存', undefined],
    ['network failure', ['drop' as const], '无法把日志送到后台，请确认网络后重试', undefined],
  ])('fails on %s with its text and a report-fail line', async (_n, replies, text, detail) => {
    answers = replies
    const err = await reportLogs(deps(), 'auto').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(LogReportError)
    expect(err).toMatchObject({ userMessage: text, serverDetail: detail })
    expect(reportFailureText(err)).toBe(text)
    const fail = lines.filter((l) => l.includes('[report-fail]'))
    expect(fail).toHaveLength(1)
    expect(fail[0]).toMatch(/^warn:\[report-fail\] 日誌上報失敗 trigger=auto: \w*Error: /)
    if (detail) expect(fail[0].endsWith(` (${detail})`)).toBe(true)
  })

  it('an expired session is refreshed once and the same body sent again', async () => {
    answers = [{ status: 401, body: '{"code":401}' }, ok()]
    await expect(reportLogs(deps(), 'auto')).resolves.toMatchObject({ id: 'r1' })
    expect(sent.map((s) => s.headers.Authorization)).toEqual(['Bearer tok', 'Bearer tok2'])
    expect(sent[1].body).toEqual(sent[0].body)
  })

  it('the 30 s abort gives the unreachable text', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.stubGlobal('fetch', (_p: string, init: RequestInit) => new Promise((_r, reject) => {
      init.signal!.addEventListener('abort', () => reject(init.signal!.reason))
    }))
    const p = reportLogs(deps(), 'auto').catch((e: unknown) => e)
    await vi.waitFor(() => expect(vi.getTimerCount()).toBe(1))
    await vi.advanceTimersByTimeAsync(30_000)
    expect(await p).toMatchObject({ userMessage: '无法把日志送到后台，请确认网络后重试' })
    vi.useRealTimers()
  })
})

describe('reportFailureText', () => {
  it.each([[new LogReportError('u'), 'u'], [new Error('m'), 'm'], ['x', '后台没有确认收到日志，请稍后重试']])('%s', (e, text) => {
    expect(reportFailureText(e)).toBe(text)
  })
})

describe('systemInfo', () => {
  const env = (page: PageFacts, over = {}) => ({ platform: 'linux', deviceModel: '', appVersion: '2.0.153', exit: null, page, ...over })
  it('leaves absent keys out and falls back to unknown', () => {
    expect(systemInfo({}, env({}))).toEqual({
      platform: 'linux', osVersion: 'unknown', appVersion: '2.0.153', networkType: 'unknown', locale: 'unknown', timezone: 'unknown', vpnStatus: 'unknown',
    })
  })
  it('cuts on whole characters and keeps allowed tags once, at most nine', () => {
    const ua = '😀'.repeat(200)
    const info = systemInfo(
      { userFeedbackText: `  ${'字'.repeat(600)}  `, feedbackTags: ['video_slow', 'bogus', 'video_slow', 'cannot_connect'], lastError: 'E' },
      env({ userAgent: ua, connectionType: 'wifi'.repeat(10), locale: 'zh-CN', timeZone: 'Asia/Taipei' }, { deviceModel: 'M', exit: { ip: '1.2.3.4', nodeId: 0 } }),
    )
    expect(Array.from(info.osVersion)).toHaveLength(160)
    expect(info.osVersion.startsWith('😀')).toBe(true)
    expect(info.userFeedbackText).toBe('字'.repeat(500))
    expect(info.networkType).toBe('wifi'.repeat(5))
    expect(info).toMatchObject({ feedbackTags: ['video_slow', 'cannot_connect'], deviceModel: 'M', lastError: 'E', exitIp: '1.2.3.4', exitNodeId: 0, locale: 'zh-CN' })
    expect(systemInfo({ feedbackTags: ['bogus'] }, env({ connectionType: 'none' }))).not.toHaveProperty('feedbackTags')
    expect(systemInfo({}, env({ connectionType: 'none' })).networkType).toBe('unknown')
  })
})

describe('connModeHeaderLine', () => {
  it.each([
    [{ preferred: 'smart', effective: null, lists: null, correlationId: '' },
      '[ConnMode] preferred=smart effective=none lsdsrc=none lsdn=0 lsdh=none fssrc=none fsn=0 fsh=none corr=none'],
    [{ preferred: 'smart', effective: 'smart', correlationId: 'ab12cd34',
      lists: { protectedSuffixes: ['a', 'b'], fiveSuffixes: ['c'], liveSource: 'remote', liveHash: 'h1', fiveSource: 'bundled', fiveHash: 'h2' } },
      '[ConnMode] preferred=smart effective=smart lsdsrc=remote lsdn=2 lsdh=h1 fssrc=bundled fsn=1 fsh=h2 corr=ab12cd34'],
  ])('%#', (input, line) => {
    expect(connModeHeaderLine(input)).toBe(line)
  })
})
