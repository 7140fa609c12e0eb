import { mount as vueMount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { wireAccount } from '../account/wire'
import { defaultSeams, installSeams } from '../connection/seams'
import { buildServerEntries } from '../servers/list'
import { useAccountStore } from '../stores/account'
import { useToastStore } from '../stores/toast'
import { configureVpnStore, useVpnStore } from '../stores/vpn'
import { installNative } from '../test/native'
import { fakeService, ok, signInAs } from '../test/service'
import QiraHome from './QiraHome.vue'

const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
const mount = (c: typeof QiraHome) => vueMount(c, { global: { plugins: [router] } })

const store = new Map<string, string>()
beforeEach(() => {
  store.clear()
  configureVpnStore({
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
    frame: async () => {},
  })
  setActivePinia(createPinia())
})
let unwire = () => {}
afterEach(() => {
  unwire()
  installSeams(defaultSeams)
  vi.unstubAllGlobals()
})

const text = (w: ReturnType<typeof mount>, id: string) => w.get(`[data-testid=${id}]`).text()

describe('QiraHome', () => {
  it('idle: power glyph, "点击连接", "未连接", placeholders', () => {
    const w = mount(QiraHome)
    expect(w.get('[data-testid=connect-button]').attributes('data-glyph')).toBe('power')
    expect(w.get('[data-testid=connect-button]').attributes('aria-label')).toBe('快速连线')
    expect(text(w, 'connect-pill')).toBe('点击连接')
    expect(text(w, 'status-badge')).toBe('未连接')
    expect(text(w, 'public-ip')).toBe('--.--.--.--')
    expect(text(w, 'speed-up')).toBe('--')
    expect(text(w, 'duration')).toBe('--')
    expect(text(w, 'home-subtitle')).toBe('连接最佳位置')
    expect(text(w, 'device-id')).toBe('——')
  })

  it('connected: star, speeds from the last sample in binary units', async () => {
    const vpn = useVpnStore()
    const w = mount(QiraHome)
    vpn.status = 'connected'
    vpn.connectedAt = Date.now()
    vpn.softValidationState = 'verified'
    vpn.statistics = { Uplink: 1536, Downlink: 3 * 1024 * 1024 }
    await nextTick()
    expect(w.get('[data-testid=connect-button]').attributes('data-glyph')).toBe('star')
    expect(text(w, 'connect-pill')).toBe('断开连接')
    expect(text(w, 'status-badge')).toBe('安全连接中')
    expect(text(w, 'speed-up')).toBe('1.5 KB/s')
    expect(text(w, 'speed-down')).toBe('3.0 MB/s')
    expect(text(w, 'duration')).toBe('00:00')
    expect(text(w, 'public-ip')).toBe('...')
    expect(text(w, 'home-subtitle')).toBe('已为您保护连接 · 点按主按钮可断开')
  })

  it('the first connect explains the authorisation dialog; 取消 closes it without connecting', async () => {
    const vpn = useVpnStore()
    vpn.servers = buildServerEntries([{ nodeId: 1, displayName: 'A', region: '', probeIp: null, probePort: null, health: 'healthy' }])
    vpn.selectedServerId = 1
    const w = mount(QiraHome)
    await w.get('[data-testid=connect-button]').trigger('click')
    const hint = w.get('[data-testid=uac-hint]')
    expect(hint.text()).toContain('接下来会请求系统授权')
    expect(hint.text()).toContain('管理员密码')
    expect(hint.text()).toContain('sbox')
    await hint.findAll('button').find((b) => b.text() === '取消')!.trigger('click')
    expect(w.find('[data-testid=uac-hint]').exists()).toBe(false)
    expect(vpn.status).toBe('disconnected')
    expect(vpn.preparing).toBe(false)
  })

  it('without nodes from the service: the toast, no connect, the list reloads', async () => {
    const vpn = useVpnStore()
    vpn.memberNodesUnavailable = true
    const w = mount(QiraHome)
    expect(text(w, 'home-subtitle')).toBe('暂无可用节点 · 请购买套餐或输入序号')
    await w.get('[data-testid=connect-button]').trigger('click')
    expect(useToastStore().current?.text).toBe('暂无可用节点，请购买套餐或输入序号')
    expect(vpn.appLog.some((l) => l.endsWith('[VPN594] connect_blocked reason=no_nodes action=reload'))).toBe(true)
    expect(w.find('[data-testid=uac-hint]').exists()).toBe(false)
  })

  it('the duration counts from the connect, also on a screen mounted later', async () => {
    const vpn = useVpnStore()
    vpn.status = 'connected'
    vpn.connectedAt = Date.now() - 65_000
    const w = mount(QiraHome)
    await nextTick()
    expect(text(w, 'duration')).toBe('01:05')
  })

  describe('with the account wired in', () => {
    const usage = (availableBytes: string) =>
      ok({ quotaPolicy: 'ACCOUNT_PERIOD_150GB_V1', availableBytes, accountUsedBytes: '0', baseQuotaBytes: '150000000000', resetEligibility: { eligible: availableBytes === '0' }, dataStatus: 'OK', reasons: [] })

    it('a used-up period quota: the card and subtitle say so; a click reads usage again and does not connect', async () => {
      installNative()
      const svc = fakeService({
        'GET /api/v1/me/subscription': () => ok({ status: 'ACTIVE', paidVpnAccessEnabled: true, subscriptionVersion: 3, validUntil: '2027-01-01T00:00:00Z' }),
        'GET /api/v1/me/subscription/usage': () => usage('0'),
      })
      signInAs(7)
      unwire = wireAccount()
      const account = useAccountStore()
      await account.refreshEntitlement()
      const vpn = useVpnStore()
      vpn.servers = buildServerEntries([{ nodeId: 1, displayName: 'A', region: '', probeIp: null, probePort: null, health: 'healthy' }])
      const w = mount(QiraHome)
      await nextTick()
      expect(text(w, 'home-subtitle')).toBe('本期流量已用完')
      expect(text(w, 'traffic-title')).toBe('可用流量')
      expect(text(w, 'traffic-amount')).toBe('0 GB')
      expect(text(w, 'traffic-used-up')).toBe('本期流量已用完')
      expect(w.find('[data-testid=traffic-redeem]').exists()).toBe(false)
      await w.get('[data-testid=connect-button]').trigger('click')
      await vi.waitFor(() => expect(svc.count('GET /api/v1/me/subscription/usage')).toBe(2))
      expect(w.find('[data-testid=uac-hint]').exists()).toBe(false)
      expect(vpn.status).toBe('disconnected')
      await w.get('[data-testid=traffic-open]').trigger('click')
      await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/qira-usage'))
    })

    it('free traffic: the amount, the time to the earliest expiry and "输入序号"', async () => {
      installNative()
      const soon = new Date(Date.now() + (2 * 24 * 60 + 3 * 60 + 4.5) * 60_000).toISOString()
      fakeService({
        'GET /api/v1/me/subscription': () => ok({ status: 'NO_SUBSCRIPTION' }),
        'GET /api/v1/me/subscription/usage': () => ok({ quotaPolicy: null, availableBytes: '0', resetEligibility: {}, dataStatus: 'OK', reasons: [] }),
        'GET /api/v1/member/redeem/records': () =>
          ok({ remainingMb: 1536, records: [{ code: 'A', validUntil: new Date(Date.now() + 30 * 86_400_000).toISOString() }, { code: 'B', validUntil: soon }, { code: 'C', validUntil: '2020-01-01T00:00:00Z' }] }),
      })
      signInAs(7)
      unwire = wireAccount()
      const account = useAccountStore()
      await Promise.all([account.refreshEntitlement(), account.fetchFreeTraffic()])
      const w = mount(QiraHome)
      await nextTick()
      expect(text(w, 'traffic-title')).toBe('免费流量')
      expect(text(w, 'traffic-amount')).toBe('1.5GB')
      expect(text(w, 'traffic-remaining')).toBe('剩余 2d 03:04')
      await w.get('[data-testid=traffic-redeem]').trigger('click')
      await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/redeem'))
    })
  })
})
