// Starts the service stand-in on 127.0.0.1 and prints "SERVICE_URL=http://127.0.0.1:<port>" on
// standard output once it listens. See tools/service/README.md.
import { readFileSync, writeFileSync } from 'node:fs'
import { parseArgs } from 'node:util'
import { checkSettings } from './control.ts'
import { parseFaultConfig, type FaultConfig } from './faults.ts'
import { startService } from './server.ts'
import type { Settings } from './state.ts'

const USAGE = `usage: service.sh [--port N] [--port-file FILE] [--faults FILE] [--settings FILE]
                  [--token-ttl SECONDS] [--quiet]
environment: SERVICE_PORT, SERVICE_FAULTS (JSON), SERVICE_FAULTS_FILE, SERVICE_SETTINGS (JSON),
             SERVICE_TOKEN_TTL_SECONDS, SERVICE_MIRROR_KEY, SERVICE_MIRROR_IV`

function fail(msg: string): never {
  process.stderr.write(`service: ${msg}\n`)
  process.exit(2)
}

function readJsonFile(path: string, what: string): unknown {
  let text: string
  try {
    text = readFileSync(path, 'utf8')
  } catch (e) {
    fail(`cannot read ${what} file ${path}: ${(e as Error).message}`)
  }
  try {
    return JSON.parse(text)
  } catch (e) {
    fail(`${what} file ${path} is not JSON: ${(e as Error).message}`)
  }
}

function parsePort(text: string, what: string): number {
  if (!/^\d{1,5}$/.test(text) || Number(text) > 65535) fail(`${what} must be a port number (0 = any free port)`)
  return Number(text)
}

async function main(): Promise<void> {
  let args
  try {
    args = parseArgs({
      options: {
        port: { type: 'string' },
        'port-file': { type: 'string' },
        faults: { type: 'string' },
        settings: { type: 'string' },
        'token-ttl': { type: 'string' },
        quiet: { type: 'boolean' },
        help: { type: 'boolean' },
      },
    }).values
  } catch (e) {
    fail(`${(e as Error).message}\n${USAGE}`)
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`)
    return
  }
  const env = process.env
  const port = parsePort(args.port ?? env.SERVICE_PORT ?? '0', 'port')

  let settings: Partial<Settings> = {}
  try {
    const fromFile = args.settings ? checkSettings(readJsonFile(args.settings, 'settings')) : {}
    const fromEnv = env.SERVICE_SETTINGS ? checkSettings(JSON.parse(env.SERVICE_SETTINGS)) : {}
    const single: Record<string, unknown> = {}
    const ttl = args['token-ttl'] ?? env.SERVICE_TOKEN_TTL_SECONDS
    if (ttl !== undefined) single.accessTokenTtlSeconds = /^\d+$/.test(ttl) ? Number(ttl) : NaN
    if (env.SERVICE_MIRROR_KEY !== undefined) single.mirrorKey = env.SERVICE_MIRROR_KEY
    if (env.SERVICE_MIRROR_IV !== undefined) single.mirrorIv = env.SERVICE_MIRROR_IV
    settings = { ...fromFile, ...fromEnv, ...checkSettings(single) }
  } catch (e) {
    fail(`bad settings: ${(e as Error).message}`)
  }

  let faults: FaultConfig | undefined
  try {
    if (args.faults) faults = parseFaultConfig(readJsonFile(args.faults, 'faults'))
    else if (env.SERVICE_FAULTS_FILE) faults = parseFaultConfig(readJsonFile(env.SERVICE_FAULTS_FILE, 'faults'))
    else if (env.SERVICE_FAULTS) faults = parseFaultConfig(env.SERVICE_FAULTS)
  } catch (e) {
    fail(`bad fault configuration: ${(e as Error).message}`)
  }

  const svc = await startService({ port, settings, faults, quiet: args.quiet ?? false }).catch((e: Error) => fail(`cannot listen: ${e.message}`))
  if (args['port-file']) writeFileSync(args['port-file'], `${svc.port}\n`)
  process.stdout.write(`SERVICE_URL=${svc.url}\n`)
  if (!args.quiet) {
    const probes = svc.st.nodes.map((n) => `${n.nodeId}:${n.probe}${n.probePort ? `@${n.probePort}` : ''}`).join(' ')
    process.stderr.write(`service stand-in on ${svc.url} (control: ${svc.url}/control/health); demo sign-in demo / demo1234; probes ${probes}\n`)
  }
  let stopping = false
  const stop = () => {
    if (stopping) return
    stopping = true
    svc.close().then(() => process.exit(0))
  }
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP'] as const) process.on(sig, stop)
}

await main()
