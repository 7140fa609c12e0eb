import { describe, expect, it } from 'vitest'
import { classifyConnectError, errorDetail, errorPageCopy, errorText, type ConnectErrorCode } from './errors'

describe('classifyConnectError', () => {
  const rows: Array<[string, ConnectErrorCode]> = [
    ['', 'unknown'],
    ['取得系統權限失敗: UAC_DECLINED', 'uac_declined'],
    ['NETWORK_ERROR', 'network_unreachable'],
    ['MEMBER_TICKET_CONFIG:NETWORK_TIMEOUT', 'network_unreachable'],
    ['TypeError: Failed to fetch', 'network_unreachable'],
    ['TypeError: NetworkError when attempting to fetch resource.', 'network_unreachable'],
    ['TypeError: Load failed', 'network_unreachable'],
    ['net::ERR_INTERNET_DISCONNECTED', 'network_unreachable'],
    ['net::ERR_NAME_NOT_RESOLVED', 'network_unreachable'],
    ['net::ERR_CONNECTION_REFUSED', 'network_unreachable'],
    ['MEMBER_TICKET:APP_VERSION_TOO_OLD', 'member_app_outdated'],
    ['MEMBER_TICKET_CONFIG:APP_VERSION_TOO_OLD', 'member_app_outdated'],
    ['MEMBER_NODES:APP_VERSION_TOO_OLD', 'member_app_outdated'],
    ['MEMBER_LINE_DENIED', 'member_line_denied'],
    ['MEMBER_TICKET:NO_ENTITLEMENT', 'member_no_entitlement'],
    ['MEMBER_TICKET:DEVICE_LIMIT_EXCEEDED', 'member_device_limit'],
    ['MEMBER_TICKET:DEVICE_POLICY_RESTRICTED', 'member_device_limit'],
    ['MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT', 'member_concurrent_limit'],
    ['MEMBER_TICKET:RATE_LIMITED', 'member_rate_limited'],
    ['MEMBER_RATE_LIMIT_WINDOW', 'member_rate_limited'],
    ['MEMBER_TICKET:MEMBER_V3_MATERIALIZATION_PENDING', 'member_node_syncing'],
    ['MEMBER_PENDING_WINDOW', 'member_node_syncing'],
    ['MEMBER_TICKET:BACKEND_TEMPORARY_FAILURE', 'member_service_unavailable'],
    ['MEMBER_TICKET:MEMBER_NATIVE_POLICY_STALE', 'member_service_unavailable'],
    ['MEMBER_TICKET:MEMBER_NATIVE_POLICY_LEASE_EXPIRED', 'member_service_unavailable'],
    ['MEMBER_TICKET:TIER_POLICY_CHANGE_IN_PROGRESS', 'member_service_unavailable'],
    ['MEMBER_TICKET_CONFIG:MEMBER_TICKET_CONFIG_FAILED', 'member_service_unavailable'],
    ['MEMBER_TICKET_VERSION_MISMATCH', 'member_service_unavailable'],
    ['MEMBER_NODES:MEMBER_SERVICE_PROFILE_NOT_FOUND', 'member_service_unavailable'],
    ['NO_MEMBER_NODE', 'member_service_unavailable'],
    ['無法取得最新節點配置，暫時不能連線：x', 'member_service_unavailable'],
    ['節點資料已超過 48 小時，刷新失敗', 'member_service_unavailable'],
    ['未登入，請先登入', 'unauthenticated'],
    ['Not Authenticated', 'unauthenticated'],
    ['無法取得裝置 ID', 'unauthenticated'],
    ['請選擇 VPN 線路', 'no_server_selected'],
    ['No server chosen', 'no_server_selected'],
    ['初始化 VPN 模組失敗: 找不到 VPN 核心檔案 sbox', 'core_file_missing'],
    ['初始化 VPN 模組失敗: x', 'helper_not_initialized'],
    ['helper not initialized', 'helper_not_initialized'],
    ['SRS_EMBEDDED_PREPARE_FAILED: empty', 'helper_not_initialized'],
    ['啟動 VPN 失敗: open vpn failed: configure tun interface: busy', 'tun_setup_failed'],
    ['Starting TUN interface: nope', 'tun_setup_failed'],
    ['sbox connection is active', 'engine_session_busy'],
    ['啟動 VPN 失敗: exit 1', 'tunnel_open_failed'],
    ['core start failed', 'tunnel_open_failed'],
    ['設定 VPN profile 失敗: bad', 'set_profile_failed'],
    ['install profile: x', 'set_profile_failed'],
    ['data-plane validation failed', 'data_plane_validation_failed'],
    ['Error: no usable anti-blocking fallback candidates', 'no_fallback_candidate'],
    ['no available network interface', 'no_network_interface'],
    ['connect lifecycle broken', 'connect_lifecycle_failed'],
    ['IssueConnectTicket failed', 'connect_lifecycle_failed'],
    ['rpc TIMEOUT', 'timeout'],
    ['permission lost', 'permission_denied'],
    ['Access DENIED', 'permission_denied'],
    ['not authorized', 'permission_denied'],
    ['something else', 'unknown'],
  ]
  it.each(rows)('%s → %s', (text, code) => {
    expect(classifyConnectError(text)).toBe(code)
  })

  it('first match wins and capitals match exactly', () => {
    // uac_declined comes before permission_denied although both texts are present.
    expect(classifyConnectError('取得系統權限失敗: UAC_DECLINED')).toBe('uac_declined')
    expect(classifyConnectError('uac_declined')).toBe('unknown')
    expect(classifyConnectError('member_ticket:no_entitlement')).toBe('unknown')
    expect(classifyConnectError(null)).toBe('unknown')
  })
})

