import { describe, expect, it } from 'vitest'
import { isDead, parseTunnelStatus, probeTunnelStatus } from './probe'

describe('tunnel probe', () => {
  it.each([
    ['', { probed: false }, false],
    ['   ', { probed: false }, false],
    ['connected', { probed: true, pipeAlive: true, sampleAgeMs: -1 }, false],
    ['disconnected', { probed: true, pipeAlive: false }, true],
    ['invalid', { probed: true, pipeAlive: false }, true],
    ['starting', { probed: false }, false],
    ['{"generation":3,"pipeAlive":true,"sampleAgeMs":1200}', { probed: true, pipeAlive: true, sampleAgeMs: 1200, generation: '3' }, false],
    ['{"generation":3,"pipeAlive":true,"sampleAgeMs":30000}', { probed: true, sampleAgeMs: 30000 }, false],
    ['{"generation":3,"pipeAlive":true,"sampleAgeMs":30001}', { probed: true, sampleAgeMs: 30001 }, true],
    ['{"generation":3,"pipeAlive":true,"sampleAgeMs":-1}', { probed: true, sampleAgeMs: -1 }, false],
    ['{"pipeAlive":"true","sampleAgeMs":"90000"}', { probed: true, pipeAlive: false, sampleAgeMs: -1, generation: '' }, true],
    ['{"pipeAlive":true', { probed: false }, false],
    ['[1,2]', { probed: false }, false],
  ])('%j', (answer, want, dead) => {
    const p = parseTunnelStatus(answer)
    expect(p).toMatchObject(want)
    expect(isDead(p)).toBe(dead)
  })

  it('a failed call is not probed', async () => {
    const p = await probeTunnelStatus({ GetStatus: async () => Promise.reject(new Error('helper gone')) })
    expect(p.probed).toBe(false)
    expect(isDead(p)).toBe(false)
  })
})
