// Reviewed profiles for a representative sk6 node with fixed randomness: any change to what the
// builder emits shows up as a diff of these files (update with `vitest run -u` after review).
import { describe, expect, it } from 'vitest'
import { encodeProfile } from './profile'
import { buildFor, representativeNode, SMART } from './test-fixtures'

describe('golden profiles', () => {
  it.each([
    ['global', undefined],
    ['smart', SMART],
  ])('sk6 node, %s mode', async (mode, connectionMode) => {
    const { profile, deps } = buildFor(representativeNode(), { options: { connectionMode } })
    await expect(`${JSON.stringify(profile, null, 2)}\n`).toMatchFileSnapshot(`./golden/sk6-${mode}.json`)
    await expect(deps.lines.map((l) => `${l.level} ${l.line}`).join('\n') + '\n').toMatchFileSnapshot(`./golden/sk6-${mode}.log`)
    // Well under the helper's 64 KiB line.
    expect(encodeProfile(profile).length).toBeLessThan(32 * 1024)
  })
})
