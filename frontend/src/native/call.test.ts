import { afterEach, describe, expect, it } from 'vitest'
import { callNative } from './call'
import { VPNHelper } from './bindings'
import { ClipboardSetText, EventsOn } from './runtime'

afterEach(() => {
  delete (window as { go?: unknown }).go
  delete (window as { runtime?: unknown }).runtime
})

describe('native bridge wrappers', () => {
  it('pass the arguments through and hand back the native answer unchanged', async () => {
    const seen: unknown[][] = []
    window.go = {
      main: {
        VPNHelper: {
          LogExplicitStop: (...args: unknown[]) => {
            seen.push(args)
            return Promise.resolve(undefined)
          },
          ReadLogFile: () => Promise.reject(new Error('open singbox.log: no such file')),
        },
      },
    }
    await expect(VPNHelper.LogExplicitStop('user', 42)).resolves.toBeUndefined()
    expect(seen).toEqual([['user', 42]])
    await expect(VPNHelper.ReadLogFile()).rejects.toThrow('open singbox.log: no such file')
  })

  it('reject, rather than throw, outside the desktop shell', async () => {
    await expect(callNative('App', 'GetVersion')).rejects.toThrow(
      'native bridge unavailable: App.GetVersion',
    )
    expect(typeof EventsOn('x', () => {})).toBe('function')
    await expect(ClipboardSetText('x')).resolves.toBe(false)
  })
})
