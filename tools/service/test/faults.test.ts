// Faults: switched on at run time through the control interface, and at start from the
// environment of the real process.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { parseFaultConfig } from '../src/faults.ts'
import { startService, type Service } from '../src/server.ts'
import { call, deviceId, signIn, ticketHeaders } from './helpers.ts'

const here = dirname(fileURLToPath(import.meta.url))

describe('faults at run time', () => {
  let svc: Service
  let base: string
  let token: string
  const dev = deviceId('faults')
  const ticket = () => call(base, 'POST', '/api/connection/ticket', { token, headers: ticketHeaders, body: { deviceId: dev, nodeId: 101, platform: 'Windows' } })
  const setFaults = (calls: unknown) => call(base, 'PUT', '/control/faults', { body: { calls }, clientHeaders: false })

  before(async () => {
    svc = await startService({ quiet: true })
    base = svc.url
    token = (await signIn(base, 'demo', 'demo1234', dev)).token
  })
  after(() => svc.close())

  test('a sequence: three 409 answers, then the real ticket', async () => {
    await setFaults({ 'POST /api/connection/ticket': { times: 3, status: 409, errorCode: 'MEMBER_NATIVE_POLICY_STALE', retryAfterSeconds: 2, action: 'retry_later' } })
    for (let i = 0; i < 3; i++) {
      const a = await ticket()
      assert.deepEqual([a.status, a.body.code, a.body.data], [409, 409, { errorCode: 'MEMBER_NATIVE_POLICY_STALE', retryAfterSeconds: 2, action: 'retry_later' }])
    }
    const ok = await ticket()
    assert.equal(ok.status, 200, ok.text)
    assert.match(ok.body.data.connectionRef, /^cr_/)
  })

  test('envelope code without an HTTP error, a body that is not JSON, "always" and clearing', async () => {
    await setFaults({
      'GET /api/v1/me/subscription': [{ status: 200, code: 401, errorCode: 'TOKEN_EXPIRED' }, { rawBody: '<html>bad gateway</html>', status: 502 }],
      'GET /api/v1/account/profile': { times: 'always', status: 503, errorCode: 'BACKEND_TEMPORARY_FAILURE', reason: 'rate_limited' },
    })
    const sub = () => call(base, 'GET', '/api/v1/me/subscription', { token })
    const a = await sub()
    assert.deepEqual([a.status, a.body.code, a.body.data.errorCode], [200, 401, 'TOKEN_EXPIRED'])
    const b = await sub()
    assert.deepEqual([b.status, b.text], [502, '<html>bad gateway</html>'])
    assert.equal((await sub()).status, 200, 'the steps are used up')
    for (let i = 0; i < 3; i++) assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token })).body.data.reason, 'rate_limited')
    await call(base, 'DELETE', '/control/faults', { clientHeaders: false })
    assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token })).status, 200)
  })

  test('tickets without any expiry, and a Reality shortId drawn afresh for each ticket', async () => {
    const put = (settings: unknown) => call(base, 'PUT', '/control/settings', { body: settings, clientHeaders: false })
    assert.equal((await put({ ticketsWithoutExpiry: true, freshShortId: true })).status, 200)
    try {
      const a = (await ticket()).body.data
      const b = (await ticket()).body.data
      for (const t of [a, b]) {
        assert.equal('expiresAt' in t || 'ttlSeconds' in t, false)
        for (const p of t.profiles) if (p.profileSession) assert.deepEqual(Object.keys(p.profileSession), ['token'])
      }
      const shortId = (t: { profiles: Array<{ protocol: string; publicParams: { shortId?: string } }> }) =>
        t.profiles.find((p) => p.protocol === 'vless-reality')!.publicParams.shortId
      assert.match(shortId(a)!, /^[0-9a-f]{8}$/)
      assert.notEqual(shortId(a), shortId(b))
    } finally {
      await put({ ticketsWithoutExpiry: false, freshShortId: false })
    }
    const c = (await ticket()).body.data
    assert.equal(typeof c.expiresAt, 'string')
    assert.equal(c.profiles.find((p: { protocol: string }) => p.protocol === 'vless-reality').publicParams.shortId, 'a1b2c3d4')
  })

  test('a node withdrawn at run time leaves the list and its ticket is refused, until it returns', async () => {
    const setNode = (withdrawn: boolean) => call(base, 'PUT', '/control/nodes/101', { body: { withdrawn }, clientHeaders: false })
    const listed = async () => {
      const cfg = (await call(base, 'GET', '/api/v1/member/nodes', { token, headers: ticketHeaders })).body.data
      return (cfg.nodes as Array<{ nodeId: number }>).map((n) => n.nodeId)
    }
    assert.equal((await setNode(true)).status, 200)
    try {
      assert.equal((await listed()).includes(101), false)
      const refused = await ticket()
      assert.deepEqual([refused.status, refused.body.data.errorCode], [404, 'NODE_NOT_FOUND'])
    } finally {
      await setNode(false)
    }
    assert.equal((await listed()).includes(101), true)
    assert.equal((await ticket()).status, 200)
  })

  test('dropped connection, hang and delay', async () => {
    await setFaults({ 'GET /api/v1/member/nodes': [{ drop: true }, { hang: true }, { delayMs: 50, pass: true }] })
    const nodes = (signal?: AbortSignal) => call(base, 'GET', '/api/v1/member/nodes', { token, headers: ticketHeaders, signal })
    await assert.rejects(nodes(), /fetch failed/)
    await assert.rejects(nodes(AbortSignal.timeout(300)), (e: Error) => e.name === 'TimeoutError')
    const slow = await nodes()
    assert.equal(slow.status, 200)
  })

  test('revocation and forced expiry as steps of a call', async () => {
    await setFaults({ 'GET /api/v1/me/subscription/usage': [{ expire: true }] })
    const expired = await call(base, 'GET', '/api/v1/me/subscription/usage', { token })
    assert.equal(expired.body.data.errorCode, 'TOKEN_EXPIRED')
    token = (await signIn(base, 'demo', 'demo1234', dev)).token
    await setFaults({ '*': [{ revoke: true }] })
    const revoked = await call(base, 'GET', '/api/v1/me/subscription/usage', { token })
    assert.deepEqual([revoked.status, revoked.body.data.errorCode], [401, 'DEVICE_SESSION_REVOKED'])
  })

  test('after the call: it runs, then the connection drops or hangs', async () => {
    const before = (await call(base, 'GET', '/control/disconnects', { clientHeaders: false })).body.data.notices.length
    const after2 = deviceId('faults-after-call')
    const fresh = (await signIn(base, 'demo', 'demo1234', after2)).token
    const notice = () =>
      call(base, 'POST', '/api/connection/disconnect', { token: fresh, body: { deviceId: after2, nodeId: 101, platform: 'Windows' }, signal: AbortSignal.timeout(500) })
    await setFaults({ 'POST /api/connection/disconnect': [{ afterCall: true, drop: true }, { afterCall: true, hang: true }] })
    await assert.rejects(notice())
    await assert.rejects(notice())
    const after = (await call(base, 'GET', '/control/disconnects', { clientHeaders: false })).body.data.notices.length
    assert.equal(after, before + 2)
  })

  test('a malformed configuration is refused with its reason', async () => {
    const bad = await setFaults({ 'GET /x': { times: 0 } })
    assert.equal(bad.status, 422)
    assert.match(bad.body.msg, /times/)
    for (const input of ['{', '[]', { calls: { a: { bogus: 1 } } }, { calls: { a: { status: 42 } } }]) {
      assert.throws(() => parseFaultConfig(input))
    }
  })
})

