import { describe, expect, it } from 'vitest'
import { fnv1a32, secondHash32, ticketFingerprint } from './fingerprint'

const hex = (n: number): string => n.toString(16).padStart(8, '0')

describe('ticketFingerprint', () => {
  it('matches the published FNV-1a vectors and answers computed independently', () => {
    expect(['', 'a', 'foobar'].map((s) => hex(fnv1a32(s)))).toEqual(['811c9dc5', 'e40c292c', 'bf9cf968'])
    expect(['', 'a', 'foobar'].map((s) => hex(secondHash32(s)))).toEqual(['9747b28c', 'a111d8f1', 'aa18f987'])
  })

  it.each([
    [{ ip: '203.0.113.7', port: 443, config: '{"protocols":[]}', token: 'tok-0123456789abcdef' }, '730285c18afb622a'],
    [{ ip: '2001:db8::1', port: 8443, config: '{"n":"线路"}', token: '' }, '752dec9c4b50deb9'],
  ])('pins %j', (t, fp) => {
    expect(ticketFingerprint(t)).toBe(fp)
  })

  it('changes with the token only', () => {
    const a = { ip: '203.0.113.7', port: 443, config: '{}', token: 'tok-0123456789abcdef' }
    expect(ticketFingerprint({ ...a, token: 'tok-0123456789abcdeg' })).not.toBe(ticketFingerprint(a))
  })
})
