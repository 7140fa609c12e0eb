// Failure texts of the connection flow: turning anything thrown into one text, classifying that
// text for the connection-error page, and the page's copy per class.

export type ConnectErrorCode =
  | 'unknown'
  | 'uac_declined'
  | 'network_unreachable'
  | 'member_app_outdated'
  | 'member_line_denied'
  | 'member_no_entitlement'
  | 'member_device_limit'
  | 'member_concurrent_limit'
  | 'member_rate_limited'
  | 'member_node_syncing'
  | 'member_service_unavailable'
  | 'unauthenticated'
  | 'no_server_selected'
  | 'core_file_missing'
  | 'helper_not_initialized'
  | 'tun_setup_failed'
  | 'engine_session_busy'
  | 'tunnel_open_failed'
  | 'set_profile_failed'
  | 'data_plane_validation_failed'
  | 'no_fallback_candidate'
  | 'no_network_interface'
  | 'connect_lifecycle_failed'
  | 'timeout'
  | 'permission_denied'

// A pattern in lower case matches regardless of case; one with capitals matches exactly.
type Test = string | RegExp
const rows: ReadonlyArray<[Test[], ConnectErrorCode]> = [
  [['UAC_DECLINED'], 'uac_declined'],
  [
    [
      'NETWORK_ERROR',
      'NETWORK_TIMEOUT',
      'failed to fetch',
      'networkerror',
      // WebKit's text for a fetch that never reached the server.
      'load failed',
      'err_internet_disconnected',
      'err_name_not_resolved',
      'err_network',
      'err_connection_',
    ],
    'network_unreachable',
  ],
  [[/(MEMBER_TICKET:|MEMBER_TICKET_CONFIG:|MEMBER_NODES:)APP_VERSION_TOO_OLD/], 'member_app_outdated'],
  [['MEMBER_LINE_DENIED'], 'member_line_denied'],
  [['MEMBER_TICKET:NO_ENTITLEMENT'], 'member_no_entitlement'],
  [[/MEMBER_TICKET:[A-Za-z0-9_]*DEVICE/], 'member_device_limit'],
  [['MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT'], 'member_concurrent_limit'],
  [['MEMBER_TICKET:RATE_LIMITED', 'MEMBER_RATE_LIMIT_WINDOW'], 'member_rate_limited'],
  [['MEMBER_TICKET:MEMBER_V3_MATERIALIZATION_PENDING', 'MEMBER_PENDING_WINDOW'], 'member_node_syncing'],
  [
    [
      'MEMBER_TICKET:BACKEND_TEMPORARY_FAILURE',
      'MEMBER_TICKET:MEMBER_NATIVE_POLICY_STALE',
      'MEMBER_TICKET:MEMBER_NATIVE_POLICY_LEASE_EXPIRED',
      'MEMBER_TICKET:TIER_POLICY_CHANGE_IN_PROGRESS',
      'MEMBER_TICKET_CONFIG:',
      'MEMBER_TICKET_VERSION_',
      'MEMBER_NODES:',
      'NO_MEMBER_NODE',
      '無法取得最新節點配置',
      '節點資料已超過 48 小時',
    ],
    'member_service_unavailable',
  ],
  [['未認證', 'not authenticated', '未登入', '無法取得裝置 ID'], 'unauthenticated'],
  [['未選擇', '請選擇', 'no server'], 'no_server_selected'],
  [['找不到 VPN 核心檔案'], 'core_file_missing'],
  [['helper not initialized', '初始化 VPN 模組失敗', 'SRS_EMBEDDED_PREPARE_FAILED'], 'helper_not_initialized'],
  [['configure tun interface', 'starting tun interface'], 'tun_setup_failed'],
  [['sbox connection is active'], 'engine_session_busy'],
  [['start failed', '啟動 VPN 失敗'], 'tunnel_open_failed'],
  [['設定 VPN profile 失敗', 'install profile'], 'set_profile_failed'],
  [['data-plane validation failed'], 'data_plane_validation_failed'],
  [['no usable anti-blocking fallback', '沒有可用的 VLESS fallback 候選'], 'no_fallback_candidate'],
  [['no available network interface'], 'no_network_interface'],
  [['connect lifecycle', 'connection ticket', 'issueconnectticket'], 'connect_lifecycle_failed'],
  [['timeout'], 'timeout'],
  [['permission', 'denied', 'not authorized', '取得系統權限失敗'], 'permission_denied'],
]

