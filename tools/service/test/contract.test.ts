// Contract suite: the stand-in over real HTTP on loopback, as the client calls it.
import assert from 'node:assert/strict'
import { createPublicKey, verify } from 'node:crypto'
import { connect } from 'node:net'
import { after, before, describe, test } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'
import { gzipSync } from 'node:zlib'
import { mirrorSignedText, type AuthTokenData, type TicketData } from '../../../frontend/src/api/contract.ts'
import { decryptMirrorPayload } from '../src/crypto.ts'
import { startService, type Service } from '../src/server.ts'
import { call, deviceId, signIn, ticketHeaders } from './helpers.ts'

let svc: Service
let base: string
let demo: AuthTokenData
const demoDevice = deviceId('contract-demo')

before(async () => {
  svc = await startService({ quiet: true })
  base = svc.url
  demo = await signIn(base, 'demo', 'demo1234', demoDevice)
})
after(() => svc.close())

const control = (method: string, path: string, body?: unknown) => call(base, method, `/control${path}`, { body, clientHeaders: false })

describe('calls and their envelopes', () => {
  test('every member read answers code 0 with the fields the UI relies on', async () => {
    const reads: [string, Record<string, string>, (d: any) => void][] = [
      ['/api/v1/member/ticket-config', ticketHeaders, (d) => {
        assert.equal(d.connectTicketVersion, 3)
        assert.equal(d.nodesEndpoint, '/api/v1/member/nodes')
        assert.equal(d.ticketEndpoint, '/api/connection/ticket')
        assert.ok(d.refreshBeforeExpirySeconds > 0)
      }],
      ['/api/v1/member/nodes', ticketHeaders, (d) => {
        assert.ok(d.nodes.length >= 5)
        for (const n of d.nodes) assert.deepEqual(Object.keys(n).sort(), ['displayName', 'health', 'nodeId', 'probeIp', 'probePort', 'region'])
      }],
      ['/api/v1/me/subscription', {}, (d) => {
        assert.equal(d.status, 'ACTIVE')
        assert.equal(d.paidVpnAccessEnabled, true)
      }],
      ['/api/v1/me/subscription/usage', {}, (d) => {
        assert.equal(d.quotaPolicy, 'ACCOUNT_PERIOD_150GB_V1')
        assert.equal(BigInt(d.availableBytes) + BigInt(d.accountUsedBytes), BigInt(d.baseQuotaBytes))
      }],
      ['/api/v1/me/subscription/history?limit=20', {}, (d) => assert.equal(d.items[0].sourceType, 'PURCHASE')],
      ['/api/v1/account/profile', {}, (d) => assert.equal(d.username, 'demo')],
      ['/api/v1/account/devices', {}, (d) => assert.equal(d.devices.filter((x: any) => x.currentDevice).length, 1)],
      ['/api/v1/member/redeem/records', {}, (d) => assert.deepEqual(d, { remainingMb: 0, records: [] })],
      ['/api/v1/subscription/products?locale=zh-CN', {}, (d) => assert.deepEqual(d.items.map((p: any) => p.productId), ['MONTHLY', 'YEARLY', 'TWO_YEAR', 'TRAFFIC_RESET'])],
      ['/api/v1/member/payment-config', {}, (d) => assert.equal(d.purchaseEnabled, true)],
      ['/api/v1/payment-orders?limit=20', {}, (d) => assert.deepEqual(d, { items: [], nextCursor: null })],
      ['/api/v1/announcements/current?platform=windows', {}, (d) => {
        assert.match(d.serverTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/)
        assert.ok(d.announcement.id > 0 && d.announcement.revision > 0)
      }],
      ['/api/client/content-reach-config', {}, (d) => {
        assert.ok(Array.isArray(d.livestreamReachSites) && Array.isArray(d.fiveSites))
        assert.equal(typeof d.version, 'number')
      }],
    ]
    for (const [path, headers, check] of reads) {
      const a = await call(base, 'GET', path, { token: demo.token, headers })
      assert.equal(a.status, 200, `${path}: ${a.text}`)
      assert.equal(a.body.code, 0, path)
      check(a.body.data)
    }
  })

  test('a ticket carries every protocol, a connection reference and its expiry; the disconnect is recorded', async () => {
    const a = await call<TicketData>(base, 'POST', '/api/connection/ticket', {
      token: demo.token,
      headers: ticketHeaders,
      body: { deviceId: demoDevice, nodeId: 101, platform: 'Windows' },
    })
    assert.equal(a.status, 200, a.text)
    const t = a.body.data
    assert.match(t.connectionRef, /^cr_[A-Za-z0-9_-]{32}$/)
    assert.deepEqual(t.profiles.map((p) => p.protocol).sort(), ['hysteria2', 'sk6-anytls', 'sk6-direct', 'sk6-ws-cdn', 'trojan', 'vless-reality'])
    assert.equal(t.connectTicketVersion, 3)
    const direct = t.profiles.find((p) => p.protocol === 'sk6-direct')!
    assert.ok(direct.profileSession!.token.length > 16)
    assert.ok(Math.abs(Date.parse(t.expiresAt!) - (Date.now() + t.ttlSeconds! * 1000)) < 5000)
    assert.equal(direct.profileSession!.expiresAt, Math.floor(Date.parse(t.expiresAt!) / 1000))
    assert.deepEqual((t.nodeConfigJson as { expectedExitIps: string[] }).expectedExitIps, ['203.0.113.11'])

    const d = await call(base, 'POST', '/api/connection/disconnect', {
      token: demo.token,
      body: { deviceId: demoDevice, nodeId: 101, platform: 'Windows', connectionRef: t.connectionRef },
    })
    assert.deepEqual([d.status, d.body.code, d.body.data.recorded], [200, 0, true])
    const notices = (await control('GET', '/disconnects')).body.data.notices
    assert.equal(notices.at(-1).connectionRef, t.connectionRef)

    // A renewal gets a new ticket, or, when the service is set so, the one still valid.
    const renew = () => call<TicketData>(base, 'POST', '/api/connection/ticket', { token: demo.token, headers: ticketHeaders, body: { deviceId: demoDevice, nodeId: 102, platform: 'Windows' } })
    const [r1, r2] = [(await renew()).body.data, (await renew()).body.data]
    assert.notEqual(r1.connectionRef, r2.connectionRef)
    await control('PUT', '/settings', { sameTicketWhileValid: true })
    const r3 = (await renew()).body.data
    await control('PUT', '/settings', { sameTicketWhileValid: false })
    assert.deepEqual(r3, r2)
  })

  test('with absoluteEndpoints the nodes and ticket endpoints are https URLs on the host called', async () => {
    await control('PUT', '/settings', { absoluteEndpoints: true })
    try {
      const host = new URL(base).host
      const cfg = (await call(base, 'GET', '/api/v1/member/ticket-config', { token: demo.token, headers: ticketHeaders })).body.data
      assert.equal(cfg.nodesEndpoint, `https://${host}/api/v1/member/nodes`)
      assert.equal(cfg.ticketEndpoint, `https://${host}/api/connection/ticket`)
      const nodes = (await call(base, 'GET', '/api/v1/member/nodes', { token: demo.token, headers: ticketHeaders })).body.data
      assert.equal(nodes.ticketEndpoint, `https://${host}/api/connection/ticket`)
    } finally {
      await control('PUT', '/settings', { absoluteEndpoints: false })
    }
    const nodes = (await call(base, 'GET', '/api/v1/member/nodes', { token: demo.token, headers: ticketHeaders })).body.data
    assert.equal(nodes.ticketEndpoint, undefined)
  })

  test('tickets follow the entitlement of the seeded members', async () => {
    const cases: [string, string, number, string | null][] = [
      ['free', 'free1234', 403, 'NO_ENTITLEMENT'],
      ['quota', 'quota1234', 403, 'QUOTA_EXHAUSTED'],
      ['lapsed', 'lapsed1234', 403, 'NO_ENTITLEMENT'],
    ]
    for (const [user, pw, status, errorCode] of cases) {
      const dev = deviceId(`ent-${user}`)
      const tok = await signIn(base, user, pw, dev)
      const a = await call(base, 'POST', '/api/connection/ticket', { token: tok.token, headers: ticketHeaders, body: { deviceId: dev, nodeId: 102, platform: 'Windows' } })
      assert.deepEqual([a.status, a.body.code, a.body.data.errorCode], [status, status, errorCode], user)
    }
    const none = await call(base, 'GET', '/api/v1/me/subscription', { token: (await signIn(base, 'free', 'free1234', deviceId('ent-free'))).token })
    assert.deepEqual([none.status, none.body.code, none.body.data.errorCode], [404, 404, 'NO_SUBSCRIPTION'])
    // Free traffic from a redeem code entitles the free member.
    const dev = deviceId('ent-free')
    const tok = await signIn(base, 'free', 'free1234', dev)
    const r = await call(base, 'POST', '/api/v1/member/redeem', { token: tok.token, body: { code: 'qm-free-10gb' } })
    assert.deepEqual([r.status, r.body.data.grantedMb, r.body.data.remainingMb], [200, 10240, 10240])
    const again = await call(base, 'POST', '/api/v1/member/redeem', { token: tok.token, body: { code: 'QM-FREE-10GB' } })
    assert.equal(again.body.data.errorCode, 'REDEEM_LIMIT')
    const t = await call(base, 'POST', '/api/connection/ticket', { token: tok.token, headers: ticketHeaders, body: { deviceId: dev, nodeId: 102, platform: 'Windows' } })
    assert.equal(t.status, 200, t.text)
  })

  test('redeem codes answer their error codes', async () => {
    const dev = deviceId('redeem-errors')
    const tok = await signIn(base, 'lapsed', 'lapsed1234', dev)
    for (const [code, errorCode] of [['QM-DISABLED', 'DISABLED'], ['QM-FUTURE', 'NOT_STARTED'], ['QM-OLD', 'EXPIRED'], ['QM-GONE', 'EXHAUSTED'], ['QM-DEVICE-CAP', 'DEVICE_CAP'], ['NOPE', 'INVALID']]) {
      const a = await call(base, 'POST', '/api/v1/member/redeem', { token: tok.token, body: { code } })
      assert.equal(a.body.data.errorCode, errorCode, code)
      assert.notEqual(a.body.code, 0)
    }
    const active = await call(base, 'POST', '/api/v1/member/redeem', { token: demo.token, body: { code: 'QM-TRIAL-500' } })
    assert.equal(active.body.data.errorCode, 'ACTIVE_EXISTS')
  })

  test('control: free traffic and the paid flag of a member', async () => {
    const dev = deviceId('redeem-errors') // the device lapsed signs in with elsewhere (three at most)
    const tok = await signIn(base, 'lapsed', 'lapsed1234', dev)
    const ticket = () => call(base, 'POST', '/api/connection/ticket', { token: tok.token, headers: ticketHeaders, body: { deviceId: dev, nodeId: 102, platform: 'Windows' } })
    const records = async () => (await call(base, 'GET', '/api/v1/member/redeem/records', { token: tok.token })).body.data
    const paid = async () => (await call(base, 'GET', '/api/v1/me/subscription', { token: tok.token })).body.data.paidVpnAccessEnabled
    assert.equal((await control('PUT', '/members/lapsed/free-traffic', { grantedMb: 100, usedMb: 40 })).body.data.remainingMb, 60)
    assert.equal((await records()).remainingMb, 60)
    assert.equal((await ticket()).status, 200)
    await control('PUT', '/members/lapsed/free-traffic', { usedMb: 100 })
    const r = await records()
    assert.deepEqual([r.remainingMb, r.records[0].status], [0, 'USED_UP'])
    assert.equal((await ticket()).body.data.errorCode, 'NO_ENTITLEMENT')
    assert.equal(await paid(), false)
    await control('PUT', '/members/lapsed/paid', { paidVpnAccessEnabled: true })
    assert.equal(await paid(), true)
    await control('PUT', '/members/lapsed/paid', { paidVpnAccessEnabled: null })
    assert.equal(await paid(), false)
    assert.equal((await control('PUT', '/members/lapsed/paid', { paidVpnAccessEnabled: 'yes' })).status, 422)
    // A member without a subscription answers one while its flag is set by hand.
    const free = await signIn(base, 'free', 'free1234', deviceId('ent-free'))
    const freeSub = () => call(base, 'GET', '/api/v1/me/subscription', { token: free.token })
    await control('PUT', '/members/free/paid', { paidVpnAccessEnabled: true })
    assert.deepEqual([(await freeSub()).body.data.status, (await freeSub()).body.data.paidVpnAccessEnabled], ['NO_SUBSCRIPTION', true])
    await control('PUT', '/members/free/paid', { paidVpnAccessEnabled: null })
    assert.equal((await freeSub()).status, 404)
    assert.equal((await control('PUT', '/members/lapsed/free-traffic', { usedMb: -1 })).status, 422)
    await control('PUT', '/members/lapsed/free-traffic', { grantedMb: 0, usedMb: 0 })
  })

  test('version check answers by version and needs the brand', async () => {
    const q = (v: string) => `/api/client/version-check?platform=windows&version=${v}&brand=qira_morvik`
    const brand = { 'x-brand': 'qira_morvik' }
    await control('PUT', '/settings', { latestVersion: '2.0.160', minVersion: '2.0.100' })
    try {
      for (const [v, status] of [['2.0.160', 'ok'], ['2.0.153', 'recommend_update'], ['2.0.99', 'force_update']]) {
        const a = await call(base, 'GET', q(v!), { clientHeaders: false, headers: brand })
        assert.deepEqual([a.status, a.body.code, a.body.data.status, a.body.data.latestVersion], [200, 0, status, '2.0.160'], v)
      }
      const noBrand = await call(base, 'GET', q('2.0.153'), { clientHeaders: false })
      assert.deepEqual([noBrand.status, noBrand.body.data.errorCode], [400, 'BRAND_MISMATCH'])
    } finally {
      await control('PUT', '/settings', { latestVersion: '2.0.153', minVersion: '2.0.0' })
    }
  })

  test('mirror objects decrypt to the website list; a mirror can serve garbage', async () => {
    const { mirrorKey, mirrorIv, websiteUrls } = (await control('GET', '/settings')).body.data
    for (const path of ['/mirrors/prod/oss', '/mirrors/prod/s3', '/mirrors/uat/gitlab']) {
      const res = await fetch(base + path)
      assert.equal(res.status, 200)
      assert.deepEqual(JSON.parse(decryptMirrorPayload(await res.text(), mirrorKey, mirrorIv)).websiteUrls, websiteUrls)
    }
    await control('PUT', '/mirrors/prod/s3', { raw: 'not base64 at all', status: 200 })
    assert.equal(await (await fetch(`${base}/mirrors/prod/s3`)).text(), 'not base64 at all')
    await control('PUT', '/mirrors/prod/oss', { websiteUrls: ['http://bad.example/'] })
    const other = JSON.parse(decryptMirrorPayload(await (await fetch(`${base}/mirrors/prod/oss`)).text(), mirrorKey, mirrorIv))
    assert.deepEqual(other.websiteUrls, ['http://bad.example/'])
    await control('DELETE', '/mirrors/prod/s3')
    await control('DELETE', '/mirrors/prod/oss')
  })

  test('mirror objects are signed unless a mirror is told otherwise; a mirror can hang', async () => {
    const { mirrorKey, mirrorIv, websiteUrls } = (await control('GET', '/settings')).body.data
    const { algorithm, publicKey } = (await control('GET', '/mirror-signing-key')).body.data
    assert.equal(algorithm, 'Ed25519')
    const key = createPublicKey({ key: Buffer.from(publicKey, 'base64'), format: 'der', type: 'spki' })
    const read = async (path: string) => JSON.parse(decryptMirrorPayload(await (await fetch(base + path)).text(), mirrorKey, mirrorIv))
    const signedBy = (p: { websiteUrls: string[]; sig: string }) =>
      verify(null, Buffer.from(mirrorSignedText(p.websiteUrls)), key, Buffer.from(p.sig, 'base64'))
    const good = await read('/mirrors/uat/oss')
    assert.deepEqual(good.websiteUrls, websiteUrls)
    assert.equal(signedBy(good), true)
    await control('PUT', '/mirrors/uat/s3', { signature: 'bad' })
    assert.equal(signedBy(await read('/mirrors/uat/s3')), false)
    await control('PUT', '/mirrors/uat/s3', { signature: 'none' })
    assert.equal('sig' in (await read('/mirrors/uat/s3')), false)
    assert.equal((await control('PUT', '/mirrors/uat/s3', { signature: 'maybe' })).status, 422)
    await control('PUT', '/mirrors/uat/gitlab', { hang: true })
    await assert.rejects(fetch(`${base}/mirrors/uat/gitlab`, { signal: AbortSignal.timeout(300) }))
    for (const src of ['s3', 'gitlab']) await control('DELETE', `/mirrors/uat/${src}`)
    assert.equal(signedBy(await read('/mirrors/uat/gitlab')), true)
  })

  test('the content-reach lists can be set through the control interface', async () => {
    const before = (await call(base, 'GET', '/api/client/content-reach-config', { token: demo.token })).body.data
    const live = [{ label: 'x', host: 'live.example.cn' }, { host: '' }]
    await control('PUT', '/content-reach', { version: 9, livestreamReachSites: live })
    const got = await call(base, 'GET', '/api/client/content-reach-config', { token: demo.token })
    assert.deepEqual(got.body.data, { livestreamReachSites: live, fiveSites: [{ label: 'five-1', host: 'partner-one.example' }], version: 9 })
    assert.equal((await control('PUT', '/content-reach', { fiveSites: 'no' })).status, 422)
    await control('PUT', '/content-reach', before)
  })

  test('the control interface counts requests per route name, faulted ones included', async () => {
    await control('DELETE', '/calls')
    await control('PUT', '/faults', { calls: { 'GET /api/client/content-reach-config': { status: 500 } } })
    for (let i = 0; i < 2; i++) await call(base, 'GET', '/api/client/content-reach-config', { token: demo.token })
    await fetch(`${base}/mirrors/uat/oss`)
    await call(base, 'GET', '/api/no-such-call', { token: demo.token })
    await control('GET', '/health')
    assert.deepEqual((await control('GET', '/calls')).body.data.calls, { 'GET /api/client/content-reach-config': 2, 'GET /mirrors/:env/:source': 1 })
    await control('DELETE', '/calls')
    assert.deepEqual((await control('GET', '/calls')).body.data.calls, {})
  })

  test('node probe endpoints are real listeners; a closed node refuses, an unresponsive one never answers', async () => {
    const nodes = (await call(base, 'GET', '/api/v1/member/nodes', { token: demo.token, headers: ticketHeaders })).body.data.nodes
    // true: connected; false: refused; null: no answer within 400 ms.
    const tryConnect = (port: number) =>
      new Promise<boolean | null>((resolve) => {
        const s = connect({ host: '127.0.0.1', port }, () => (s.destroy(), resolve(true)))
        s.on('error', () => resolve(false))
        setTimeout(() => (s.destroy(), resolve(null)), 400)
      })
    const byId = new Map(nodes.map((n: any) => [n.nodeId, n]))
    assert.equal(await tryConnect((byId.get(101) as any).probePort), true)
    assert.equal(await tryConnect((byId.get(105) as any).probePort), false)
    assert.equal((byId.get(106) as any).probeIp, null)
    assert.equal(await tryConnect((byId.get(107) as any).probePort), null, 'the unresponsive node lets a connect run into its time-out')
    await control('PUT', '/nodes/105', { probe: 'open' })
    const port = (await control('GET', '/nodes')).body.data.nodes.find((n: any) => n.nodeId === 105).probePort
    assert.equal(await tryConnect(port), true)
    await control('PUT', '/nodes/105', { probe: 'closed' })
    assert.equal(await tryConnect(port), false)
  })
})

