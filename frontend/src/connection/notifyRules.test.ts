import { describe, expect, it } from 'vitest'
import { noticeFor, type NotifyCause, type WindowState } from './notifyRules'

const T = 'Qira Morvik VPN'
const windows: WindowState[] = ['hidden', 'unfocused', 'focused']

// cause, then the notice for a hidden / unfocused / focused window (null: none).
const table: Array<[string, NotifyCause, [string, boolean] | null, 'always' | 'not-focused']> = [
  ['engine drop, no error', { kind: 'drop', reason: null }, ['连接已中断', true], 'not-focused'],
  ['drop with the error page title', { kind: 'drop', reason: '当前线路不可用' }, ['连接已中断：当前线路不可用', true], 'not-focused'],
  ['drop, blank reason', { kind: 'drop', reason: '  ' }, ['连接已中断', true], 'not-focused'],
  ['tray connect succeeded', { kind: 'connected', trigger: 'tray', node: '香港 01' }, ['已连接 · 香港 01', false], 'not-focused'],
  ['reconnect from a notification', { kind: 'connected', trigger: 'notification', node: '香港 01' }, ['已连接 · 香港 01', false], 'not-focused'],
  ['login connect, node without label', { kind: 'connected', trigger: 'autostart', node: '' }, ['已连接', false], 'not-focused'],
  ['tray connect failed', { kind: 'connect-failed', trigger: 'tray', title: '连不上服务器' }, ['连不上服务器', false], 'not-focused'],
  ['login connect failed', { kind: 'connect-failed', trigger: 'autostart', title: '需要系统授权' }, ['需要系统授权', false], 'not-focused'],
  ['home button connect: the window tells', { kind: 'connected', trigger: 'user', node: '香港 01' }, null, 'not-focused'],
  ['home button failure: the window tells', { kind: 'connect-failed', trigger: 'user', title: '连接失败' }, null, 'not-focused'],
  ['no network at login', { kind: 'no-network' }, ['未连接：网络不可用', false], 'always'],
]

describe('notification rules', () => {
  for (const [name, cause, want, when] of table) {
    it(name, () => {
      for (const w of windows) {
        const got = noticeFor(cause, w)
        const expected = want && (when === 'always' || w !== 'focused') ? { title: T, body: want[0], reconnect: want[1] } : null
        expect(got && { title: got.title, body: got.body, reconnect: got.reconnect }, `${w}`).toEqual(expected)
      }
    })
  }
})
