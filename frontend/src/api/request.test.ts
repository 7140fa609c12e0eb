import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { memberFetch, readEnvelope, serviceFetch } from './request'
import { resetIdentityCache } from './identity'
import { installNative, json } from '../test/native'

beforeEach(() => {
  resetIdentityCache()
  installNative()
})
afterEach(() => vi.unstubAllGlobals())

describe('readEnvelope', () => {
  it.each([
    ['the forwarder 502 envelope', 502, { code: 1, msg: '桌面代理連線失敗，請稍後再試', data: null },
      { code: 1, msg: '网络异常，请稍后再试', data: { errorCode: 'NETWORK_ERROR' } }],
    ['a body that is not JSON', 502, '<html>bad gateway</html>', { code: 1, data: null, msg: '服务器回应异常（HTTP 502）' }],
    ['an empty body', 200, '', { code: 1, data: null, msg: '服务器回应异常（HTTP 200）' }],
    ['another 502 envelope stays', 502, { code: 502, msg: 'upstream', data: { errorCode: 'X' } }, { code: 502, msg: 'upstream', data: { errorCode: 'X' } }],
    ['a success', 200, { code: 0, msg: 'ok', data: { a: 1 } }, { code: 0, msg: 'ok', data: { a: 1 } }],
  ])('%s', async (_n, status, body, want) => {
    expect(await readEnvelope(json(status as number, body))).toEqual(want)
  })
})

describe('serviceFetch error normalisation', () => {
  const abort = Object.assign(new Error('The operation was aborted.'), { name: 'AbortError' })
  it.each([
    ['WebKit "Load failed"', new TypeError('Load failed'), 'NETWORK_ERROR: TypeError: Load failed'],
    ['an abort', abort, 'NETWORK_TIMEOUT: AbortError: The operation was aborted.'],
    ['"timed out"', new TypeError('The request timed out.'), 'NETWORK_TIMEOUT: TypeError: The request timed out.'],
    ['"Timeout" in any case', new Error('Socket TIMEOUT'), 'NETWORK_TIMEOUT: Error: Socket TIMEOUT'],
    ['a refused connection', new TypeError('Could not connect to the server.'), 'NETWORK_ERROR: TypeError: Could not connect to the server.'],
  ])('%s', async (_n, thrown, text) => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(thrown))
    await expect(serviceFetch('/api/x')).rejects.toThrow(text)
  })
})

describe('memberFetch', () => {
  it('sends the headers in order with the native platform, and JSON bodies', async () => {
    const f = vi.fn().mockResolvedValue(json(200, { code: 0, msg: '', data: {} }))
    vi.stubGlobal('fetch', f)
    const r = await memberFetch('/api/v1/x', 'tok', { method: 'POST', body: { a: 1 }, headers: { 'X-Extra': '1' } })
    expect(r.httpStatus).toBe(200)
    const [path, init] = f.mock.calls[0]
    expect(path).toBe('/api/v1/x')
    expect(Object.entries(init.headers)).toEqual([
      ['Content-Type', 'application/json'],
      ['Authorization', 'Bearer tok'],
      ['X-Extra', '1'],
      ['x-app-version', '2.0.153'],
      ['x-platform', 'linux'],
    ])
    expect(init.body).toBe('{"a":1}')
  })
})
