// @vitest-environment node
// Every profile the builder makes goes to the real `sbox` stand-in over its socket, encoded as the
// client sends it; the helper's own profile check must accept each one. Needs the native build
// (build/dev, or QM_BUILD_DIR / QM_BIN_DIR). Node 20 cannot open abstract sockets, so the lines go
// through the build's small relay process.
import { spawn, type ChildProcess } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { legCases } from './leg-cases'
import { encodeProfile, MAX_ENCODED_PROFILE } from './profile'
import { buildFor, representativeNode, SMART } from './test-fixtures'

const repo = fileURLToPath(new URL('../../../', import.meta.url))
const buildDir = process.env.QM_BUILD_DIR ?? join(repo, 'build', 'dev')
const binDir = process.env.QM_BIN_DIR ?? join(buildDir, 'bin')
const sboxPath = join(binDir, 'sbox')
const relayPath = join(binDir, 'sbox_pipe_relay')

// The development pipe both sides accept, and its key (label from the build's configuration).
const PIPE = '\\\\.\\pipe\\betoriq-vpn-sbox-e2e'
function authLabel(): string {
  const cache = join(buildDir, 'CMakeCache.txt')
  const m = existsSync(cache) ? /^QM_AUTH_KEY_LABEL:STRING=(.*)$/m.exec(readFileSync(cache, 'utf8')) : null
  return m ? m[1] : 'qiramorvik-sbox-auth-v1'
}

class LineClient {
  private buf = ''
  private waiting: Array<(line: string) => void> = []
  private seq = 0
  constructor(private peer: ChildProcess) {
    peer.stdout!.setEncoding('utf8')
    peer.stdout!.on('data', (d: string) => {
      this.buf += d
      for (let nl = this.buf.indexOf('\n'); nl >= 0; nl = this.buf.indexOf('\n')) {
        const line = this.buf.slice(0, nl)
        this.buf = this.buf.slice(nl + 1)
        this.waiting.shift()?.(line)
      }
    })
  }
  call(method: string, params: unknown): Promise<{ result?: unknown; error?: { code: number; message: string } }> {
    const id = String(++this.seq)
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), 10000)
      this.waiting.push((line) => {
        clearTimeout(timer)
        const r = JSON.parse(line)
        if (r.id !== id) reject(new Error(`answer for ${r.id}, expected ${id}`))
        resolve(r)
      })
      this.peer.stdin!.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`)
    })
  }
}

let proc: ChildProcess | undefined
let client: LineClient
let relay: ChildProcess | undefined
let stderr = ''
const root = mkdtempSync(join(tmpdir(), 'qm-profile-'))
const srsDir = join(root, 'qmvpn-vpn', 'srs')

// A port free on loopback right now, for the command server the stand-in starts on open.
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as { port: number }
      srv.close(() => resolve(port))
    })
  })
}

async function serving(): Promise<void> {
  for (let i = 0; i < 200 && !stderr.includes('serving pipe'); i++) await new Promise((r) => setTimeout(r, 25))
  if (!stderr.includes('serving pipe')) throw new Error(`the stand-in never served its pipe:\n${stderr}`)
}

beforeAll(async () => {
  for (const bin of [sboxPath, relayPath]) if (!existsSync(bin)) throw new Error(`${bin} is missing: build the dev preset first`)
  mkdirSync(srsDir, { recursive: true })
  for (const tag of ['geosite-cn', 'geoip-cn', 'geosite-geolocation-!cn']) {
    writeFileSync(join(srsDir, `${tag}.srs`), Buffer.concat([Buffer.from('SRS\x01'), randomBytes(64)]))
  }
  const scope = `vitest-${process.pid}-${randomBytes(4).toString('hex')}`
  proc = spawn(sboxPath, [], {
    env: { ...process.env, SBOX_PIPE_NAME: PIPE, SBOX_PIPE_SCOPE: scope, SBOX_CMD_PORT: String(await freePort()), SBOX_SRS_DIR: srsDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  proc.stderr!.on('data', (d) => (stderr += d))
  await serving()
  relay = spawn(relayPath, [`betoriq-vpn-sbox-e2e.${scope}`], { stdio: ['pipe', 'pipe', 'inherit'] })
  client = new LineClient(relay)
  const key = createHash('sha256').update(`${authLabel()}|${PIPE}`).digest('hex')
  expect((await client.call('sbox.auth', key)).result).toBe('ok')
}, 20000)

afterAll(() => {
  relay?.stdin?.end()
  relay?.kill('SIGTERM')
  proc?.kill('SIGTERM')
  rmSync(root, { recursive: true, force: true })
})

const buildable = legCases.filter((c) => c.tags?.length !== 0)

describe('profiles through the stand-in', () => {
  it.each(buildable)('accepts the profile of: $name', async (c) => {
    for (const connectionMode of [undefined, SMART]) {
      const { profile } = buildFor(c.cfg, { session: c.session, token: c.token, node: c.node, options: { srsCacheDir: srsDir, connectionMode } })
      const answer = await client.call('sbox.setProfile', encodeProfile(profile))
      expect(answer, JSON.stringify(answer.error)).toEqual(expect.objectContaining({ result: 'ok' }))
    }
  })

  it('takes the representative profile, opens, and swaps modes on the open tunnel', async () => {
    const global = buildFor(representativeNode(), { options: { srsCacheDir: srsDir } }).profile
    const smart = buildFor(representativeNode(), { options: { srsCacheDir: srsDir, connectionMode: SMART } }).profile
    expect((await client.call('sbox.setProfile', encodeProfile(global))).result).toBe('ok')
    expect((await client.call('sbox.open', '')).result).toBe('opened')
    try {
      expect((await client.call('sbox.rebuildProfile', encodeProfile(smart))).result).toBe('rebuilt')
    } finally {
      expect((await client.call('sbox.close', '')).result).toBe('closed')
    }
    expect(stderr).toMatch(/profile set \(\d+ bytes\)/)
    expect(encodeProfile(smart).length).toBeLessThan(MAX_ENCODED_PROFILE / 2)
  })

  it('refuses a profile whose rule sets lie outside the user cache folder', async () => {
    const { profile } = buildFor(representativeNode(), { options: { srsCacheDir: join(root, 'elsewhere') } })
    const answer = await client.call('sbox.setProfile', encodeProfile(profile))
    expect(answer.error).toEqual({ code: -32602, message: 'invalid profile: rule set "geosite-geolocation-!cn" is outside the rule-set cache folder' })
  })
})
