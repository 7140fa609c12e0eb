import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useAppLogStore } from '../stores/appLog'
import { installNative, json } from '../test/native'
import { disconnectBase, forwarderPath, getMemberNodes, issueMemberTicket, postMemberDisconnect, signedOutPort } from './member'

const HOST = 'api.qiramorvik.com'

describe('forwarderPath', () => {
  it.each([
    ['a path stays', '/api/v1/member/nodes?x=1', '/api/v1/member/nodes?x=1'],
    ['https on the upstream host becomes its path', `https://${HOST}/api/connection/ticket?v=3#frag`, '/api/connection/ticket?v=3'],
    ['the host compares without case, port or trailing dot', 'https://API.QiraMorvik.com.:8443/api/x', '/api/x'],
    ['https on another host', 'https://evil.example/api/connection/ticket', null],
    ['a look-alike host', `https://${HOST}.evil.example/api/x`, null],
    ['http on the upstream host', `http://${HOST}/api/x`, null],
    ['credentials in the URL', `https://user:pw@${HOST}/api/x`, null],
    ['a path outside /api/', `https://${HOST}/control/faults`, null],
    ['dot segments out of /api/', `https://${HOST}/api/../control/faults`, null],
    ['a protocol-relative URL', '//evil.example/api/x', null],
    ['a backslash to another host', '/\\evil.example/api/x', null],
    ['malformed', 'https://', null],
    ['neither path nor URL', 'api/v1/member/nodes', null],
    ['javascript:', 'javascript:alert(1)', null],
  ])('%s', (_n, endpoint, want) => {
    const got = forwarderPath(endpoint, HOST)
    expect(got.ok ? got.path : null).toBe(want)
  })

  it('refuses every absolute URL while the upstream host is unknown, and IPv6 hosts compare bare', () => {
    expect(forwarderPath(`https://${HOST}/api/x`, '').ok).toBe(false)
    expect(forwarderPath('https://[::1]:9000/api/x', '::1')).toEqual({ ok: true, path: '/api/x' })
  })
})

describe('disconnectBase', () => {
  it.each([
    ['a path', '/api/connection/ticket', ''],
    ['https on the upstream host', `https://${HOST}/api/connection/ticket`, `https://${HOST}`],
    ['https, other host', 'https://evil.example/api/connection/ticket', ''],
    ['http, same host', `http://${HOST}/api/connection/ticket`, ''],
  ])('%s', (_n, endpoint, want) => {
    expect(disconnectBase(endpoint, HOST)).toBe(want)
  })
})

describe('service-named endpoints go through the forwarder', () => {
  let fetchMock: ReturnType<typeof vi.fn>
  const port = { ...signedOutPort, serviceDeviceId: async () => 'dev-1' }

  beforeEach(() => {
    setActivePinia(createPinia())
    installNative({ App: { GetUpstreamHost: () => HOST } })
    fetchMock = vi.fn(async () => json(200, { code: 0, msg: '', data: { nodes: [] } }))
    vi.stubGlobal('fetch', fetchMock)
  })
  afterEach(() => vi.unstubAllGlobals())

  it('nodes, ticket and disconnect notice on the upstream host are fetched at their paths', async () => {
    expect((await getMemberNodes('t', `https://${HOST}/api/v1/member/nodes`, 3)).ok).toBe(true)
    expect((await issueMemberTicket(port, 't', 101, 'Linux', 'raw', `https://${HOST}/api/connection/ticket`, 3)).ok).toBe(true)
    const base = disconnectBase(`https://${HOST}/api/connection/ticket`, HOST)
    const abort = new AbortController()
    expect((await postMemberDisconnect(port, 't', 101, 'Linux', 'raw', null, base, abort.signal)).ok).toBe(true)
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(['/api/v1/member/nodes', '/api/connection/ticket', '/api/connection/disconnect'])
  })

  it('another host gets no request and no token; the refusal is logged', async () => {
    const r = await getMemberNodes('secret-token', 'https://evil.example/api/v1/member/nodes', 3)
    expect(r).toMatchObject({ ok: false, errorCode: 'MEMBER_ENDPOINT_REFUSED', httpStatus: 0 })
    const t = await issueMemberTicket(port, 'secret-token', 101, 'Linux', 'raw', 'http://evil.example/api/connection/ticket', 3)
    expect(t).toMatchObject({ ok: false, errorCode: 'MEMBER_ENDPOINT_REFUSED' })
    expect(fetchMock).not.toHaveBeenCalled()
    const lines = useAppLogStore().lines
    expect(lines).toHaveLength(2)
    expect(lines[0]).toMatch(/\[member-endpoint\] refused endpoint="https:\/\/evil.example\/api\/v1\/member\/nodes" reason=not the upstream host$/)
    expect(lines.join('\n')).not.toContain('secret-token')
  })
})