function matches(text: string, lower: string, t: Test): boolean {
  if (t instanceof RegExp) return t.test(text)
  return t === t.toLowerCase() ? lower.includes(t) : text.includes(t)
}

export function classifyConnectError(text: string | null | undefined): ConnectErrorCode {
  const s = text ?? ''
  if (s === '') return 'unknown'
  const lower = s.toLowerCase()
  for (const [tests, code] of rows) if (tests.some((t) => matches(s, lower, t))) return code
  return 'unknown'
}

// Codes whose page suggests another server.
export const SWITCH_HELPS: ReadonlySet<ConnectErrorCode> = new Set(['member_line_denied', 'member_node_syncing'])

export interface ErrorPageCopy {
  title: string
  lines: string[]
  switchHelps: boolean
}

// Elevation on this platform is the system's authorisation dialog, which asks for an
// administrator's password; the helper it names is `sbox`.
const copy: Partial<Record<ConnectErrorCode, [string, string[]]>> = {
  uac_declined: [
    '需要系统授权',
    [
      '请再按一次「重新连接」；系统弹出授权窗口时，请输入管理员密码并确认。',
      '如果全程没有看到任何窗口，可能是系统策略拦下了授权请求 —— 请联系这台装置的管理员。',
      '创建 VPN 网络接口需要系统授权；授权窗口上的 sbox 是本程序的核心组件。',
    ],
  ],
  member_no_entitlement: ['流量额度不足', ['你的账号目前没有可用的流量额度，所以无法连接。', '请购买套餐或输入序号后再试——换服务器不会有帮助。']],
  member_line_denied: ['当前线路不可用', ['节点拒绝了这次连接的授权，已自动重新连接 2 次仍然不行。', '请稍后再试，或换一个服务器再连接。']],
  member_device_limit: [
    '装置授权有问题',
    ['这台装置目前没有可用的授权名额，或装置身分对不上。', '请到「账号与装置」移除不再使用的装置，或重新登录后再试——换服务器不会有帮助。'],
  ],
  member_app_outdated: ['版本过旧', ['当前版本过旧，暂时无法连接。', '请更新到最新版后再试——换服务器不会有帮助。']],
  member_service_unavailable: ['服务暂时无法使用', ['暂时无法取得连接所需的资料，这不是节点的问题。', '请稍后再试——换服务器不会有帮助。']],
  unauthenticated: ['登录状态已失效', ['请重新登录后再连接——换服务器不会有帮助。']],
  permission_denied: [
    '需要系统授权',
    ['创建 VPN 网络接口需要系统授权。', '请在系统授权窗口中输入管理员密码后再试——换服务器不会有帮助。'],
  ],
  helper_not_initialized: ['核心组件未就绪', ['VPN 核心组件还没准备好。', '请完全关闭本程序后重新启动——换服务器不会有帮助。']],
  core_file_missing: [
    '找不到核心文件',
    ['VPN 核心文件可能被杀毒软件移除了。', '请从开始菜单或桌面快捷方式启动本程序；仍不行请把本程序加入杀毒软件信任后重新安装——换服务器不会有帮助。'],
  ],
  no_network_interface: ['网络不可用', ['当前没有可用的网络连接。', '请先确认能正常上网，再试一次——换服务器不会有帮助。']],
  connect_lifecycle_failed: ['账号状态受限', ['可能是已达装置上限，或方案受到限制。', '请到「账号与装置」查看，或联系客服——换服务器不会有帮助。']],
  no_server_selected: [
    '还没有选择节点',
    ['请先到下方「服务器」分页挑一个节点，再回来按连接。', '如果分页里一个节点都没有，说明还没取到节点数据——请先确认这台装置可以上网。'],
  ],
  network_unreachable: [
    '连不上服务器',
    ['暂时连不上我们的服务器，所以拿不到连接所需的资料。', '请确认这台装置现在可以上网，然后再试一次——这不是节点的问题，换服务器不会有帮助。'],
  ],
  member_concurrent_limit: ['同时在线的设备已达上限', ['请先断开其他设备后再连接。', '这不是节点的问题，换服务器不会有帮助。']],
  member_rate_limited: ['请求过于频繁', ['短时间内的连接请求太多，服务器要求稍等片刻再试。', '这不是节点的问题，换服务器不会有帮助。']],
  member_node_syncing: ['账号连接设置同步中', ['这个节点还在为你的账号准备连接设置，换一个节点通常就能马上连上。', '也可以稍候片刻再重新连接。']],
  tun_setup_failed: ['本机网络接口出错', ['这台电脑的 VPN 网络接口没能建立，这不是节点的问题。', '请重新启动电脑后再试——换服务器不会有帮助。']],
  engine_session_busy: ['上一次连接未能结束', ['VPN 核心仍占着上一次的连接，这不是节点的问题。', '请完全关闭本程序后重新启动，再连接——换服务器不会有帮助。']],
}