describe('error page copy', () => {
  it('has a page per code and the generic one otherwise', () => {
    expect(errorPageCopy('member_concurrent_limit').title).toBe('同时在线的设备已达上限')
    expect(errorPageCopy('network_unreachable').title).toBe('连不上服务器')
    expect(errorPageCopy('tun_setup_failed').title).toBe('本机网络接口出错')
    expect(errorPageCopy('core_file_missing').title).toBe('找不到核心文件')
    expect(errorPageCopy('timeout')).toEqual({ title: '连接失败', lines: ['当前节点暂时无法建立稳定连接，', '请稍后重试或更换服务器。'], switchHelps: true })
    expect(errorPageCopy('member_node_syncing').switchHelps).toBe(true)
    expect(errorPageCopy('member_rate_limited').switchHelps).toBe(false)
  })
  it('names the system authorisation dialog and the helper sbox', () => {
    const uac = errorPageCopy('uac_declined').lines.join('')
    expect(uac).toContain('管理员密码')
    expect(uac).toContain('sbox')
    expect(uac).not.toContain('sbox.exe')
  })
  it('adapts the entitlement page to quota and package', () => {
    expect(errorPageCopy('member_no_entitlement', { periodQuotaExhausted: true, holdsPackage: true }).title).toBe('本期流量已用完')
    expect(errorPageCopy('member_no_entitlement', { periodQuotaExhausted: false, holdsPackage: true }).lines[1]).toBe('请购买套餐后再试——换服务器不会有帮助。')
    expect(errorPageCopy('member_no_entitlement').lines[1]).toBe('请购买套餐或输入序号后再试——换服务器不会有帮助。')
  })
})

describe('error texts', () => {
  it('renders errors as name, message and three stack lines', () => {
    const e = new Error('boom')
    e.stack = 'Error: boom\n    at a (x.js:1)\n    at b (x.js:2)\n    at c (x.js:3)\n    at d (x.js:4)'
    expect(errorText(e)).toBe('Error: boom\nat a (x.js:1)\nat b (x.js:2)\nat c (x.js:3)')
    expect(errorText('plain')).toBe('plain')
    expect(errorText({ message: 'm' })).toBe('m')
    expect(errorText({ error: 'e' })).toBe('e')
    expect(errorText({ a: 1 })).toBe('{"a":1}')
  })
  it('details drop service codes and cut at 240 characters', () => {
    expect(errorDetail('Error: MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT\nat x')).toBe('Error')
    expect(errorDetail('啟動 VPN 失敗: configure tun interface')).toBe('啟動 VPN 失敗: configure tun interface')
    const long = errorDetail('x'.repeat(300))
    expect(Array.from(long).length).toBe(241)
    expect(long.endsWith('…')).toBe(true)
    expect(errorDetail('')).toBe('')
  })
})
