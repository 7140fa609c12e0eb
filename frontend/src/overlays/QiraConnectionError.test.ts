import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { configureVpnStore, useVpnStore } from '../stores/vpn'
import QiraConnectionError from './QiraConnectionError.vue'

beforeEach(() => {
  configureVpnStore({ storage: null, frame: async () => {} })
  setActivePinia(createPinia())
})

describe('QiraConnectionError', () => {
  it.each([
    ['Error: MEMBER_TICKET:CONCURRENT_CONNECTION_LIMIT\nat x', 'member_concurrent_limit', '同时在线的设备已达上限', '回首页'],
    ['Error: 啟動 VPN 失敗: open vpn failed: configure tun interface: busy', 'tun_setup_failed', '本机网络接口出错', '回首页'],
    ['Error: MEMBER_TICKET:MEMBER_V3_MATERIALIZATION_PENDING', 'member_node_syncing', '账号连接设置同步中', '更换服务器'],
    ['Error: something odd', 'unknown', '连接失败', '更换服务器'],
  ])('%s → %s', (error, code, title, other) => {
    const vpn = useVpnStore()
    vpn.error = error
    const w = mount(QiraConnectionError)
    expect(w.get('[data-testid=conn-error]').attributes('data-code')).toBe(code)
    expect(w.get('[data-testid=conn-error-title]').text()).toBe(title)
    expect(w.get('[data-testid=conn-error-other]').text()).toBe(other)
    expect(w.text()).toContain('当前服务器')
    expect(w.text()).toContain('重新连接')
    expect(vpn.appLog.some((l) => l.includes(`[QiraConnectionError] shown code=${code} detail=`))).toBe(true)
  })

  it('leaving to another server closes the page and opens the servers tab', async () => {
    const vpn = useVpnStore()
    vpn.error = 'Error: MEMBER_PENDING_WINDOW'
    const w = mount(QiraConnectionError)
    await w.get('[data-testid=conn-error-other]').trigger('click')
    expect(w.emitted("close")).toHaveLength(1)
    expect(vpn.error).toBeNull()
    expect(w.emitted('switch-tab')).toEqual([['servers']])
  })
})
