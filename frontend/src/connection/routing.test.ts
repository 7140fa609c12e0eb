import { describe, expect, it } from 'vitest'
import { native, setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('routing mode', () => {
  it('offline saves the preference; connected applies a rebuilt profile', async () => {
    const s = setup()
    expect(await s.switchRoutingMode('global')).toBe('noop')
    expect(await s.switchRoutingMode('smart')).toBe('saved-offline')
    expect(s.routingModePreferred).toBe('smart')
    await s.loadServers()
    await s.connect()
    expect(s.routingModeEffective).toBe('smart')
    expect(await s.switchRoutingMode('global')).toBe('applied')
    expect(s.routingModeEffective).toBe('global')
    native.rebuild = async () => {
      throw new Error('bad profile')
    }
    expect(await s.switchRoutingMode('smart')).toBe('disconnected')
    expect(s.status).toBe('disconnected')
  })

  // The switch must reach the running tunnel: the profile for the other mode goes to RebuildProfile
  // (SetProfile only keeps a profile for the next open).
  const ruleSets = (p: Record<string, any>) => (p.route.rule_set as Array<{ tag: string }>).map((r) => r.tag)
  it.each([
    { name: 'applied', answer: null, result: 'applied', status: 'connected', line: 'mode-smart profile 已重新套用' },
    { name: 'failed', answer: 'rebuild profile failed: rpc error', result: 'disconnected', status: 'disconnected', line: '警告: RebuildProfile 失敗，退回手動重連: Error: rebuild profile failed: rpc error' },
    { name: 'not supported', answer: 'rebuild profile: not implemented on this platform', result: 'disconnected', status: 'disconnected', line: 'DEBUG: [rebuild] skipped label=mode-smart reason=unsupported' },
  ])('a switch while connected goes to RebuildProfile: $name', async ({ answer, result, status, line }) => {
    const s = setup()
    await s.loadServers()
    await s.connect()
    expect(s.routingModeEffective).toBe('global')
    const setProfiles = native.calls.filter((c) => c === 'SetProfile').length
    if (answer) {
      native.rebuild = async () => {
        throw new Error(answer)
      }
    }
    expect(await s.switchRoutingMode('smart')).toBe(result)
    expect(s.status).toBe(status)
    expect(native.calls.filter((c) => c === 'SetProfile').length).toBe(setProfiles)
    expect(native.rebuilt.length).toBe(1)
    expect(ruleSets(native.rebuilt[0])).toContain('geoip-cn')
    expect(s.appLog.some((l) => l.includes(line))).toBe(true)
    expect(s.routingModePreferred).toBe(result === 'applied' ? 'smart' : 'global')
  })
})
