import { describe, expect, it, vi } from 'vitest'
import { connected, deferred, flush, logHas, native, useVpnFixtureHooks } from '../../test/vpnStore'

useVpnFixtureHooks()

const DEAD = '{"generation":4,"pipeAlive":true,"sampleAgeMs":45000}'
const ALIVE = '{"generation":5,"pipeAlive":true,"sampleAgeMs":300}'
const opens = () => native.calls.filter((c) => c === 'OpenVpn').length

// A connected store whose engine stalled while the machine slept and whose targets do not answer.
async function stalled() {
  vi.useFakeTimers()
  const s = await connected()
  await vi.advanceTimersByTimeAsync(5_000)
  native.status = () => DEAD
  native.reach = () => 'unknown|timeout'
  return s
}

describe('recalibration after a resume', () => {
  it('a dead pipe and no verdict: unverified at once, then a rebuild after 2 s; fresh samples and an answer make it verified', async () => {
    const s = await stalled()
    native.rebuild = async () => {
      native.status = () => ALIVE
      native.reach = () => 'ok|3/3'
    }
    const epoch = s.resumeEpoch
    void s.resumeRecalibrate('visible')
    await flush()
    expect(s.resumeEpoch).toBe(epoch + 1)
    expect(s.softValidationState).toBe('unverified')
    expect(logHas(s, '[resume] native 回報隧道疑似已停（pipeAlive=true sampleAgeMs=45000），保留連線顯示並誠實標示，將嘗試自動恢復')).toBe(true)
    expect(logHas(s, '[resume-recover] 偵測到隧道疑似已停，2s 後嘗試自動恢復（第 1/3 次，優先溫和重建）')).toBe(true)
    await vi.advanceTimersByTimeAsync(1_999)
    expect(native.calls).not.toContain('RebuildProfile')
    await vi.advanceTimersByTimeAsync(1)
    expect(native.calls).toContain('RebuildProfile')
    expect(logHas(s, '[resume-recover] 自動恢復結果：rebuild=applied fallback=false 成功=true（第 1 次）')).toBe(true)
    expect(s.softValidationState).toBe('verified')
    expect(s.recoveryCounters.attempt).toBe(0)
    expect(native.calls).not.toContain('CloseVpn')
  })

  it('a failing rebuild falls back to a forced reconnect', async () => {
    const s = await stalled()
    native.rebuild = async () => Promise.reject(new Error('rebuild refused'))
    const before = opens()
    native.openVpn = async () => {
      native.status = () => ALIVE
    }
    void s.resumeRecalibrate('visible')
    await vi.advanceTimersByTimeAsync(3_000)
    expect(native.calls).toContain('CloseVpn')
    expect(opens()).toBe(before + 1)
    expect(s.status).toBe('connected')
    expect(logHas(s, '[resume-recover] 自動恢復結果：rebuild=failed fallback=true 成功=true（第 1 次）')).toBe(true)
  })

  it('three failed attempts pause recovery for 300 s', async () => {
    const s = await stalled()
    // The rebuild applies but the samples stay stale: each attempt fails.
    for (const [n, wait] of [[1, 2], [2, 4], [3, 8]] as const) {
      void s.resumeRecalibrate('focus')
      await flush()
      expect(logHas(s, `${wait}s 後嘗試自動恢復（第 ${n}/3 次`)).toBe(true)
      await vi.advanceTimersByTimeAsync(wait * 1000 + 20_000)
    }
    expect(logHas(s, '[resume-recover] 自動恢復連續 3 次未成功，暫停 300s，可手動切換節點')).toBe(true)
    expect(s.softValidationState).toBe('unverified')
    const rebuilds = native.calls.filter((c) => c === 'RebuildProfile').length
    void s.resumeRecalibrate('focus')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(native.calls.filter((c) => c === 'RebuildProfile').length).toBe(rebuilds)
    expect(s.status).toBe('connected')
  })

  it.each([
    ['after-backoff', 1_000, null],
    ['after-rebuild', 2_000, 'rebuild'],
    ['during-force-reconnect', 2_000, 'open'],
  ] as const)('an explicit stop ends the attempt (%s)', async (checkpoint, stopAt, hold) => {
    const s = await stalled()
    const gate = deferred<void>()
    if (hold === 'rebuild') native.rebuild = () => gate.promise
    if (hold === 'open') {
      native.rebuild = async () => Promise.reject(new Error('rebuild refused'))
      native.openVpn = () => gate.promise
    }
    void s.resumeRecalibrate('visible')
    await vi.advanceTimersByTimeAsync(stopAt)
    await s.disconnect()
    gate.resolve()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(logHas(s, `[resume-recover] explicit-stop checkpoint=${checkpoint}`)).toBe(true)
    expect(s.status).toBe('disconnected')
    expect(s.recoveryCounters.attempt).toBe(0)
    expect(s.recovering).toBe(false)
  })

  it('is not re-entered while it runs', async () => {
    vi.useFakeTimers()
    const s = await connected()
    const held = deferred<string>()
    native.reach = () => held.promise
    void s.resumeRecalibrate('visible')
    void s.resumeRecalibrate('focus')
    await flush()
    expect(s.resumeEpoch).toBe(1)
    expect(native.calls.filter((c) => c === 'CheckInternetReachableResume').length).toBe(1)
    held.resolve('ok|3/3')
    await flush()
    expect(s.softValidationState).toBe('verified')
  })
})