describe('bad input', () => {
  test('gets the envelope a real service gives, never a crash or a member answer without a token', async () => {
    const cases: [string, string, Parameters<typeof call>[3], number, string][] = [
      ['POST', '/api/v1/auth/login', { rawBody: '{"username":' }, 400, 'MALFORMED_JSON'],
      ['POST', '/api/v1/auth/login', { body: { username: 'demo' } }, 422, 'MEMBER_AUTH_INVALID_INPUT'],
      ['POST', '/api/v1/auth/login', { body: [1, 2] }, 422, 'MEMBER_AUTH_INVALID_INPUT'],
      ['POST', '/api/connection/ticket', { token: 'x', headers: ticketHeaders, rawBody: 'nope' }, 401, 'TOKEN_INVALID'],
      ['POST', '/api/connection/ticket', { token: demo.token, headers: ticketHeaders, body: { deviceId: demoDevice, platform: 'Windows' } }, 422, 'INVALID_REQUEST'],
      ['POST', '/api/connection/ticket', { token: demo.token, body: { deviceId: demoDevice, nodeId: 101, platform: 'Windows' } }, 400, 'TICKET_VERSION_REQUIRED'],
      ['POST', '/api/connection/ticket', { token: demo.token, headers: { 'x-member-ticket-version': '9' }, body: {} }, 400, 'TICKET_VERSION_UNSUPPORTED'],
      ['POST', '/api/connection/ticket', { token: demo.token, headers: ticketHeaders, body: { deviceId: deviceId('other'), nodeId: 101, platform: 'Windows' } }, 403, 'DEVICE_POLICY_RESTRICTED'],
      ['POST', '/api/connection/ticket', { token: demo.token, headers: ticketHeaders, body: { deviceId: demoDevice, nodeId: 999, platform: 'Windows' } }, 404, 'NODE_NOT_FOUND'],
      ['GET', '/api/v1/me/subscription', {}, 401, 'TOKEN_MISSING'],
      ['GET', '/api/v1/me/subscription', { token: demo.token.slice(0, -3) + 'AAA' }, 401, 'TOKEN_INVALID'],
      ['GET', '/api/v1/me/subscription', { token: demo.token, clientHeaders: false }, 400, 'CLIENT_HEADERS_REQUIRED'],
      ['GET', '/api/v1/me/subscription', { token: demo.token, headers: { 'x-brand': 'someone_else' } }, 400, 'BRAND_MISMATCH'],
      ['GET', '/api/v1/no/such/call', { token: demo.token }, 404, 'NOT_FOUND'],
      ['PUT', '/api/v1/me/subscription', { token: demo.token }, 405, 'METHOD_NOT_ALLOWED'],
      ['GET', '/api/../control/members', {}, 404, 'NOT_FOUND'],
      ['GET', '/api/%2e%2e/control/members', {}, 404, 'NOT_FOUND'],
      ['DELETE', '/api/v1/account/devices/abc', { token: demo.token }, 422, 'INVALID_REQUEST'],
      ['GET', '/api/v1/payment-orders?limit=x', { token: demo.token }, 422, 'INVALID_REQUEST'],
      ['POST', '/api/client/logs/report', { token: demo.token, rawBody: 'xx', headers: { 'content-encoding': 'gzip' } }, 400, 'MALFORMED_JSON'],
    ]
    for (const [method, path, opts, status, errorCode] of cases) {
      // fetch normalises dot segments itself; send those paths raw.
      const a = path.includes('..') || path.includes('%2e') ? await rawGet(path) : await call(base, method, path, opts)
      assert.deepEqual([a.status, a.body.code, a.body.data?.errorCode], [status, status, errorCode], `${method} ${path}`)
      assert.equal(typeof a.body.msg, 'string')
    }
    assert.equal((await control('GET', '/health')).status, 200, 'still serving')
    const fromPage = await call(base, 'POST', '/control/members/demo/revoke', { clientHeaders: false, headers: { origin: 'https://site.example' } })
    assert.equal(fromPage.status, 403, 'a browser page cannot drive the control interface')
  })
})

