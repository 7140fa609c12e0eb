// End-to-end: the content-reach lists reach the tunnel's profile (the `sbox` stand-in dumps each
// profile it accepts), and "联系我们" opens the official site the service stand-in's mirrors agree
// on, the first of its addresses that answers (a Caddy site on loopback; the other address is
// refused). What the app hands to the system browser is recorded through a private XDG handler.
// Usage: node sitelists.e2e.mjs <results-file>; needs DISPLAY, LOCALAPPDATA and QM_BUILD_DIR.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { tcpOpen } from './peers.mjs'
import { join } from 'node:path'
import { Reporter, click, clickText, connectFromHome, disconnectFromHome, q, recordBrowserOpens, runInApp, runSuite, sbox, signInIfNeeded, sleep, startServiceStandin } from './harness.mjs'
import { freePort } from './webdriver.mjs'

const resultsFile = process.argv[2]
const REACH_HOST = 'live.e2e-reach.example.cn'
const UTM = '?utm_source=linux&utm_medium=app&utm_campaign=official_link'
const SITES = ['https://refused.e2e.test/', 'https://site.e2e.test/']
const BUILTIN = 'https://www.qiramorvik.com/'

// ---- page helpers ----
// The app log lines from now on, collected in the page.
const collectLog = (s) =>
  s.run(`if (!window.__e2eLog) { window.__e2eLog = []; window.runtime.EventsOn('log', (l) => window.__e2eLog.push(String(l))) } return true`)
async function waitLog(s, re, ms = 30000) {
  await s.waitFor(`return (window.__e2eLog || []).some((l) => ${re}.test(l))`, ms)
  return s.run(`return window.__e2eLog.find((l) => ${re}.test(l))`)
}

async function contactUs(s, browser) {
  browser.clear()
  await clickText(s, '.qm-tab', '设置')
  await s.waitFor(`const b = [...document.querySelectorAll('.qm-grid-btn')].find((x) => x.textContent.includes('联系我们')); return !!b && !b.disabled`)
  await clickText(s, '.qm-grid-btn', '联系我们')
  return browser.waitFor(1, 15000)
}

async function smartConnect(s) {
  await clickText(s, '.qm-tab', '设置')
  await click(s, '.qm-row')
  await s.waitFor(`return !!${q('[data-testid=overlay-connMode]')}`)
  await clickText(s, '.qm-mode', '智能')
  await s.waitFor(`return [...document.querySelectorAll('.qm-mode')].some((b) => b.textContent.includes('智能') && b.getAttribute('aria-checked') === 'true')`)
  await click(s, '.qm-overlay-back')
  await connectFromHome(s)
}

// ---- peers ----

async function startCaddy(dir, port) {
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, 'Caddyfile'), `{
\tadmin off
\tskip_install_trust
\tdefault_sni site.e2e.test
\tstorage file_system ${join(dir, 'data')}
}
https://site.e2e.test:${port} {
\tbind 127.0.0.1
\ttls internal
\trespond "official site" 200
}
`)
  const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: join(dir, 'xdg'), XDG_CONFIG_HOME: join(dir, 'xdg') }
  const proc = spawn('caddy', ['run', '--config', join(dir, 'Caddyfile'), '--adapter', 'caddyfile'], { env, stdio: 'ignore' })
  const ca = join(dir, 'data', 'pki', 'authorities', 'local', 'root.crt')
  for (let i = 0; i < 150 && !(existsSync(ca) && (await tcpOpen(port))); i++) await sleep(100)
  assert.ok(existsSync(ca), 'caddy issued its root certificate')
  return { proc, ca }
}

// The `sbox` stand-in on the test pipe, dumping every profile it accepts.
async function startSbox(dump) {
  process.env.SBOX_PIPE_NAME = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
  process.env.SBOX_PIPE_SCOPE = `sitelists-${process.pid}`
  process.env.SBOX_CMD_PORT = String(await freePort())
  process.env.SBOX_PROFILE_DUMP = dump
  const name = `@betoriq-vpn-sbox-e2e.${process.env.SBOX_PIPE_SCOPE}`
  const proc = spawn(sbox, [], { stdio: 'ignore', env: process.env })
  const listening = () => readFileSync('/proc/net/unix', 'utf8').split('\n').some((l) => l.trim().endsWith(` ${name}`))
  for (let i = 0; i < 100 && !listening(); i++) await sleep(100)
  assert.ok(listening(), 'the sbox stand-in serves its pipe')
  return proc
}

const lastProfile = (dump) => {
  const lines = existsSync(dump) ? readFileSync(dump, 'utf8').trim().split('\n').filter(Boolean) : []
  return lines.length ? lines[lines.length - 1] : ''
}

