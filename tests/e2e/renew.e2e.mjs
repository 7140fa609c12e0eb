// End-to-end: a connection outlives its tickets. The real window against the service stand-in
// (short ticket lifetime) and the `sbox` stand-in, whose profile dump shows what the tunnel runs:
// renewed tickets are swapped into the running profile through sbox.rebuildProfile without a
// close, a mode switch afterwards still carries the newest credentials, and scripted entitlement
// refusals from two connections lead to one new ticket and one swap.
// Usage: node renew.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR. Writes
// "<passed> <failed>" into the results file.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { click, clickText, connectFromHome, fill, q, runSuite, runWithStandin, signInIfNeeded, sleep, startServiceStandin, waitText } from './harness.mjs'
import { freeTcpUdpPort, reachTargets } from './peers.mjs'

const resultsFile = process.argv[2]
const standinLog = join(process.env.LOCALAPPDATA, 'sbox-standin.log')
const dumpFile = join(process.env.LOCALAPPDATA, 'sbox-profiles.jsonl')
const lines = (f) => (existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [])
const requests = (method) => lines(standinLog).filter((l) => l.includes(`method=${method} `)).length
// The session tokens of the sk6 legs of every profile the tunnel took, in order (sorted).
const dumpedTokens = () =>
  lines(dumpFile).map((l) => {
    const p = JSON.parse(l)
    return [...new Set((p.outbounds ?? []).filter((o) => o.type === 'sk6' && o.token).map((o) => o.token))].sort()
  })

async function waitUntil(what, fn, ms) {
  const end = Date.now() + ms
  while (Date.now() < end) {
    if (fn()) return
    await sleep(250)
  }
  throw new Error(`timed out waiting for ${what}`)
}

let svc
const ticketCalls = async () => (await svc.control('GET', '/calls')).calls['POST /api/connection/ticket'] ?? 0

const renewTests = [
  ['three ticket expiries pass with each new token swapped into the running tunnel, never closed', async (s) => {
    await signInIfNeeded(s)
    await connectFromHome(s)
    assert.equal(requests('sbox.open'), 1)
    // Lifetime 20 s, renewed 5 s before the end: about every 15 s.
    await waitUntil('three swaps', () => requests('sbox.rebuildProfile') >= 3, 90000)
    const tokens = dumpedTokens()
    assert.equal(tokens.length, 4, 'the profile set at connect and three rebuilt ones')
    const seen = new Set()
    // Each sk6 leg has its own session token; every swap replaces all of them.
    for (const t of tokens) {
      assert.ok(t.length >= 1, 'the profile has sk6 legs with tokens')
      assert.ok(t.every((x) => !seen.has(x)), 'every swap carries only tokens not seen before')
      for (const x of t) seen.add(x)
    }
    assert.equal(requests('sbox.close'), 0, 'the tunnel was never closed')
    assert.equal(requests('sbox.open'), 1, 'nor opened again')
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 5000)
  }],

  ['a mode switch after the renewals reaches the running tunnel with the newest token', async (s) => {
    await svc.control('PUT', '/settings', { ticketTtlSeconds: 600 })
    // Let a renewal under way end, then switch.
    await sleep(2000)
    const before = dumpedTokens()
    await clickText(s, '.qm-tab', '设置')
    await clickText(s, 'button.qm-row', '连接模式')
    await s.waitFor(`return !!${q('[data-testid=overlay-connMode]')}`)
    const smart = await s.run(`return [...document.querySelectorAll('[data-testid=overlay-connMode] .qm-mode')].some((x) => x.textContent.includes('智能模式') && x.getAttribute('aria-checked') === 'true')`)
    await clickText(s, '[data-testid=overlay-connMode] .qm-mode', smart ? '全局模式' : '智能模式')
    await waitUntil('the mode profile', () => dumpedTokens().length > before.length, 30000)
    const tokens = dumpedTokens()
    assert.deepEqual(tokens.at(-1), before.at(-1), 'the mode profile carries the newest token')
    const profile = JSON.parse(lines(dumpFile).at(-1))
    assert.equal(JSON.stringify(profile.route ?? {}).includes('geoip-cn'), !smart, 'the other mode reached the tunnel')
    assert.equal(requests('sbox.close'), 0)
    await clickText(s, '.qm-tab', '首页')
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 5000)
  }],
]