export interface EntitlementView {
  /** The period quota of the member's package is used up. */
  periodQuotaExhausted: boolean
  /** The member holds a package. */
  holdsPackage: boolean
}

export function errorPageCopy(code: ConnectErrorCode, ent?: EntitlementView): ErrorPageCopy {
  if (code === 'member_no_entitlement' && ent?.periodQuotaExhausted) {
    return { title: '本期流量已用完', lines: ['本期流量已用完，所以无法连接。', '请到首页「流量记录」购买流量重置包——换服务器不会有帮助。'], switchHelps: false }
  }
  const c = copy[code]
  if (!c) return { title: '连接失败', lines: ['当前节点暂时无法建立稳定连接，', '请稍后重试或更换服务器。'], switchHelps: true }
  const lines = [...c[1]]
  if (code === 'member_no_entitlement' && ent?.holdsPackage) lines[1] = '请购买套餐后再试——换服务器不会有帮助。'
  return { title: c[0], lines, switchHelps: SWITCH_HELPS.has(code) }
}

// The detail for the log: the first line without the service's codes, at most 240 characters.
export function errorDetail(text: string | null | undefined): string {
  const first = (text ?? '').split('\n')[0]
  const cleaned = first
    .replace(/\b(MEMBER_TICKET_CONFIG|MEMBER_TICKET|MEMBER_NODES):[A-Z0-9_]+/g, '')
    .replace(/\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b/g, '')
    .replace(/\s{2,}/g, ' ')
    .replace(/^[\s:：]+|[\s:：]+$/g, '')
  const chars = Array.from(cleaned)
  return chars.length > 240 ? `${chars.slice(0, 240).join('')}…` : cleaned
}

// The error text of anything thrown: an Error as its name, ": ", its message and up to three
// stack lines; a text as it is; an object's `message` or `error`, else its JSON.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) {
    const stack = (e.stack ?? '')
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l.startsWith('at ') || /@/.test(l))
      .slice(0, 3)
    return [`${e.name}: ${e.message}`, ...stack].join('\n')
  }
  if (e && typeof e === 'object') {
    const o = e as Record<string, unknown>
    if (typeof o.message === 'string') return o.message
    if (typeof o.error === 'string') return o.error
    try {
      return JSON.stringify(e)
    } catch {
      return String(e)
    }
  }
  return String(e)
}

// A rebuild the native side does not support (a helper or platform without it) rather than one
// that failed.
export function isRebuildUnsupported(text: string): boolean {
  return /not implemented|not supported|method not found/i.test(text)
}
