import { beforeEach, describe, expect, it } from 'vitest'
import { filterCode, hasFullWidth, isValidCode, isValidEmail, isValidPassword, maskEmail, resendCooldown, usernameError } from './rules'

describe('credential rules', () => {
  it.each([
    ['a@b.co', true], ['  a@b.co ', true], ['a@b', false], ['@b.co', false], ['a b@c.d', false], ['a@@b.c', false], ['a@b.', false],
  ])('e-mail %j → %s', (v, ok) => expect(isValidEmail(v)).toBe(ok))

  it.each([
    ['abc12345', true], ['abcdefgh', false], ['12345678', false], ['ab1', false], ['a1'.repeat(64), true], ['a1'.repeat(64) + 'x', false],
    ['密码密码密码a1', true],
  ])('password %j → %s', (v, ok) => expect(isValidPassword(v)).toBe(ok))

  it.each([
    ['a＠b.co', true], ['ａbc@d.e', true], ['a@b。co', true], ['a\u3000@b.co', true], ['a@b.co', false], ['用户@b.co', false],
  ])('full-width %j → %s', (v, bad) => expect(hasFullWidth(v)).toBe(bad))

  it.each([
    ['', '请输入用户名'], ['abcd', null], ['Ab12', null], ['0abc', '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0'],
    ['abc', '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0'], ['a'.repeat(20), null], ['a'.repeat(21), '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0'],
    ['ab_c', '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0'], ['ａbcd', '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0'],
  ])('username %j → %j', (v, want) => expect(usernameError(v)).toBe(want))

  it('codes keep digits only, cut at 6', () => {
    expect(filterCode('12a3 4567')).toBe('123456')
    expect(isValidCode('123456')).toBe(true)
    expect(isValidCode('12345')).toBe(false)
  })

  it.each([
    ['alice@example.com', 'al***@example.com'], ['ab@x.io', 'ab***@x.io'], ['a@x.io', 'a***@x.io'], ['@x.io', '@x.io'], ['plain', 'plain'],
    ['  bob@x.io ', 'bo***@x.io'],
  ])('maskEmail %j → %j', (v, want) => expect(maskEmail(v)).toBe(want))
})

describe('resend cool-down', () => {
  beforeEach(() => resendCooldown.reset())
  it('runs 60 s per flow from the last answered send', () => {
    expect(resendCooldown.remainingMs('register', 1000)).toBe(0)
    resendCooldown.markAnswered('register', 1000)
    expect(resendCooldown.remainingMs('register', 1000)).toBe(60000)
    expect(resendCooldown.remainingMs('register', 60999)).toBe(1)
    expect(resendCooldown.remainingMs('register', 61000)).toBe(0)
    expect(resendCooldown.remainingMs('forgot-password', 1000)).toBe(0)
  })
})