const refusalTests = [
  ['refusals from two connections after the grace lead to one new ticket and one swap', async (s) => {
    await signInIfNeeded(s)
    await connectFromHome(s)
    const tickets = await ticketCalls()
    const swaps = requests('sbox.rebuildProfile')
    // The script refuses two connections 35 s into the log stream; the fetch follows 1-10 s later.
    await waitUntil('the swap', () => requests('sbox.rebuildProfile') > swaps, 70000)
    await sleep(3000)
    assert.equal(await ticketCalls(), tickets + 1, 'one ticket for the trigger')
    assert.equal(requests('sbox.rebuildProfile'), swaps + 1, 'one swap')
    assert.equal(requests('sbox.close'), 0)
    const tokens = dumpedTokens()
    assert.notDeepEqual(tokens.at(-1), tokens.at(-2), 'the swapped profile carries the new token')
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 5000)
  }],
]

// The helper cannot rebuild a running tunnel ("not implemented"): a renewal closes and opens it.
// Then every ticket draws a new 8-character Reality shortId: the swap is refused before any
// rebuild, and the tunnel is closed and opened once the ticket has run out.
const reopenTests = [
  ['a renewal the helper cannot rebuild closes and opens the tunnel', async (s) => {
    await signInIfNeeded(s)
    await connectFromHome(s)
    await waitUntil('the reopen', () => requests('sbox.open') >= 2, 60000)
    assert.ok(requests('sbox.rebuildProfile') >= 1, 'the swap was tried first')
    assert.ok(requests('sbox.close') >= 1)
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
  }],
  ['a renewal that changes a short value is refused and the tunnel reopens at the expiry', async (s) => {
    await svc.control('PUT', '/settings', { freshShortId: true })
    // From the first ticket with a fresh shortId on, no renewal reaches the helper.
    const tickets = await ticketCalls()
    const end = Date.now() + 60000
    while (Date.now() < end && (await ticketCalls()) === tickets) await sleep(250)
    assert.ok((await ticketCalls()) > tickets, 'a ticket was fetched')
    await sleep(2000)
    const opens = requests('sbox.open')
    const rebuilds = requests('sbox.rebuildProfile')
    // The ticket in use renews 15 s in (refused) and runs out at 20 s.
    await waitUntil('the reopen', () => requests('sbox.open') > opens, 45000)
    assert.equal(requests('sbox.rebuildProfile'), rebuilds, 'the refused swap never reached the helper')
    await waitText(s, '[data-testid=status-badge]', '安全连接中', 30000)
  }],
]

// Refusals keep coming after each new ticket: two cycles are made, and the third trigger gives up
// with the page that explains the line.
const giveupTests = [
  ['after two re-tickets the third trigger closes the tunnel with "当前线路不可用"', async (s) => {
    await signInIfNeeded(s)
    await connectFromHome(s)
    const tickets = await ticketCalls()
    await s.waitFor(`return !!${q('[data-testid=conn-error-title]')}`, 240000)
    assert.equal(await s.run(`return ${q('[data-testid=conn-error-title]')}.textContent.trim()`), '当前线路不可用')
    assert.equal(await s.run(`return ${q('[data-testid=conn-error]')}.dataset.code`), 'member_line_denied')
    assert.equal(await ticketCalls(), tickets + 2, 'one ticket per cycle, none for the give-up')
    assert.equal(requests('sbox.rebuildProfile'), 2, 'both tickets were swapped in')
    assert.equal(requests('sbox.close'), 1, 'the give-up closed the tunnel')
  }],
]

// The `free` member has nothing until a code is redeemed; a second code redeemed while connected
// puts a new ticket into the running tunnel at once.
const go = (s, hash) => s.run(`location.hash = ${JSON.stringify(hash)}; return true`)
async function redeem(s, code) {
  await go(s, '#/redeem')
  await s.waitFor(`return !!${q('[data-testid=redeem-input]')}`)
  await fill(s, '[data-testid=redeem-input]', code)
  await click(s, '[data-testid=redeem-submit]')
  await s.waitFor(`return !!${q('[data-testid=redeem-success]')}`, 20000)
}
const redeemTests = [
  ['a code redeemed while connected swaps a new ticket in ("[VPN620] … outcome=renewed")', async (s) => {
    await signInIfNeeded(s)
    await go(s, '#/qira-devices')
    await s.waitFor(`return !!${q('[data-testid=sign-out]')}`)
    await click(s, '[data-testid=sign-out]')
    await click(s, '[data-testid=signout-confirm]')
    await s.waitFor(`return !!${q('#login-username')}`)
    await fill(s, '#login-username', 'free')
    await fill(s, '#login-password', 'free1234')
    await click(s, '[data-testid=login-submit]')
    await s.waitFor(`return !!${q('[data-testid=tab-home]')}`)
    await redeem(s, 'QM-TRIAL-500')
    await go(s, '#/qira')
    await signInIfNeeded(s)
    await connectFromHome(s)
    const tickets = await ticketCalls()
    const swaps = requests('sbox.rebuildProfile')
    await redeem(s, 'QM-FREE-10GB')
    await waitUntil('the swap', () => requests('sbox.rebuildProfile') > swaps, 20000)
    assert.equal(await ticketCalls(), tickets + 1)
    assert.equal(requests('sbox.close'), 0)
    await go(s, '#/qira')
    await clickText(s, '.qm-tab', '设置')
    await clickText(s, '.qm-grid-btn', '日志')
    await s.waitFor(`return /\\[VPN620\\] reticket why=redeem outcome=renewed node=\\d+ ms=\\d+ swap=applied/.test(${q('[data-testid=logs-text]')}?.textContent ?? '')`, 10000)
  }],
]

