import { describe, expect, it } from 'vitest'
import { diffTicketInputs, substituteTicketValues, wrapRebuild, type TicketValues } from './ticketDiff'

const TOKEN_A = 'tok-aaaaaaaaaaaaaaaa'
const TOKEN_B = 'tok-bbbbbbbbbbbbbbbb'
const PW_A = 'pw-AAAAAAAAAAAAAAAA'
const PW_B = 'pw-BBBBBBBBBBBBBBBB'
const cfg = (o: Record<string, unknown> = {}) =>
  JSON.stringify({ protocols: [{ type: 'trojan', password: PW_A, sni: 'n1.example', port: 443 }, { type: 'vless-reality', short_id: 'ab12cd34' }], ...o })
const base: TicketValues = { ip: '203.0.113.7', port: 443, config: cfg(), token: TOKEN_A, expired: 1_800_000_000 }

describe('diffTicketInputs', () => {
  it('pairs the changed long values and the expiry', () => {
    const next = { ...base, token: TOKEN_B, expired: 1_800_000_600, config: cfg().replace(PW_A, PW_B) }
    expect(diffTicketInputs(base, next)).toEqual({
      ok: true,
      pairs: [
        [PW_A, PW_B],
        [TOKEN_A, TOKEN_B],
        [1_800_000_000, 1_800_000_600],
      ],
    })
    expect(diffTicketInputs(base, base)).toEqual({ ok: true, pairs: [] })
  })

  it.each([
    ['short-string', { config: cfg().replace('ab12cd34', 'ef56ab78'), token: TOKEN_B }],
    ['short-string', { ip: '203.0.113.8' }],
    ['numeric', { port: 8443 }],
    ['shape', { config: cfg({ extra: 1 }) }],
    ['shape', { config: JSON.stringify({ protocols: [] }) }],
    ['shape', { config: cfg().replace('443', '"443"') }],
    ['parse', { config: '{' }],
    // One old value that becomes two different new values.
    ['ambiguous', { config: cfg({ relay: TOKEN_B }).replace(TOKEN_B, 'tok-cccccccccccccccc'), token: TOKEN_B }],
  ] as const)('refuses %s', (reason, change) => {
    const a = reason === 'ambiguous' ? { ...base, config: cfg({ relay: TOKEN_A }) } : base
    expect(diffTicketInputs(a, { ...a, ...change })).toEqual({ ok: false, reason })
  })

  it('refuses an old value that stays unchanged somewhere else', () => {
    const a = { ...base, config: cfg({ relay: TOKEN_A }) }
    expect(diffTicketInputs(a, { ...a, token: TOKEN_B })).toEqual({ ok: false, reason: 'ambiguous' })
  })
})

describe('substituteTicketValues', () => {
  const profile = { outbounds: [{ tag: 'sk6', token: TOKEN_A, expires: 1_800_000_000 }, { tag: 'trojan', password: PW_A, port: 443 }] }

  it('replaces every occurrence and leaves the original alone', () => {
    const r = substituteTicketValues(profile, [[TOKEN_A, TOKEN_B], [PW_A, PW_B]])
    expect(r).toEqual({ ok: true, replaced: 2, profile: { outbounds: [{ tag: 'sk6', token: TOKEN_B, expires: 1_800_000_000 }, { tag: 'trojan', password: PW_B, port: 443 }] } })
    expect(profile.outbounds[0].token).toBe(TOKEN_A)
  })

  it.each([
    ['no-match', { a: 'x' }],
    ['residual', { a: TOKEN_A, url: `wss://relay/?t=${TOKEN_A}` }],
  ] as const)('refuses %s', (reason, p) => {
    expect(substituteTicketValues(p, [[TOKEN_A, TOKEN_B]])).toEqual({ ok: false, reason })
  })
})

describe('wrapRebuild', () => {
  it('applies the base pairs to every later build and names a failed fit', () => {
    const original = (mode: string) => ({ mode, token: TOKEN_A })
    const wrapped = wrapRebuild(original, [[TOKEN_A, TOKEN_B]])
    expect(wrapped('global')).toEqual({ mode: 'global', token: TOKEN_B })
    const broken = wrapRebuild((mode: string) => ({ mode }), [[TOKEN_A, TOKEN_B]])
    expect(() => broken('smart')).toThrow(expect.objectContaining({ name: 'ticket-swap-no-match' }))
  })
})
