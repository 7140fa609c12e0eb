import { describe, expect, it } from 'vitest'
import { formatDuration, formatSpeed } from './format'

describe('formatSpeed', () => {
  it.each([
    [0, '0.0 B/s'],
    [undefined, '0.0 B/s'],
    [-5, '0.0 B/s'],
    [512, '512.0 B/s'],
    [1023, '1023.0 B/s'],
    [1024, '1.0 KB/s'],
    [1536, '1.5 KB/s'],
    [1024 * 1024 - 1, '1.0 MB/s'],
    [5.25 * 1024 * 1024, '5.3 MB/s'],
    [3 * 1024 ** 3, '3.0 GB/s'],
    [2 * 1024 ** 4, '2.0 TB/s'],
  ])('%s → %s', (v, text) => {
    expect(formatSpeed(v)).toBe(text)
  })
})

describe('formatDuration', () => {
  it.each([
    [0, '00:00'],
    [999, '00:00'],
    [61_000, '01:01'],
    [3_599_000, '59:59'],
    [3_600_000, '01:00:00'],
    [36_061_000, '10:01:01'],
  ])('%d ms → %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text)
  })
})
