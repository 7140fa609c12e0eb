import { describe, expect, it } from 'vitest'
import { setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('app log', () => {
  it('prefixes levels and keeps the last 800 lines', () => {
    const s = setup()
    s.emitLog('a', 'error')
    s.emitLog('b', 'warn')
    s.emitLog('c', 'debug')
    s.emitLog('d')
    expect(s.appLog.map((l) => l.slice(25))).toEqual(['錯誤: a', '警告: b', 'DEBUG: c', 'd'])
    for (let i = 0; i < 900; i++) s.emitLog(`x${i}`)
    expect(s.appLog.length).toBe(800)
    expect(s.appLog[799].endsWith('x899')).toBe(true)
  })
})
