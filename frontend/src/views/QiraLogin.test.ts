import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { useMemberAuthStore } from '../stores/memberAuth'
import { installNative } from '../test/native'
import QiraLogin from './QiraLogin.vue'

const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)', component: { template: '<div />' } }] })

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') })
  setActivePinia(createPinia())
  installNative()
})
afterEach(() => vi.useRealTimers())

describe('QiraLogin device-limit count-down', () => {
  it('counts from the challenge, 300 down to 0, never above 300', async () => {
    const member = useMemberAuthStore()
    const w = mount(QiraLogin, { global: { plugins: [router] } })
    const shown = () => w.get('[data-testid=device-limit] .num').text()

    // The challenge lands 0.4 s after the view's last tick.
    await vi.advanceTimersByTimeAsync(400)
    member.pendingDeviceLimit = { challengeId: 'c1', devices: [], issuedAtMs: Date.now() }
    await nextTick()
    expect(shown()).toBe('（300 秒内完成）')
    await vi.advanceTimersByTimeAsync(600)
    expect(shown()).toBe('（300 秒内完成）')
    await vi.advanceTimersByTimeAsync(1000)
    expect(shown()).toBe('（299 秒内完成）')

    // Last second, then the end.
    await vi.advanceTimersByTimeAsync(298_000)
    expect(shown()).toBe('（1 秒内完成）')
    await vi.advanceTimersByTimeAsync(1000)
    expect(shown()).toBe('（0 秒内完成）')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(shown()).toBe('（0 秒内完成）')

    // A wall clock set back before the challenge still shows at most 300.
    vi.setSystemTime(member.pendingDeviceLimit.issuedAtMs - 5000)
    await vi.advanceTimersByTimeAsync(1000)
    expect(shown()).toBe('（300 秒内完成）')
    w.unmount()
  })
})
