import { describe, expect, it } from 'vitest'
import { TicketBackoff, windowWait } from './backoff'

function setup() {
  let now = 1_000_000
  const lines: string[] = []
  const b = new TicketBackoff(
    () => now,
    (l) => lines.push(l),
  )
  return { b, lines, advance: (ms: number) => (now += ms) }
}

describe('ticket back-off windows', () => {
  it('clamps the server wait to 5–60 s and defaults by kind', () => {
    expect(windowWait(1, 'rate_limit')).toEqual({ waitMs: 5000, source: 'server' })
    expect(windowWait(12, 'pending')).toEqual({ waitMs: 12000, source: 'server' })
    expect(windowWait(600, 'pending')).toEqual({ waitMs: 60000, source: 'server' })
    expect(windowWait(0, 'pending')).toEqual({ waitMs: 5000, source: 'server' })
    expect(windowWait(-3, 'rate_limit')).toEqual({ waitMs: 5000, source: 'server' })
    expect(windowWait(undefined, 'rate_limit')).toEqual({ waitMs: 5000, source: 'default' })
    expect(windowWait(undefined, 'pending')).toEqual({ waitMs: 30000, source: 'default' })
  })

  it('global window: open, refuse, count, expire', () => {
    const { b, lines, advance } = setup()
    b.open('rate_limit', null, 10)
    expect(lines.pop()).toBe('[ticket-backoff-open] kind=rate_limit node=- wait_ms=10000 source=server')
    const r1 = b.refuse('101', 'switch', false)
    expect(r1).toMatchObject({ code: 'MEMBER_RATE_LIMIT_WINDOW', remainMs: 10000 })
    expect(lines.pop()).toBe('[ticket-backoff-blocked] kind=rate_limit node=101 origin=switch remain_ms=10000 attempts=1')
    advance(4000)
    expect(b.refuse('102', 'user', true)?.window.attempts).toBe(2)
    expect(lines).toEqual([]) // only the first refusal of a window is written
    advance(6000)
    expect(b.refuse('101', 'user', true)).toBeNull()
    expect(lines).toEqual(['[ticket-backoff-window-end] kind=rate_limit node=- via=expired attempts=2 end'])
  })

  it('pending window refuses only quick user connects to that node', () => {
    const { b, lines, advance } = setup()
    b.open('pending', '101', undefined)
    expect(b.refuse('101', 'user', false)).toBeNull() // picked by hand
    expect(b.refuse('101', 'switch', true)).toBeNull()
    expect(b.refuse('102', 'user', true)).toBeNull()
    expect(b.refuse('101', 'user', true)?.code).toBe('MEMBER_PENDING_WINDOW')
    advance(29999)
    expect(b.refuse('101', 'user', true)?.remainMs).toBe(1)
    advance(1)
    expect(b.refuse('101', 'user', true)).toBeNull()
    expect(lines.at(-1)).toBe('[ticket-backoff-window-end] kind=pending node=101 via=expired attempts=2 end')
  })

  it('replace, success, override and reset end windows with their reason', () => {
    const { b, lines } = setup()
    b.open('pending', '7', undefined)
    b.refuse('7', 'user', true)
    b.open('pending', '7', 20)
    expect(lines).toContain('[ticket-backoff-window-end] kind=pending node=7 via=replaced attempts=1 end')
    b.refuse('7', 'user', true)
    b.closePending('7', 'success')
    expect(lines.at(-1)).toBe('[ticket-backoff-window-end] kind=pending node=7 via=success attempts=1 end')
    b.open('pending', '8', undefined)
    b.refuse('8', 'user', true)
    b.closePending('8', 'override')
    expect(lines.at(-1)).toBe('[ticket-backoff-window-end] kind=pending node=8 via=override attempts=1 end')
    b.open('rate_limit', null, undefined)
    b.refuse('8', 'user', true)
    b.reset()
    expect(lines.at(-1)).toBe('[ticket-backoff-window-end] kind=rate_limit node=- via=reset attempts=1 end')
    expect(b.refuse('8', 'user', true)).toBeNull()
    // A window without refused attempts ends silently.
    const n = lines.length
    b.open('pending', '9', undefined)
    b.closePending('9', 'success')
    expect(lines.length).toBe(n + 1) // only the open line
  })
})
