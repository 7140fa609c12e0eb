import { describe, expect, it } from 'vitest'
import { buttonGlyph, buttonLabel, pillText, statusBadge, subtitle, type HomeState } from './presentation'

const base: HomeState = {
  status: 'disconnected',
  error: null,
  preparing: false,
  smartPicking: false,
  softValidationState: 'idle',
  internetReachable: 'unknown',
  autoSwitched: false,
  memberLineUnavailable: false,
  memberReticketing: false,
  quotaBlocked: false,
  subscriptionExpiredHint: false,
  noTraffic: { none: false, subscriptionExpired: false },
  holdsPackage: false,
  noNodes: false,
  pickedByHand: false,
  hasSelection: true,
}
const st = (o: Partial<HomeState>): HomeState => ({ ...base, ...o })

describe('connect button and pill', () => {
  it.each([
    [{}, 'power', '点击连接', '未连接'],
    [{ error: 'x' }, 'power', '连接失败', '连接失败'],
    [{ smartPicking: true }, 'bolt', '连接中', '连接中'],
    [{ preparing: true }, 'bolt', '连接中', '连接中'],
    [{ status: 'connecting' }, 'bolt', '连接中', '连接中'],
    [{ status: 'connected' }, 'star', '断开连接', '安全连接中'],
    [{ status: 'connected', memberReticketing: true }, 'star', '断开连接', '连接中'],
    [{ status: 'connected', memberLineUnavailable: true }, 'star', '断开连接', '当前线路不可用'],
    [{ status: 'disconnecting' }, 'bolt', '关闭中', '关闭中'],
  ] as Array<[Partial<HomeState>, string, string, string]>)('%j → %s %s %s', (o, glyph, pill, badge) => {
    expect(buttonGlyph(st(o))).toBe(glyph)
    expect(pillText(st(o))).toBe(pill)
    expect(statusBadge(st(o))).toBe(badge)
  })
  it('labels the button for screen readers', () => {
    expect(buttonLabel(st({ status: 'connected' }))).toBe('断开连接')
    expect(buttonLabel(st({ status: 'connecting' }))).toBe('快速连线')
  })
})

describe('subtitle: first match', () => {
  it.each([
    [{ status: 'disconnecting' }, '正在关闭，请稍后'],
    [{ status: 'connected', softValidationState: 'verifying', internetReachable: 'blocked' }, '正在确认保护状态…'],
    [{ status: 'connected', softValidationState: 'unverified' }, '已连接，但暂时无法确认保护状态 · 持续重试中，若长时间未恢复可切换节点'],
    [{ status: 'connected', softValidationState: 'unverified', internetReachable: 'partial' }, '部分国际网站暂时打不开，建议手动切换其他节点试试'],
    [{ status: 'connected', internetReachable: 'blocked', autoSwitched: true }, '部分国际网站暂时打不开，已自动为你换过一次节点；若仍打不开，可手动再切其他节点'],
    [{ status: 'connected', softValidationState: 'verified' }, '已为您保护连接 · 点按主按钮可断开'],
    [{ smartPicking: true, preparing: true }, '正在寻找最快线路 · 请稍候'],
    [{ preparing: true, error: 'x' }, '正在连接 · 请稍候'],
    [{ quotaBlocked: true, error: 'x' }, '本期流量已用完'],
    [{ subscriptionExpiredHint: true, error: 'x' }, '套餐已到期 · 请续费'],
    [{ error: 'x', noNodes: true }, '点击重试'],
    [{ noTraffic: { none: true, subscriptionExpired: true } }, '套餐已到期 · 请续费'],
    [{ noTraffic: { none: true, subscriptionExpired: false }, holdsPackage: true }, '无可用流量 · 请购买套餐'],
    [{ noTraffic: { none: true, subscriptionExpired: false } }, '无可用流量 · 请购买套餐或输入序号'],
    [{ noNodes: true, holdsPackage: true }, '暂无可用节点 · 请购买套餐'],
    [{ noNodes: true }, '暂无可用节点 · 请购买套餐或输入序号'],
    [{ pickedByHand: true }, '连接到已选节点'],
    [{ pickedByHand: true, hasSelection: false }, '请先选择节点'],
    [{}, '连接最佳位置'],
  ] as Array<[Partial<HomeState>, string]>)('%j → %s', (o, text) => {
    expect(subtitle(st(o))).toBe(text)
  })
})