async function rawGet(path: string) {
  const { request } = await import('node:http')
  return new Promise<{ status: number; body: any }>((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: svc.port, path, method: 'GET' }, (res) => {
      let text = ''
      res.on('data', (c) => (text += c))
      res.on('end', () => resolve({ status: res.statusCode!, body: JSON.parse(text) }))
    })
    req.on('error', reject)
    req.end()
  })
}

describe('sign-in sessions', () => {
  test('the device limit: one idempotency key replaces one device, however often it is sent', async () => {
    const dev = deviceId('full-new-machine')
    const body = { username: 'full', password: 'full1234', deviceId: dev, platform: 'Windows', appVersion: '2.0.153' }
    const first = await call(base, 'POST', '/api/v1/auth/login', { body })
    assert.deepEqual([first.status, first.body.code, first.body.data.errorCode], [409, 409, 'DEVICE_LIMIT_REACHED'])
    const { challengeId, devices } = first.body.data
    assert.equal(devices.length, 3)
    assert.ok(devices.every((d: any) => Number.isInteger(d.authorizationId) && d.authorizationId > 0))

    // A device about to be replaced is signed in somewhere: its session must end.
    const victim = devices[0].authorizationId
    const members = (await control('GET', '/members')).body.data.members
    const victimDevice = members.find((m: any) => m.username === 'full').devices.find((d: any) => d.authorizationId === victim).deviceId
    const victimSession = await signIn(base, 'full', 'full1234', victimDevice)

    const replace = (key: string, selected: number) =>
      call(base, 'POST', '/api/v1/auth/device-limit/replace', {
        headers: { 'idempotency-key': key },
        body: { challengeId, selectedAuthorizationId: selected, deviceId: dev, platform: 'Windows', appVersion: '2.0.153' },
      })
    const a = await replace('key-1', victim)
    const b = await replace('key-1', victim)
    assert.equal(a.status, 200, a.text)
    assert.equal(b.text, a.text, 'the repeat gets the same answer')
    const other = await replace('key-2', devices[1].authorizationId)
    assert.deepEqual([other.status, other.body.data.errorCode], [400, 'INVALID_MEMBER_DEVICE_CHALLENGE'])
    const reused = await replace('key-1', devices[1].authorizationId)
    assert.deepEqual([reused.status, reused.body.data.errorCode], [422, 'IDEMPOTENCY_KEY_REUSED'])

    const list = await call(base, 'GET', '/api/v1/account/devices', { token: a.body.data.token })
    const ids = list.body.data.devices.map((d: any) => d.authorizationId)
    assert.equal(ids.length, 3, 'one device replaced, not two')
    assert.ok(!ids.includes(victim) && ids.includes(devices[1].authorizationId) && ids.includes(devices[2].authorizationId))
    const gone = await call(base, 'GET', '/api/v1/me/subscription', { token: victimSession.token })
    assert.deepEqual([gone.status, gone.body.data.errorCode], [401, 'DEVICE_SESSION_REVOKED'])
    const missingKey = await call(base, 'POST', '/api/v1/auth/device-limit/replace', { body: { challengeId } })
    assert.equal(missingKey.body.data.errorCode, 'IDEMPOTENCY_KEY_REQUIRED')
  })

  test('an expired token answers 401, a refresh brings a new one, the old refresh token is spent', async () => {
    await control('PUT', '/settings', { accessTokenTtlSeconds: 1 })
    const dev = deviceId('expiry')
    const tok = await signIn(base, 'demo', 'demo1234', dev)
    await control('PUT', '/settings', { accessTokenTtlSeconds: 300 })
    assert.equal(tok.expiresIn, 1)
    await sleep(1100)
    const expired = await call(base, 'GET', '/api/v1/account/profile', { token: tok.token })
    assert.deepEqual([expired.status, expired.body.code, expired.body.data.errorCode], [401, 401, 'TOKEN_EXPIRED'])

    const r = await call<AuthTokenData>(base, 'POST', '/api/v1/auth/refresh', { body: { refreshToken: tok.refreshToken, deviceId: dev } })
    assert.equal(r.status, 200, r.text)
    assert.notEqual(r.body.data.refreshToken, tok.refreshToken)
    assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token: r.body.data.token })).status, 200)
    const spent = await call(base, 'POST', '/api/v1/auth/refresh', { body: { refreshToken: tok.refreshToken, deviceId: dev } })
    assert.deepEqual([spent.status, spent.body.data.errorCode], [401, 'REFRESH_TOKEN_INVALID'])
    const otherDevice = await call(base, 'POST', '/api/v1/auth/refresh', { body: { refreshToken: r.body.data.refreshToken, deviceId: deviceId('thief') } })
    assert.equal(otherDevice.status, 401)

    // Forced expiry through the control interface works on a long-lived token too.
    await control('POST', '/members/demo/expire')
    assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token: r.body.data.token })).body.data.errorCode, 'TOKEN_EXPIRED')
    demo = await signIn(base, 'demo', 'demo1234', demoDevice)
  })

  test('revocation signs the device out: member calls and refresh answer DEVICE_SESSION_REVOKED', async () => {
    const dev = deviceId('revoked')
    const tok = await signIn(base, 'quota', 'quota1234', dev)
    await control('POST', '/members/quota/revoke')
    const a = await call(base, 'GET', '/api/v1/me/subscription/usage', { token: tok.token })
    const r = await call(base, 'POST', '/api/v1/auth/refresh', { body: { refreshToken: tok.refreshToken, deviceId: dev } })
    assert.deepEqual([a.status, a.body.data.errorCode, r.status, r.body.data.errorCode], [401, 'DEVICE_SESSION_REVOKED', 401, 'REFRESH_TOKEN_INVALID'])
  })

  test('removing the current device ends its session; a wrong password is refused', async () => {
    const dev = deviceId('remove-me')
    const tok = await signIn(base, 'lapsed', 'lapsed1234', dev)
    const me = (await call(base, 'GET', '/api/v1/account/devices', { token: tok.token })).body.data.devices.find((d: any) => d.currentDevice)
    const del = await call(base, 'DELETE', `/api/v1/account/devices/${me.authorizationId}`, { token: tok.token })
    assert.deepEqual([del.status, del.body.data.removed], [200, true])
    assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token: tok.token })).body.data.errorCode, 'DEVICE_SESSION_REVOKED')
    const bad = await call(base, 'POST', '/api/v1/auth/login', { body: { username: 'lapsed', password: 'wrong1234', deviceId: dev, platform: 'Windows', appVersion: '2.0.153' } })
    assert.deepEqual([bad.status, bad.body.code, bad.body.data.errorCode], [401, 401, 'LOGIN_INVALID'])
  })

  test('registration with an e-mail code read through the control interface; forgotten and reset password', async () => {
    const email = 'new.member@qiramorvik.example'
    const dev = deviceId('register')
    const sent = await call(base, 'POST', '/api/v1/auth/member-registration/email-verifications', { body: { email: ` ${email} ` } })
    assert.deepEqual([sent.status, sent.body.data.cooldownSeconds], [200, 60])
    const resend = await call(base, 'POST', '/api/v1/auth/member-registration/email-verifications', { body: { email } })
    assert.deepEqual([resend.status, resend.body.data.errorCode], [429, 'RATE_LIMITED'])
    const code = (await control('GET', `/email-codes?email=${email}`)).body.data.codes[0].code
    assert.match(code, /^\d{6}$/)
    const reg = { username: 'newbie1', email, password: 'secret123', deviceId: dev, platform: 'Windows', appVersion: '2.0.153' }
    const wrong = await call(base, 'POST', '/api/v1/auth/member-registration', { body: { ...reg, verificationCode: code === '000000' ? '111111' : '000000' } })
    assert.equal(wrong.body.data.errorCode, 'MEMBER_EMAIL_VERIFICATION_INVALID')
    const badName = await call(base, 'POST', '/api/v1/auth/member-registration', { body: { ...reg, username: '0abc', verificationCode: code } })
    assert.equal(badName.body.data.errorCode, 'USERNAME_INVALID')
    const ok = await call(base, 'POST', '/api/v1/auth/member-registration', { body: { ...reg, verificationCode: code } })
    assert.equal(ok.status, 200, ok.text)
    assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token: ok.body.data.token })).body.data.username, 'newbie1')

    const forgot = (address: string) => call(base, 'POST', '/api/v1/auth/forgot-password', { body: { email: address } })
    const unknown = [await forgot('nobody@qiramorvik.example'), await forgot('nobody@qiramorvik.example')]
    const known = [await forgot(email), await forgot(email)]
    assert.deepEqual(unknown.map((a) => [a.status, a.text]), known.map((a) => [a.status, a.text]), 'the answers do not tell whether the address is registered')
    assert.deepEqual(known.map((a) => a.status), [200, 429])
    const resetCode = (await control('GET', `/email-codes?email=${email}`)).body.data.codes.find((c: any) => c.purpose === 'reset').code
    const reset = await call(base, 'POST', '/api/v1/auth/reset-password', { body: { email, verificationCode: resetCode, newPassword: 'changed456' } })
    assert.deepEqual([reset.status, reset.body.data.status], [200, 'RESET_PASSWORD_SUCCESS'])
    assert.equal((await call(base, 'GET', '/api/v1/account/profile', { token: ok.body.data.token })).status, 401, 'old sessions end')
    await signIn(base, 'newbie1', 'changed456', dev)
    const again = await call(base, 'POST', '/api/v1/auth/reset-password', { body: { email, verificationCode: resetCode, newPassword: 'changed789' } })
    assert.equal(again.body.data.errorCode, 'RESET_CODE_INVALID', 'a code works once')
  })

  test('the legacy session refreshes and logs out', async () => {
    const legacy = (await control('POST', '/members/demo/legacy-session')).body.data
    const r = await call(base, 'POST', '/api/auth/refresh', { body: { refreshToken: legacy.refreshToken } })
    assert.equal(r.status, 200, r.text)
    await call(base, 'POST', '/api/auth/logout', { token: r.body.data.token, body: { refreshToken: r.body.data.refreshToken } })
    assert.equal((await call(base, 'POST', '/api/auth/refresh', { body: { refreshToken: r.body.data.refreshToken } })).status, 401)
  })
})

