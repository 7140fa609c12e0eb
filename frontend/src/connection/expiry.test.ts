import { describe, expect, it } from 'vitest'
import { expiryToMs, judgeRenewal, MAX_TIMER_MS, reduceCode, renewalFailure, renewalLeadMs, ticketExpiry, timerStep } from './expiry'

const T0 = 1_800_000_000_000
const src = (o: Partial<Parameters<typeof ticketExpiry>[0]>) => ({ expiresAt: undefined, ttlSeconds: undefined, sessionExpiry: 0, fetchedAt: T0, ...o })

describe('ticket expiry', () => {
  it.each([
    ['seconds', 1_800_000_600, 1_800_000_600_000],
    ['ms', 1_800_000_600_000, 1_800_000_600_000],
    ['date text', '2027-01-15T08:00:00Z', Date.parse('2027-01-15T08:00:00Z')],
    ['bad date', 'soon', null],
    ['NaN', Number.NaN, null],
    ['Infinity', Number.POSITIVE_INFINITY, null],
    ['zero', 0, null],
    ['negative', -5, null],
    ['object', {}, null],
  ])('%s', (_n, v, want) => {
    expect(expiryToMs(v)).toBe(want)
  })

  it('takes ttl over the stated expiry, then the stated, then the session, then the earliest session', () => {
    expect(ticketExpiry(src({ ttlSeconds: 600, expiresAt: 1_900_000_000 }))).toEqual({ expiresAtLocal: T0 + 600000, boExpiresAt: 1_900_000_000_000 })
    expect(ticketExpiry(src({ expiresAt: 'garbage', sessionExpiry: 1_800_000_300 }))).toEqual({ expiresAtLocal: 1_800_000_300_000, boExpiresAt: 1_800_000_300_000 })
    expect(ticketExpiry(src({ earliestSessionExpiry: 1_800_000_200 }))?.expiresAtLocal).toBe(1_800_000_200_000)
    expect(ticketExpiry(src({ ttlSeconds: -1, expiresAt: 'x' }))).toBeNull()
    expect(ticketExpiry(src({}))).toBeNull()
  })

  it.each([
    [300, 110000],
    [5, 1000],
    [60, 50000],
    [undefined, 110000],
    [0, 110000],
    [Number.NaN, 110000],
  ])('lead for refreshBefore %s is %i ms', (rb, ms) => {
    expect(renewalLeadMs(rb)).toBe(ms)
  })

  it('a ttl of 600 s with refreshBefore 300 fires 110 s before the local expiry', () => {
    const e = ticketExpiry(src({ ttlSeconds: 600 }))!
    expect(e.expiresAtLocal - renewalLeadMs(300) - T0).toBe(490000)
  })

  it('timer steps never go negative and chain above 2^31-1 ms', () => {
    expect(timerStep(T0 - 5, T0)).toBe(0)
    expect(timerStep(T0 + 1234, T0)).toBe(1234)
    expect(timerStep(T0 + 40 * 86400000, T0)).toBe(MAX_TIMER_MS)
  })

  it('judges a renewal by a stated-expiry move of more than 5 s', () => {
    const cur = { expiresAtLocal: T0, boExpiresAt: T0 }
    expect(judgeRenewal(cur, { expiresAtLocal: T0 + 5000, boExpiresAt: T0 + 5000 })).toBe('same')
    expect(judgeRenewal(cur, { expiresAtLocal: T0 + 5001, boExpiresAt: T0 + 5001 })).toBe('renewed')
    expect(judgeRenewal(cur, null)).toBe('no-expiry')
  })

  it.each([
    ['NO_MEMBER_NODE', { emptyList: true }, 'fetch', 10000],
    ['NO_MEMBER_NODE', {}, 'node-mismatch', 'expiry+1s'],
    ['MEMBER_TICKET:RATE_LIMITED', {}, 'fetch', 10000],
    ['MEMBER_PENDING_WINDOW', { retryAfterSeconds: 300 }, 'fetch', 60000],
    ['MEMBER_TICKET:OTHER', { retryAfterSeconds: 0.2 }, 'fetch', 1000],
    ['whatever', {}, 'fetch', 10000],
  ] as const)('failure %s %j', (code, diag, step, wait) => {
    const r = renewalFailure(code, diag, T0 + 90000, T0)
    expect(r.step).toBe(step)
    expect(r.dueAt).toBe(wait === 'expiry+1s' ? T0 + 91000 : T0 + wait)
  })

  it.each([
    ['MEMBER_TICKET:RATE_LIMITED', 'MEMBER_TICKET_RATE_LIMITED'],
    ['no_member_node', 'NO_MEMBER_NODE'],
    ['未登入會員', 'unknown'],
    [undefined, 'unknown'],
  ])('reduces %s to %s', (c, want) => {
    expect(reduceCode(c)).toBe(want)
  })
})
