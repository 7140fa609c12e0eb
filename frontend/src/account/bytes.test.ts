import { describe, expect, it } from 'vitest'
import { formatBytes, formatMb, parseExactBytes } from './bytes'

describe('byte amounts', () => {
  it.each([
    ['0', 0n],
    ['150000000000', 150_000_000_000n],
    ['18446744073709551617', 18_446_744_073_709_551_617n], // beyond 2^64, still exact
    ['', null],
    [' 12', null],
    ['-1', null],
    ['1e9', null],
    ['12.5', null],
    ['0x10', null],
    [null, null],
    [undefined, null],
    [2 ** 53 + 2, null], // a JSON number past 2^53 is not exact
    [1000, 1000n],
  ])('parseExactBytes(%j) = %s', (input, want) => {
    expect(parseExactBytes(input)).toBe(want)
  })

  it.each([
    [0n, '0 GB'],
    [1n, '1 MB'],
    [999_000_000n, '999 MB'],
    [999_000_001n, '1 GB'], // 999.000001 MB rounds up to 1000 MB
    [999_999_999n, '1 GB'],
    [1_000_000_000n, '1 GB'],
    [1_049_999_999n, '1 GB'],
    [1_050_000_000n, '1.1 GB'], // half up
    [137_654_321_099n, '137.7 GB'],
    [150_000_000_000n, '150 GB'],
    [2n ** 70n, '1180591620717.4 GB'],
  ])('formatBytes(%s) = %s', (bytes, want) => {
    expect(formatBytes(bytes)).toBe(want)
  })

  it.each([
    [0, '0MB'],
    [500, '500MB'],
    [1023, '1023MB'],
    [1024, '1.0GB'],
    [10240, '10.0GB'],
    [1536, '1.5GB'],
    [-5, '0MB'],
  ])('formatMb(%s) = %s', (mb, want) => {
    expect(formatMb(mb)).toBe(want)
  })
})
