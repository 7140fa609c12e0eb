import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FORCE_UPDATE_KEY, isSafeDownloadUrl, resetUpdateLogForTests, useUpdateStore } from './update'
import { useAppLogStore } from './appLog'
import { createRepeatLimiter } from '../shell/logRepeat'
import { resetIdentityCache } from '../api/identity'
import { installNative } from '../test/native'

const force = { status: 'force_update', message: 'm', updateUrl: 'https://dl.example/x', latestVersion: '2.1.0' }
const lines = () => useAppLogStore().lines.map((l) => l.slice(l.indexOf(' ') + 1))

let answers: Array<unknown | Error> = []
beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  resetIdentityCache()
  resetUpdateLogForTests()
  answers = []
  installNative({
    App: {
      CheckVersion: () => {
        const a = answers.shift()
        if (a instanceof Error) throw a
        return a
      },
    },
  })
})
afterEach(() => vi.restoreAllMocks())

describe('update check', () => {
  it('keeps the sticky force-update record after a failed check for the same version', async () => {
    const u = useUpdateStore()
    answers.push(force)
    await u.check(0)
    expect(u.status).toBe('force_update')
    expect(JSON.parse(localStorage.getItem(FORCE_UPDATE_KEY)!)).toEqual({ v: '2.0.153', message: 'm', updateUrl: force.updateUrl, latestVersion: '2.1.0' })

    // A new run (fresh state) whose check fails restores the verdict from the record.
    setActivePinia(createPinia())
    const again = useUpdateStore()
    answers.push({ status: 'ok', checkError: 'network: refused' })
    await again.check(0)
    expect(again.status).toBe('force_update')
    expect(again.updateUrl).toBe(force.updateUrl)
    expect(lines()).toContain('[vercheck-sticky] reason=network: refused')
  })

  it('drops the record for another client version and removes it on any other answer', async () => {
    localStorage.setItem(FORCE_UPDATE_KEY, JSON.stringify({ ...force, v: '2.0.100' }))
    const u = useUpdateStore()
    answers.push(new Error('bridge down'))
    await u.check(0)
    expect(u.status).toBe('ok')
    expect(lines()).toContain('[vercheck-fail] reason=bridge: bridge down')
    answers.push({ status: 'ok' })
    await u.check(1)
    expect(localStorage.getItem(FORCE_UPDATE_KEY)).toBeNull()
  })

  it('drops an answer that arrives after a newer check started', async () => {
    const u = useUpdateStore()
    let release!: (v: unknown) => void
    installNative({ App: { CheckVersion: () => (answers.length ? answers.shift() : new Promise((r) => (release = r))) } })
    const slow = u.check(0)
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    answers.push({ status: 'recommend_update', latestVersion: '2.2.0' })
    await u.check(1)
    release(force)
    await slow
    expect(u.status).toBe('recommend_update')
  })

  it('rechecks on focus at most once per 60 s', async () => {
    const u = useUpdateStore()
    answers.push({ status: 'ok' }, { status: 'ok' })
    await u.check(1000)
    expect(u.recheck(30000)).toBe(false)
    expect(u.recheck(60999)).toBe(false)
    expect(u.recheck(61000)).toBe(true)
    expect(u.recheck(62000)).toBe(false)
  })

  it('opens https download addresses only', () => {
    expect(isSafeDownloadUrl('https://dl.example/x')).toBe(true)
    for (const bad of ['http://dl.example/x', 'file:///etc/passwd', 'javascript:alert(1)', 'x']) expect(isSafeDownloadUrl(bad)).toBe(false)
  })
})

describe('log repetition', () => {
  it('writes the 1st, 2nd, 4th, 8th … occurrence, with " n=" from the 2nd', () => {
    const out: string[] = []
    const log = createRepeatLimiter((l) => out.push(l))
    for (let i = 0; i < 9; i++) log('a')
    log('b')
    expect(out).toEqual(['a', 'a n=2', 'a n=4', 'a n=8', 'b'])
  })
})