describe('the native network reset', () => {
  it('"started" recalibrates; a successful result confirms; other payloads are only logged or ignored', async () => {
    vi.useFakeTimers()
    const s = await connected()
    const emit = (v: unknown) => native.emit('vpn-windows-network-reset', [typeof v === 'string' ? v : JSON.stringify(v)])
    emit('not json')
    emit({ phase: 'started', reason: 'windows_power_resume' })
    await flush()
    expect(logHas(s, '[resume] 偵測到系統喚醒，開始重校正')).toBe(true)
    expect(s.resumeEpoch).toBe(1)
    native.reach = () => 'unknown|x'
    s.softValidationState = 'unverified'
    emit({ phase: 'result', success: false })
    expect(logHas(s, '[resume] Windows ResetNetwork 結果尚未確認（reason=unknown），交由既有驗證/有界修復流程續查')).toBe(true)
    expect(s.softValidationState).toBe('unverified')
    emit({ phase: 'result', success: true, pipeAlive: true, sampleAgeMs: 100 })
    expect(s.softValidationState).toBe('verified')
    expect(logHas(s, '[resume] Windows ResetNetwork 局部修復已產生新鮮引擎樣本，保護狀態已確認')).toBe(true)
  })
})

describe('watchdog', () => {
  it('reports a stall once and the first fresh sample after it', async () => {
    vi.useFakeTimers()
    const { clock } = await import('../../test/vpnStore')
    const s = await connected()
    native.emit('statistics', [JSON.stringify({ Uplink: 1 })])
    native.status = () => '{"generation":7,"pipeAlive":true,"sampleAgeMs":61000}'
    clock.now += 61_000
    await vi.advanceTimersByTimeAsync(30_000)
    await vi.advanceTimersByTimeAsync(30_000)
    const stalls = s.appLog.filter((l) => l.includes('[tunnel-watchdog] 引擎樣本停滯'))
    expect(stalls).toHaveLength(1)
    expect(stalls[0]).toContain('引擎樣本停滯 61s（pipeAlive=true sampleAgeMs=61000 generation=7）')
    native.emit('statistics', [JSON.stringify({ Uplink: 2 })])
    await vi.advanceTimersByTimeAsync(30_000)
    expect(logHas(s, '[tunnel-watchdog] 引擎樣本已恢復')).toBe(true)
  })
})