runSuite(resultsFile, async () => {
  const reporter = new Reporter(resultsFile)
  const base = process.env.LOCALAPPDATA
  const browser = recordBrowserOpens(join(base, 'browser'))
  const dump = join(base, 'profiles.jsonl')
  const caddyPort = await freePort()
  const caddy = await startCaddy(join(base, 'caddy'), caddyPort)
  const svc = await startServiceStandin()
  let helper = null
  const session = (name) => {
    process.env.LOCALAPPDATA = join(base, name)
    mkdirSync(process.env.LOCALAPPDATA, { recursive: true })
  }
  const probeConfig = (publicKey) => {
    const file = join(base, 'probe-config.json')
    const urls = ['oss', 's3', 'gitlab'].map((src) => `${svc.url}/mirrors/uat/${src}`)
    writeFileSync(file, JSON.stringify({
      mirrorEnvs: { uat: { urls, publicKey } },
      hosts: { 'site.e2e.test': `127.0.0.1:${caddyPort}`, 'refused.e2e.test': `127.0.0.1:${closedPort}` },
      caFile: caddy.ca,
    }))
    process.env.QM_PROBE_CONFIG = file
  }
  const closedPort = await freePort()
  try {
    const { publicKey } = await svc.control('GET', '/mirror-signing-key')
    probeConfig(publicKey)
    process.env.QM_SERVICE_ENV = 'uat'
    await svc.control('PUT', '/content-reach', { version: 7, livestreamReachSites: [{ label: 'e2e-1', host: REACH_HOST }] })
    await svc.control('PUT', '/mirrors/uat/oss', { websiteUrls: SITES, signature: 'bad' })
    await svc.control('PUT', '/mirrors/uat/s3', { websiteUrls: SITES })
    await svc.control('PUT', '/mirrors/uat/gitlab', { websiteUrls: SITES })

    session('agree')
    // The stand-in checks rule-set paths against this run's data folder.
    helper = await startSbox(dump)
    await runInApp(reporter, [
      ['the view checks the mirror signatures with Ed25519 (WebCrypto)', async (s) => {
        const got = await s.run(`
          const spki = Uint8Array.from(atob(${JSON.stringify(publicKey)}), (c) => c.charCodeAt(0))
          try { await crypto.subtle.importKey('spki', spki, { name: 'Ed25519' }, false, ['verify']); return 'Ed25519' }
          catch (e) { return 'no Ed25519: ' + e }`)
        assert.equal(got, 'Ed25519')
      }],
      ['mirrors agreeing (one badly signed): "联系我们" opens the first address that answers, with utm_source=linux', async (s) => {
        await collectLog(s)
        await signInIfNeeded(s)
        const line = await waitLog(s, '/\\[vpn577\\] refresh ok count=2 first=refused\\.e2e\\.test agree=2 trigger=startup env=uat sourceOk=3\\/3/')
        assert.match(line, /detail=127\.0\.0\.1:bad_sig,127\.0\.0\.1:ok:\d+,127\.0\.0\.1:ok:\d+$/)
        assert.deepEqual(await contactUs(s, browser), [`https://site.e2e.test/${UTM}`])
        assert.match(await waitLog(s, '/\\[vpn577-probe\\] pick=1/'), /host=site\.e2e\.test n=2 results=(network|timeout),ok_200$/)
      }],
      ['a smart connect runs the service\'s content-reach list', async (s) => {
        await smartConnect(s)
        await waitLog(s, '/\\[content-reach\\] outcome=applied count=1 version=7/')
        // The list is fetched beside the first connect; the next one certainly uses it.
        if (!lastProfile(dump).includes(REACH_HOST)) {
          await disconnectFromHome(s)
          await smartConnect(s)
        }
        assert.ok(lastProfile(dump).includes(`"${REACH_HOST}"`), 'the profile the tunnel runs carries the service\'s suffix')
        await disconnectFromHome(s)
      }],
    ])

    await svc.control('PUT', '/faults', { calls: { 'GET /api/client/content-reach-config': { times: 'always', status: 500 } } })
    await runInApp(reporter, [
      ['restarted with the content-reach call failing, the kept list still reaches the tunnel', async (s) => {
        await collectLog(s)
        await signInIfNeeded(s)
        writeFileSync(dump, '')
        await smartConnect(s)
        await waitLog(s, '/\\[content-reach-fail\\] outcome=http_error status=500/')
        assert.ok(lastProfile(dump).includes(`"${REACH_HOST}"`))
        await disconnectFromHome(s)
      }],
    ])
    await svc.control('DELETE', '/faults')

    await svc.control('PUT', '/mirrors/uat/oss', { websiteUrls: ['https://www.site-a.example/'] })
    await svc.control('PUT', '/mirrors/uat/s3', { websiteUrls: ['https://www.site-b.example/'] })
    await svc.control('PUT', '/mirrors/uat/gitlab', { status: 404 })
    session('dispute')
    await runInApp(reporter, [
      ['mirrors disputing: the built-in address opens and the refresh says why', async (s) => {
        await collectLog(s)
        await signInIfNeeded(s)
        await waitLog(s, '/\\[vpn577-fail\\] refresh reason=single_vote_disputed agree=1\\/2/')
        assert.deepEqual(await contactUs(s, browser), [BUILTIN + UTM])
      }],
    ])

    delete process.env.QM_SERVICE_ENV
    session('no-env')
    await runInApp(reporter, [
      ['without a named environment the built-in address opens', async (s) => {
        await collectLog(s)
        await signInIfNeeded(s)
        await waitLog(s, '/\\[vpn577-fail\\] refresh reason=env_unknown trigger=startup/')
        assert.deepEqual(await contactUs(s, browser), [BUILTIN + UTM])
        // Only https reaches the system browser.
        browser.clear()
        await s.run(`window.runtime.BrowserOpenURL('javascript:alert(1)'); window.runtime.BrowserOpenURL('https://x.example/'); return true`)
        assert.deepEqual(await browser.waitFor(1), ['https://x.example/'])
      }],
    ])
  } finally {
    helper?.kill('SIGTERM')
    caddy.proc.kill('SIGTERM')
    await svc.stop()
  }
  reporter.finish()
})