/** Starts the stand-in as its own process; resolves with its URL and the process. */
async function startProcess(env: Record<string, string>, args: string[] = []) {
  const child = spawn(join(here, '..', 'service.sh'), ['--port', '0', '--quiet', ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (c) => (stderr += c))
  const lines = createInterface({ input: child.stdout })
  const first = await Promise.race([
    new Promise<string | null>((resolve) => lines.once('line', resolve)),
    once(child, 'exit').then(() => null),
  ])
  return { child, url: first?.startsWith('SERVICE_URL=') ? first.slice('SERVICE_URL='.length) : null, stderr: () => stderr }
}

describe('faults at start', () => {
  test('from the environment, on the real process', async () => {
    const { child, url } = await startProcess({ SERVICE_FAULTS: JSON.stringify({ calls: { 'POST /api/v1/auth/login': { status: 503, errorCode: 'BACKEND_TEMPORARY_FAILURE', retryAfterSeconds: 5 } } }) })
    try {
      assert.match(url ?? '', /^http:\/\/127\.0\.0\.1:\d+$/)
      const body = { username: 'demo', password: 'demo1234', deviceId: deviceId('proc'), platform: 'Windows', appVersion: '2.0.153' }
      const a = await call(url!, 'POST', '/api/v1/auth/login', { body })
      assert.deepEqual([a.status, a.body.data.errorCode, a.body.data.retryAfterSeconds], [503, 'BACKEND_TEMPORARY_FAILURE', 5])
      assert.equal((await call(url!, 'POST', '/api/v1/auth/login', { body })).status, 200)
    } finally {
      child.kill('SIGTERM')
      await once(child, 'exit')
    }
  })

  test('a bad configuration stops the start with status 2 and a message', async () => {
    const { child, url, stderr } = await startProcess({ SERVICE_FAULTS: '{"calls": {"x": {"hang": "yes"}}}' })
    const [code] = child.exitCode !== null ? [child.exitCode] : await once(child, 'exit')
    assert.equal(url, null)
    assert.equal(code, 2)
    assert.match(stderr(), /bad fault configuration: x\[0\]: "hang" must be a boolean/)
  })
})
