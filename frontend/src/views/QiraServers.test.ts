import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import QiraLocationCard from '../components/QiraLocationCard.vue'
import { buildServerEntries } from '../servers/list'
import { configureVpnStore, useVpnStore } from '../stores/vpn'
import QiraServers from './QiraServers.vue'

const entries = () =>
  buildServerEntries([
    { nodeId: 101, displayName: '香港 01', region: '香港', probeIp: '127.0.0.1', probePort: 1, health: 'healthy' },
    { nodeId: 102, displayName: '东京 01', region: '日本', probeIp: '127.0.0.1', probePort: 2, health: 'healthy' },
    { nodeId: 103, displayName: '海外加速', region: '海外加速', probeIp: null, probePort: null, health: 'healthy' },
  ]).map((e, i) => ({ ...e, latencyMs: [23, null, null][i] }))

beforeEach(() => {
  configureVpnStore({ storage: null, frame: async () => {} })
  setActivePinia(createPinia())
})

describe('QiraServers', () => {
  it('shows the empty states', async () => {
    const vpn = useVpnStore()
    const w = mount(QiraServers)
    expect(w.get('[data-testid=loading-nodes]').text()).toBe('载入节点中…')
    vpn.memberNodesUnavailable = true
    await nextTick()
    expect(w.get('[data-testid=no-nodes]').text()).toBe('暂无可用节点')
    expect(w.get('[data-testid=best-location]').attributes('disabled')).toBeDefined()
  })

  it('lists rows with latency, second lines, stale marks and the check mark; search filters', async () => {
    const vpn = useVpnStore()
    vpn.servers = entries()
    vpn.selectedServerId = 101
    const w = mount(QiraServers)
    const rows = () => w.findAll('[data-testid=server-row]')
    expect(rows().map((r) => r.get('[data-testid=row-latency]').text())).toEqual(['23 ms', '-- ms', '-- ms'])
    expect(rows()[0].get('[data-testid=row-sub]').text()).toBe('香港')
    expect(rows()[2].get('[data-testid=row-sub]').text()).toBe('智能优选')
    expect(w.get('[data-testid=best-sub]').text()).toBe('智能选择')
    expect(w.find('[data-testid=row-check]').exists()).toBe(false)

    await rows()[1].trigger('click')
    expect(vpn.manualPickId).toBe(102)
    expect(rows()[1].find('[data-testid=row-check]').exists()).toBe(true)
    expect(w.get('[data-testid=best-location]').attributes('aria-pressed')).toBe('false')

    vpn.serverListIsStale = true
    await nextTick()
    expect(w.get('[data-testid=stale-note]').text()).toBe('显示上次测速，正在后台更新')
    expect(w.findAll('[data-testid=row-old]').length).toBe(3)
    vpn.serverListHardExpired = true
    await nextTick()
    expect(w.get('[data-testid=stale-note]').text()).toBe('节点资料较旧，连接前会先更新')

    await w.get('[data-testid=search-toggle]').trigger('click')
    expect(w.get('[data-testid=search-input]').attributes('placeholder')).toBe('搜索节点名称 / 地区')
    await w.get('[data-testid=search-input]').setValue(' 日本 ')
    expect(rows().length).toBe(1)
    await w.get('[data-testid=search-input]').setValue('<b>x</b>')
    expect(w.get('[data-testid=no-match]').text()).toBe('找不到符合「<b>x</b>」的节点')
    await w.get('[data-testid=search-clear]').trigger('click')
    expect(rows().length).toBe(3)
  })

  it('marks the node in use and the deferred automatic choice', async () => {
    const vpn = useVpnStore()
    vpn.servers = entries()
    vpn.selectedServerId = 101
    vpn.status = 'connected'
    vpn.connectedServerId = 101
    const w = mount(QiraServers)
    expect(w.get('[data-testid=best-sub]').text()).toBe('当前连接：香港 01')
    expect(w.findAll('[data-testid=row-sub]')[0].text()).toBe('智能分配 · 使用中')
    vpn.manualPickId = 101
    vpn.smartPickDeferredId = 101
    await nextTick()
    expect(w.get('[data-testid=best-sub]').text()).toBe('下次连接时自动选择')
    expect(w.findAll('[data-testid=row-sub]')[0].text()).toBe('使用中')
  })
})

describe('QiraLocationCard', () => {
  it.each([
    ['automatic, disconnected', { status: 'disconnected', manual: null, deferred: null }, ['智能选择', '智能选择', '连接时自动选择最快节点', '']],
    ['picked by hand', { status: 'disconnected', manual: 102, deferred: null }, ['手动选择', '东京 01', '已选择 · 日本', '-- ms']],
    ['picked, connected', { status: 'connected', manual: 102, deferred: null }, ['手动选择', '东京 01', '当前连接 · 日本', '-- ms']],
    ['automatic, connected', { status: 'connected', manual: null, deferred: null }, ['智能选择', '东京 01', '最佳位置 · 日本', '-- ms']],
    ['automatic, deferred', { status: 'connected', manual: null, deferred: 102 }, ['智能选择', '东京 01', '当前连接 · 日本', '-- ms']],
  ] as const)('%s', async (_name, st, [chip, title, sub, latency]) => {
    const vpn = useVpnStore()
    vpn.servers = entries()
    vpn.selectedServerId = 102
    vpn.status = st.status
    vpn.connectedServerId = st.status === 'connected' ? 102 : null
    vpn.manualPickId = st.manual
    vpn.smartPickDeferredId = st.deferred
    const w = mount(QiraLocationCard)
    expect(w.get('[data-testid=location-chip]').text()).toBe(chip)
    expect(w.get('[data-testid=location-title]').text()).toBe(title)
    expect(w.get('[data-testid=location-sub]').text()).toBe(sub)
    expect(w.get('[data-testid=location-latency]').text()).toBe(latency)
  })
})
