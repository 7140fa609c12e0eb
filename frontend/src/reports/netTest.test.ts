import { afterEach, describe, expect, it, vi } from 'vitest'
import { NET_TARGETS, resultDetails, runNetworkTest } from './netTest'

afterEach(() => vi.unstubAllGlobals())

describe('runNetworkTest', () => {
  it('asks every target at once and judges each answer', async () => {
    const answers: Record<string, unknown> = {
      google: { code: 403, sizeBytes: 0, latencyMs: 12 },
      youtube: { code: 0 },
      video_playable: { code: 206, sizeBytes: 8192, latencyMs: 40 },
      x: 'not json',
      github: 'drop',
    }
    const asked: string[] = []
    vi.stubGlobal('fetch', async (url: string) => {
      asked.push(url)
      const key = decodeURIComponent(url.split('target=')[1])
      const a = answers[key] ?? { code: 200, sizeBytes: 100, latencyMs: 5 }
      if (a === 'drop') throw new TypeError('Load failed')
      return new Response(typeof a === 'string' ? a : JSON.stringify(a))
    })
    let t = 0
    const results = await runNetworkTest(() => (t += 3))
    expect(asked).toHaveLength(10)
    expect(asked[0]).toBe('/local/net-probe?target=google')
    expect(results.map((r) => r.label)).toEqual(NET_TARGETS.map((x) => x.label))
    const by = Object.fromEntries(results.map((r) => [r.label, r]))
    expect(by['Google']).toMatchObject({ code: 403, ok: true })
    expect(by['YouTube']).toMatchObject({ code: 0, ok: false })
    expect(by['影片可播']).toMatchObject({ ok: true })
    expect(by['X']).toMatchObject({ code: 0, sizeBytes: 0, ok: false })
    expect(by['X'].latencyMs).toBeGreaterThan(0)
    expect(by['GitHub']).toMatchObject({ code: 0, ok: false })
  })

  it.each([
    [206, 8192, true],
    [200, 8191, false],
    [200, 9000, true],
    [403, 9000, false],
  ])('the media target with code %i and %i bytes is ok=%s', async (code, sizeBytes, ok) => {
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ code, sizeBytes })))
    expect((await runNetworkTest()).at(-1)!.ok).toBe(ok)
  })
})

describe('resultDetails', () => {
  it.each([
    [{ code: 206, sizeBytes: 8192, latencyMs: 40 }, '206 · 8KB · 40ms'],
    [{ code: 200, sizeBytes: 10, latencyMs: 0 }, '200 · 1KB'],
    [{ code: 0, sizeBytes: 0, latencyMs: 0 }, '—'],
  ])('%o', (r, text) => {
    expect(resultDetails({ label: 'x', ok: true, ...r })).toBe(text)
  })
})