runSuite(resultsFile, async () => {
  svc = await startServiceStandin()
  const read = (file) => readFileSync(file, 'utf8').trim().split(' ').map(Number)
  process.env.SBOX_PROFILE_DUMP = dumpFile
  // These connections stay up for minutes: the reachability check must find its targets (on
  // loopback), or its verdict "blocked" would switch the node after 30 s and close the tunnel.
  const dir = mkdtempSync(join(tmpdir(), 'qm-renew-e2e-'))
  const reach = reachTargets(dir, await freeTcpUdpPort())
  try {
    await reach.start()
    process.env.QM_REACH_TARGETS = reach.file()
    await svc.control('PUT', '/settings', { ticketTtlSeconds: 20, refreshBeforeExpirySeconds: 15 })
    await runWithStandin(resultsFile, 'renew', renewTests, { standinLog })
    const [p1, f1] = read(resultsFile)

    writeFileSync(standinLog, '')
    writeFileSync(dumpFile, '')
    await svc.control('PUT', '/settings', { ticketTtlSeconds: 600, refreshBeforeExpirySeconds: 120 })
    process.env.SBOX_FAULTS = JSON.stringify({
      log: { script: [{ afterMs: 35000, lines: ['@entitlement-denied', '@entitlement-denied'] }] },
    })
    await runWithStandin(`${resultsFile}.refusal`, 'renew-refusal', refusalTests, { standinLog })
    delete process.env.SBOX_FAULTS
    const [p2, f2] = read(`${resultsFile}.refusal`)

    writeFileSync(standinLog, '')
    writeFileSync(dumpFile, '')
    await svc.control('PUT', '/settings', { ticketTtlSeconds: 20, refreshBeforeExpirySeconds: 15 })
    process.env.SBOX_FAULTS = JSON.stringify({ methods: { 'sbox.rebuildProfile': { fail: 'rebuild profile: not implemented' } } })
    await runWithStandin(`${resultsFile}.reopen`, 'renew-reopen', reopenTests, { standinLog })
    delete process.env.SBOX_FAULTS
    const [p3, f3] = read(`${resultsFile}.reopen`)

    writeFileSync(standinLog, '')
    await svc.control('PUT', '/settings', { ticketTtlSeconds: 600, refreshBeforeExpirySeconds: 120, freshShortId: false })
    const deny = (afterMs) => ({ afterMs, lines: ['@entitlement-denied', '@entitlement-denied'] })
    process.env.SBOX_FAULTS = JSON.stringify({ log: { script: [deny(35000), deny(100000), deny(165000)] } })
    await runWithStandin(`${resultsFile}.giveup`, 'renew-giveup', giveupTests, { standinLog })
    delete process.env.SBOX_FAULTS
    const [p4, f4] = read(`${resultsFile}.giveup`)

    writeFileSync(standinLog, '')
    await runWithStandin(`${resultsFile}.redeem`, 'renew-redeem', redeemTests, { standinLog })
    const [p5, f5] = read(`${resultsFile}.redeem`)
    writeFileSync(resultsFile, `${p1 + p2 + p3 + p4 + p5} ${f1 + f2 + f3 + f4 + f5}\n`)
  } finally {
    delete process.env.SBOX_PROFILE_DUMP
    delete process.env.QM_REACH_TARGETS
    await reach.stop()
    rmSync(dir, { recursive: true, force: true })
    await svc.stop()
  }
})