describe('store', () => {
  test('an order moves from unpaid to paid and extends the subscription; creation is idempotent per key', async () => {
    await control('PUT', '/settings', { orderSettleSeconds: 3600 })
    const dev = deviceId('buyer')
    const tok = await signIn(base, 'lapsed', 'lapsed1234', dev)
    const product = (await call(base, 'GET', '/api/v1/subscription/products?locale=zh-CN', { token: tok.token })).body.data.items[0]
    const body = { productId: product.productId, planVersion: product.planVersion, priceSnapshotId: product.priceSnapshotId, paymentMethod: 'ALIPAYH5', deviceId: dev, idempotencyKey: 'attempt-1', locale: 'zh-CN' }
    const a = await call(base, 'POST', '/api/v1/payment-orders', { token: tok.token, body })
    const b = await call(base, 'POST', '/api/v1/payment-orders', { token: tok.token, body })
    assert.equal(a.status, 200, a.text)
    assert.equal(b.body.data.orderId, a.body.data.orderId)
    assert.deepEqual([a.body.data.paymentStatus, a.body.data.availableActions], ['OPEN_UNPAID', ['CONTINUE_PAYMENT']])
    assert.match(a.body.data.cashierUrl, /^https:\/\//)
    const byAttempt = await call(base, 'GET', '/api/v1/payment-orders/by-attempt/attempt-1', { token: tok.token })
    assert.equal(byAttempt.body.data.orderId, a.body.data.orderId)
    assert.equal((await call(base, 'GET', '/api/v1/payment-orders/by-attempt/nope', { token: tok.token })).body.data.errorCode, 'PAYMENT_ATTEMPT_NOT_FOUND')

    await control('PUT', '/settings', { orderSettleSeconds: 0 })
    const paid = await call(base, 'GET', `/api/v1/payment-orders/${a.body.data.orderId}`, { token: tok.token })
    assert.deepEqual([paid.body.data.paymentStatus, paid.body.data.entitlementStatus, paid.body.data.grantStatus], ['PAID', 'APPLIED', 'APPLIED'])
    const sub = (await call(base, 'GET', '/api/v1/me/subscription', { token: tok.token })).body.data
    assert.deepEqual([sub.status, sub.subscriptionVersion], ['ACTIVE', paid.body.data.appliedSubscriptionVersion])
    assert.equal((await call(base, 'GET', `/api/v1/payment-orders/${a.body.data.orderId}`, { token: demo.token })).status, 404, "another member's order")
    await control('PUT', '/settings', { orderSettleSeconds: 20 })
  })

  test('the quota reset needs a preview and restores the period quota', async () => {
    await control('PUT', '/settings', { orderSettleSeconds: 0 })
    const dev = deviceId('reset-buyer')
    const tok = await signIn(base, 'quota', 'quota1234', dev)
    const reset = (await call(base, 'GET', '/api/v1/subscription/products', { token: tok.token })).body.data.items.find((p: any) => p.productId === 'TRAFFIC_RESET')
    const draft = { productId: 'TRAFFIC_RESET', planVersion: reset.planVersion, priceSnapshotId: reset.priceSnapshotId, paymentMethod: 'WECHAT', deviceId: dev, locale: 'zh-CN' }
    const direct = await call(base, 'POST', '/api/v1/payment-orders', { token: tok.token, body: { ...draft, idempotencyKey: 'r-0' } })
    assert.equal(direct.body.data.errorCode, 'CHECKOUT_REQUIRED')
    const oldContract = await call(base, 'POST', '/api/v1/payment-orders/preview', { token: tok.token, body: draft })
    assert.equal(oldContract.body.data.errorCode, 'RESET_CONTRACT_UPGRADE_REQUIRED')
    const pv = await call(base, 'POST', '/api/v1/payment-orders/preview', { token: tok.token, body: { ...draft, resetContractVersion: 3 } })
    assert.equal(pv.status, 200, pv.text)
    assert.equal(pv.body.data.quotaSnapshot.version, 3)
    const order = await call(base, 'POST', '/api/v1/payment-orders', { token: tok.token, body: { checkoutId: pv.body.data.checkoutId, deviceId: dev, idempotencyKey: 'r-1' } })
    assert.equal(order.status, 200, order.text)
    const twice = await call(base, 'POST', '/api/v1/payment-orders', { token: tok.token, body: { checkoutId: pv.body.data.checkoutId, deviceId: dev, idempotencyKey: 'r-2' } })
    assert.equal(twice.body.data.errorCode, 'CHECKOUT_ALREADY_SUBMITTED')
    const usage = (await call(base, 'GET', '/api/v1/me/subscription/usage', { token: tok.token })).body.data
    assert.deepEqual([usage.availableBytes, usage.resetCount], [usage.baseQuotaBytes, 1])
    await control('PUT', '/settings', { orderSettleSeconds: 20 })
    await control('POST', '/reset')
    demo = await signIn(base, 'demo', 'demo1234', demoDevice)
  })

  test('a product set not for sale is listed as such and refused; purchases carry their payment time in the history', async () => {
    await control('PUT', '/settings', { unsalableProducts: ['MONTHLY'] })
    const items = (await call(base, 'GET', '/api/v1/subscription/products?locale=zh-CN', { token: demo.token })).body.data.items
    const monthly = items.find((p: any) => p.productId === 'MONTHLY')
    assert.deepEqual(items.map((p: any) => p.salability), ['UNAVAILABLE', 'AVAILABLE', 'AVAILABLE', 'AVAILABLE'])
    const body = { productId: 'MONTHLY', planVersion: monthly.planVersion, priceSnapshotId: monthly.priceSnapshotId, paymentMethod: 'ALIPAYH5', deviceId: demoDevice, idempotencyKey: 'unsalable-1', locale: 'zh-CN' }
    const a = await call(base, 'POST', '/api/v1/payment-orders', { token: demo.token, body })
    await control('PUT', '/settings', { unsalableProducts: [] })
    assert.deepEqual([a.status, a.body.data.errorCode], [409, 'PRODUCT_NOT_SALABLE'])
    const history = (await call(base, 'GET', '/api/v1/me/subscription/history?limit=20', { token: demo.token })).body.data.items
    assert.match(history[0].payment.paidAt, /^\d{4}-\d\d-\d\dT/)
  })

  test('a fault step after the call: the order is made, the answer says PAYMENT_CREATE_UNKNOWN, the key finds it', async () => {
    const product = (await call(base, 'GET', '/api/v1/subscription/products', { token: demo.token })).body.data.items[1]
    const body = { productId: product.productId, planVersion: product.planVersion, priceSnapshotId: product.priceSnapshotId, paymentMethod: 'ALIPAYH5', deviceId: demoDevice, idempotencyKey: 'after-call-1', locale: 'zh-CN' }
    await control('PUT', '/faults', { calls: { 'POST /api/v1/payment-orders': { afterCall: true, status: 409, errorCode: 'PAYMENT_CREATE_UNKNOWN' } } })
    const before = (await control('GET', '/orders')).body.data.orders.length
    const a = await call(base, 'POST', '/api/v1/payment-orders', { token: demo.token, body })
    assert.deepEqual([a.status, a.body.data.errorCode], [409, 'PAYMENT_CREATE_UNKNOWN'])
    const found = await call(base, 'GET', '/api/v1/payment-orders/by-attempt/after-call-1', { token: demo.token })
    assert.equal(found.status, 200, found.text)
    const again = await call(base, 'POST', '/api/v1/payment-orders', { token: demo.token, body })
    assert.equal(again.body.data.orderId, found.body.data.orderId)
    assert.equal((await control('GET', '/orders')).body.data.orders.length, before + 1)
  })

  test('with purchasing switched off every purchase call answers PAYMENT_DISABLED', async () => {
    await control('PUT', '/settings', { purchaseEnabled: false })
    const a = await call(base, 'POST', '/api/v1/payment-orders/preview', { token: demo.token, body: {} })
    const cfg = await call(base, 'GET', '/api/v1/member/payment-config', { token: demo.token })
    await control('PUT', '/settings', { purchaseEnabled: true })
    assert.deepEqual([a.status, a.body.data.errorCode, cfg.body.data.purchaseEnabled], [403, 'PAYMENT_DISABLED', false])
  })
})

describe('reports', () => {
  test('a gzip log report is stored and readable through the control interface', async () => {
    const report = { trigger: 'manual', systemInfo: { platform: 'linux', vpnStatus: 'connected', appVersion: '2.0.153' }, logs: [{ source: 'app', content: 'line 1\nline 2', endTime: new Date().toISOString() }] }
    const a = await call(base, 'POST', '/api/client/logs/report', { token: demo.token, rawBody: gzipSync(JSON.stringify(report)), headers: { 'content-encoding': 'gzip' } })
    assert.deepEqual([a.status, a.body.code, a.body.data.stored], [200, 0, 1])
    const stored = (await control('GET', '/reports')).body.data.reports.find((r: any) => r.id === a.body.data.id)
    assert.deepEqual([stored.gzip, stored.report], [true, report])
    const badSource = await call(base, 'POST', '/api/client/logs/report', { token: demo.token, body: { ...report, logs: [{ source: 'x', content: '', endTime: 't' }] } })
    assert.equal(badSource.status, 422)
  })

  test('connectivity events are taken one by one or in batches, duplicates counted once', async () => {
    const ev = (id: string) => ({ clientEventId: id, nodeId: 101, eventType: 'connect_success', protocol: 'sk6', platform: 'windows' })
    const ids = [crypto.randomUUID(), crypto.randomUUID()]
    const single = await call(base, 'POST', '/api/client/report-connectivity', { token: demo.token, clientHeaders: false, body: ev(ids[0]!) })
    assert.deepEqual(single.body.data, { accepted: 1, duplicates: 0 })
    const batch = await call(base, 'POST', '/api/client/report-connectivity', { token: demo.token, clientHeaders: false, body: { events: ids.map(ev) } })
    assert.deepEqual(batch.body.data, { accepted: 1, duplicates: 1 })
    const tooMany = await call(base, 'POST', '/api/client/report-connectivity', { token: demo.token, clientHeaders: false, body: { events: Array.from({ length: 51 }, () => ev(crypto.randomUUID())) } })
    assert.equal(tooMany.status, 400)
    const noToken = await call(base, 'POST', '/api/client/report-connectivity', { clientHeaders: false, body: ev(crypto.randomUUID()) })
    assert.equal(noToken.status, 401)
  })
})

describe('robustness', () => {
  test('no call answers 500 or anything but an envelope, whatever body it is sent', async () => {
    const bodies = ['null', '[]', '"text"', '42', '{"deviceId":{},"nodeId":"1","code":[],"events":{},"logs":"x","checkoutId":1}', '{"events":[null]}', '{}']
    for (const name of svc.routeNames) {
      const [method, pattern] = name.split(' ') as [string, string]
      const path = pattern.replace(/:[A-Za-z]+/g, (p) => (p === ':env' ? 'prod' : p === ':source' ? 'oss' : '123'))
      for (const rawBody of method === 'GET' ? [undefined] : bodies) {
        const a = await call(base, method, path, { token: demo.token, headers: { ...ticketHeaders, 'x-brand': 'qira_morvik', 'idempotency-key': 'k' }, rawBody })
        assert.ok(a.status < 500, `${name} ${rawBody}: ${a.status} ${a.text}`)
        if (!path.startsWith('/mirrors/')) assert.equal(typeof a.body.code, 'number', `${name} ${rawBody}: ${a.text}`)
      }
    }
    for (const rawBody of ['null', '[]', '{"settings":null}']) {
      assert.ok((await call(base, 'POST', '/control/reset', { rawBody, clientHeaders: false })).status < 500)
    }
    demo = await signIn(base, 'demo', 'demo1234', demoDevice)
  })
})
