import { afterEach, describe, expect, it } from 'vitest'
import { defaultSeams, installSeams } from './seams'
import { flush, native, setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

const calls: unknown[][] = []
function spySeams(lists: unknown = null) {
  calls.length = 0
  installSeams({
    connectivityReport: (...a) => void calls.push(['conn', ...a]),
    autoLogReport: (...a) => void calls.push(['log', ...a]),
    ...(lists ? { smartLists: () => lists as never } : {}),
  })
}
afterEach(() => installSeams(defaultSeams))

describe('report hooks of the connection', () => {
  it('a connect reports success with the node id, and the header names the lists its smart build used', async () => {
    const lists = { protectedSuffixes: ['a.example'], fiveSuffixes: [], liveSource: 'remote', liveHash: 'h' }
    spySeams(lists)
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(102, 'manual')
    await s.switchRoutingMode('smart')
    await s.connect()
    expect(calls).toEqual([['conn', 'connect_success', { nodeId: 102, protocol: 'sk6' }], ['log', 'connected', 8000]])
    expect(s.connModeHeader()).toMatch(/^\[ConnMode\] preferred=smart effective=smart lsdsrc=remote lsdn=1 lsdh=h fssrc=none fsn=0 fsh=none corr=[0-9a-f]{8}$/)

    s.setExitRecord({ ip: '203.0.113.9' })
    expect(s.exitRecord()).toEqual({ ip: '203.0.113.9' })
    s.setExitRecord({ nodeId: 7 })
    s.setExitRecord({ ip: '' })
    expect(s.exitRecord()).toEqual({ ip: '203.0.113.9', nodeId: 7 })
    await s.disconnect()
    expect(s.exitRecord()).toBeNull()
    expect(s.connModeHeader()).toContain('lsdsrc=none lsdn=0 lsdh=none')
  })

  it('a failure after connecting reports the server being tried and the error text', async () => {
    spySeams()
    const s = setup()
    await s.loadServers()
    await flush()
    await s.selectServer(104, 'manual')
    native.openVpn = async () => {
      throw new Error('device busy')
    }
    await expect(s.connect()).rejects.toThrow()
    expect(calls).toEqual([
      ['conn', 'connect_fail', { nodeId: 104, code: s.error }],
      ['log', 'start_failed:desktop', undefined, s.error],
    ])
  })
})
