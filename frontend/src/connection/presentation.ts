// What the home screen shows for a state of the connection: the button's glyph, pill and label,
// the subtitle and the status badge. Pure functions over a small view of the state.

export interface HomeState {
  status: 'disconnected' | 'connecting' | 'connected' | 'disconnecting'
  error: string | null
  preparing: boolean
  smartPicking: boolean
  softValidationState: 'idle' | 'verifying' | 'verified' | 'unverified'
  internetReachable: 'unknown' | 'checking' | 'ok' | 'partial' | 'blocked'
  autoSwitched: boolean
  memberLineUnavailable: boolean
  memberReticketing: boolean
  quotaBlocked: boolean
  subscriptionExpiredHint: boolean
  noTraffic: { none: boolean; subscriptionExpired: boolean }
  holdsPackage: boolean
  noNodes: boolean
  pickedByHand: boolean
  hasSelection: boolean
}

export type Glyph = 'star' | 'bolt' | 'power'

const busy = (s: HomeState): boolean => s.smartPicking || s.preparing || s.status === 'connecting' || s.status === 'disconnecting'

export function buttonGlyph(s: HomeState): Glyph {
  if (s.status === 'connected') return 'star'
  return busy(s) ? 'bolt' : 'power'
}

export function pillText(s: HomeState): string {
  if (s.status === 'disconnecting') return '关闭中'
  if (s.status === 'connected') return '断开连接'
  if (busy(s)) return '连接中'
  if (s.error) return '连接失败'
  return '点击连接'
}

export const buttonLabel = (s: HomeState): string => (s.status === 'connected' ? '断开连接' : '快速连线')

export function subtitle(s: HomeState): string {
  if (s.status === 'disconnecting') return '正在关闭，请稍后'
  if (s.status === 'connected') {
    if (s.softValidationState === 'verifying') return '正在确认保护状态…'
    const reachBad = s.internetReachable === 'blocked' || s.internetReachable === 'partial'
    if (s.softValidationState === 'unverified' && !reachBad) return '已连接，但暂时无法确认保护状态 · 持续重试中，若长时间未恢复可切换节点'
    if (reachBad) {
      return s.autoSwitched
        ? '部分国际网站暂时打不开，已自动为你换过一次节点；若仍打不开，可手动再切其他节点'
        : '部分国际网站暂时打不开，建议手动切换其他节点试试'
    }
    return '已为您保护连接 · 点按主按钮可断开'
  }
  if (s.smartPicking) return '正在寻找最快线路 · 请稍候'
  if (s.preparing || s.status === 'connecting') return '正在连接 · 请稍候'
  if (s.quotaBlocked) return '本期流量已用完'
  if (s.subscriptionExpiredHint) return '套餐已到期 · 请续费'
  if (s.error) return '点击重试'
  if (s.noTraffic.none) {
    if (s.noTraffic.subscriptionExpired) return '套餐已到期 · 请续费'
    return s.holdsPackage ? '无可用流量 · 请购买套餐' : '无可用流量 · 请购买套餐或输入序号'
  }
  if (s.noNodes) return s.holdsPackage ? '暂无可用节点 · 请购买套餐' : '暂无可用节点 · 请购买套餐或输入序号'
  if (s.pickedByHand) return s.hasSelection ? '连接到已选节点' : '请先选择节点'
  return '连接最佳位置'
}

export function statusBadge(s: HomeState): string {
  if (s.status === 'disconnecting') return '关闭中'
  if (s.status === 'connected' && s.memberLineUnavailable) return '当前线路不可用'
  if ((s.status === 'connected' && s.memberReticketing) || busy(s)) return '连接中'
  if (s.status === 'connected') return '安全连接中'
  if (s.error) return '连接失败'
  return '未连接'
}
