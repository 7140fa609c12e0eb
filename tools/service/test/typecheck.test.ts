// The stand-in's routes, handlers and replies are typed against the shared contract; Node only
// strips the types, so the type check is what catches a drift between the two.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { test } from 'node:test'
import { fileURLToPath } from 'node:url'

const project = join(dirname(fileURLToPath(import.meta.url)), '..')
const tsc = join(project, '..', '..', 'frontend', 'node_modules', 'typescript', 'bin', 'tsc')

test('the stand-in type-checks against frontend/src/api/contract.ts', () => {
  assert.ok(existsSync(tsc), `TypeScript not installed (${tsc}); run scripts/install-deps.sh`)
  const r = spawnSync(process.execPath, [tsc, '-p', project], { encoding: 'utf8' })
  assert.equal(r.status, 0, r.stdout + r.stderr)
})
