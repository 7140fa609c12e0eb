// The UI's weight as the window loads it: the JavaScript and CSS that index.html pulls in before
// the first screen (its module script, module preloads and style sheets) and every chunk loaded on
// demand, each raw and gzip-compressed (level 9). Also checks that the sign-in screen is part of
// the initial JavaScript, so the first screen never waits for an on-demand chunk.
//
//   node bench/ui_bundle.mjs <ui-dist folder>
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'

const GOAL_KB = 150
// The sign-in form's password field: present in the compiled sign-in screen and nowhere else.
const SIGN_IN_MARK = 'login-password'

const dist = process.argv[2]
if (!dist) {
  console.error('usage: node bench/ui_bundle.mjs <ui-dist folder>')
  process.exit(2)
}
const html = readFileSync(join(dist, 'index.html'), 'utf8')
const initial = new Set()
for (const m of html.matchAll(/<(script|link)\b[^>]*>/g)) {
  const tag = m[0]
  const ref = /\b(?:src|href)="\/?([^"]+)"/.exec(tag)?.[1]
  if (!ref) continue
  const isModule = m[1] === 'script' && /type="module"/.test(tag)
  const isPreload = /rel="modulepreload"/.test(tag)
  const isStyle = /rel="stylesheet"/.test(tag)
  if (isModule || isPreload || isStyle) initial.add(ref)
}
if (initial.size === 0) {
  console.error(`no module script or style sheet in ${join(dist, 'index.html')}`)
  process.exit(1)
}

const kb = (n) => (n / 1024).toFixed(1)
const sizes = (rel) => {
  const body = readFileSync(join(dist, rel))
  return { raw: body.length, gz: gzipSync(body, { level: 9 }).length, text: body.toString('utf8') }
}

let initialGz = 0
let initialRaw = 0
let signInInitial = false
console.log('initial (loaded by index.html):')
for (const rel of [...initial].sort()) {
  const s = sizes(rel)
  initialGz += s.gz
  initialRaw += s.raw
  if (rel.endsWith('.js') && s.text.includes(SIGN_IN_MARK)) signInInitial = true
  console.log(`  ${rel.padEnd(48)} ${kb(s.raw).padStart(7)} KB raw ${kb(s.gz).padStart(6)} KB gzip`)
}

let signInOnDemand = false
const onDemand = readdirSync(join(dist, 'assets'))
  .map((f) => `assets/${f}`)
  .filter((rel) => /\.(js|css)$/.test(rel) && !initial.has(rel))
  .sort()
console.log(`on demand (${onDemand.length} chunks):`)
let onDemandGz = 0
for (const rel of onDemand) {
  const s = sizes(rel)
  onDemandGz += s.gz
  if (rel.endsWith('.js') && s.text.includes(SIGN_IN_MARK)) signInOnDemand = true
  console.log(`  ${rel.padEnd(48)} ${kb(s.raw).padStart(7)} KB raw ${kb(s.gz).padStart(6)} KB gzip`)
}

const signIn = signInInitial && !signInOnDemand ? 'initial' : signInOnDemand ? 'ON DEMAND' : 'NOT FOUND'
console.log(
  `SUMMARY ui initial js+css ${kb(initialGz)} KB gzip (${kb(initialRaw)} KB raw, goal <=${GOAL_KB} KB gzip)` +
    ` on-demand ${onDemand.length} chunks ${kb(onDemandGz)} KB gzip sign-in screen ${signIn}`,
)
process.exit(signIn === 'initial' ? 0 : 1)
