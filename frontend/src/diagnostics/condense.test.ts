import { describe, expect, it } from 'vitest'
import {
  type Clock,
  type CoreLogSummary,
  type LineClass,
  LOG_LEVELS,
  SummaryAggregator,
  classifyCoreLogLine,
  condenseCoreLog,
  facetOf,
  formatSummaryLine,
  parseLogLevel,
} from './condense'
import standinLog from './fixtures/singbox.log?raw'

// Every core line in the file starts with the native side's stamp.
const S = '2025-01-01T12:00:00+08:00'
const ESC = '\x1b'
const { PANIC, FATAL, ERROR, WARN, INFO, DEBUG, TRACE } = LOG_LEVELS

// A clock that moves on by `stepMs` each time it is read.
function ticking(stepMs: number): Clock {
  let t = 0
  return () => {
    const now = t
    t += stepMs
    return now
  }
}

describe('parseLogLevel', () => {
  it.each([
    ['uptime', `${S} INFO[0012] router: started (3ms)`, INFO, `${S} INFO[0012] router: started (3ms)`],
    ['bracketed', `${S} [WARN] outbound/direct: slow`, WARN, `${S} [WARN] outbound/direct: slow`],
    ['bare', `${S} ERROR dial failed`, ERROR, `${S} ERROR dial failed`],
    ['panic', `${S} PANIC[0001] oops`, PANIC, `${S} PANIC[0001] oops`],
    ['fatal bracketed mid-line', `${S} core [FATAL] start service`, FATAL, `${S} core [FATAL] start service`],
    ['trace', `${S} TRACE[0001] x`, TRACE, `${S} TRACE[0001] x`],
    ['lower case', `${S} debug[0012] dns: exchanged example.com A`, DEBUG, `${S} debug[0012] dns: exchanged example.com A`],
    ['escape colour codes', `${S} ${ESC}[36mINFO${ESC}[0m[0012] close router`, INFO, `${S} INFO[0012] close router`],
    ['bare colour codes', `${S} [31mERROR[0m[0007] [1;33mboom[0m`, ERROR, `${S} ERROR[0007] boom`],
  ])('%s', (_, line, level, text) => {
    expect(parseLogLevel(line)).toEqual({ level, text })
  })

  it.each([
    ['marker', `${S} [vpn375-opened-ok] elapsedMs=812`],
    ['level word inside a longer word', `${S} INFORMATION WARNING: TRACEBACK [INFOS] xDEBUG[1]`],
    ['stack trace line', '    at connect (native.ts:12:3)'],
  ])('no level: %s', (_, line) => {
    expect(parseLogLevel(line)).toBeNull()
  })
})

describe('classifyCoreLogLine', () => {
  const keep: LineClass = { kind: 'keep' }
  const drop: LineClass = { kind: 'drop' }
  const agg = (group: string) => ({ kind: 'aggregate', group })
  it.each([
    // rule order and levels
    ['empty text', INFO, '', drop],
    ['warning about a routine trace', WARN, `${S} WARN[0001] [1 0ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:5000`, keep],
    ['error', ERROR, `${S} ERROR[0001] router: something broke`, keep],
    ['dial timeout at INFO', INFO, `${S} INFO[0012] [7 3ms] outbound/anytls[out]: dial tcp 203.0.113.7:443: i/o timeout`, keep],
    ['dial refused at DEBUG', DEBUG, `${S} DEBUG[0012] outbound/direct: dial tcp 10.0.0.1:80: connection refused`, keep],
    ['dialer failed', DEBUG, `${S} DEBUG[0012] dialer to remote host 10.0.0.1:80 failed`, keep],
    ['handshake timeout', TRACE, `${S} TRACE[0012] inbound/tun[tun-in]: handshake timeout`, keep],
    ['tls certificate', DEBUG, `${S} DEBUG[0012] TLS: remote error: bad certificate`, keep],
    ['no interface', DEBUG, `${S} DEBUG[0012] route: no available network interface`, keep],
    ['urltest selected', DEBUG, `${S} DEBUG[0012] outbound/urltest[proxy]: urltest selected node-hk-02 (was node-jp-01)`, keep],
    ['urltest switched', DEBUG, `${S} DEBUG[0012] outbound/urltest[proxy]: outbound node-hk-02 switched to main`, keep],
    ['urltest unavailable', DEBUG, `${S} DEBUG[0012] outbound/urltest[proxy]: outbound node-jp-01 unavailable: context deadline exceeded`, keep],
    ['urltest available', INFO, `${S} INFO[0012] outbound/urltest[proxy]: outbound node-hk-02 available: 87ms`, agg('urltest-available')],
    // close traces are recognised after the stamp and the level
    ['stamped close trace', INFO, `${S} INFO[0012] close router completed (0.01s)`, agg('close-trace')],
    ['stamped close trace at DEBUG', DEBUG, `${S} DEBUG[0012] close clash server`, agg('close-trace')],
    ['inbound close', DEBUG, `${S} DEBUG[0012]   outbound:  close direct`, agg('close-trace')],
    ['close trace after a bracketed level', INFO, `${S} [INFO]  close logger  `, agg('close-trace')],
    ['nothing after an outbound close', DEBUG, `${S} DEBUG[0012] outbound: close   `, drop],
    ['close with more words is no trace', INFO, `${S} INFO[0012] close router failed early`, keep],
    // packet connections from the TUN inbound before the other routing traces
    ['tun packet connection', INFO, `${S} INFO[0012] [9 0ms] inbound/tun[tun-in]: inbound packet connection from 172.19.0.1:5353`, agg('udp-conn-open')],
    ['tun connection', INFO, `${S} INFO[0012] [9 0ms] inbound/tun[tun-in]: inbound connection to 142.250.72.14:443`, agg('tun-route')],
    ['router match', DEBUG, `${S} DEBUG[0012] [9 1ms] router: match[3] inbound=tun-in => route(proxy)`, agg('tun-route')],
    ['router sniffed', DEBUG, `${S} DEBUG[0012] [9 1ms] router: sniffed packet protocol: quic, domain: example.com`, agg('tun-route')],
    ['found user', DEBUG, `${S} DEBUG[0012] router: found user id: 1000`, agg('tun-route')],
    ['dns exchanged', DEBUG, `${S} DEBUG[0012] dns: exchanged example.com A 93.184.216.34`, agg('tun-route')],
    ['dns lookup', DEBUG, `${S} DEBUG[0012] dns: lookup domain example.com`, agg('tun-route')],
    ['upload finished', INFO, `${S} INFO[0012] [9 8ms] connection: connection upload finished`, agg('connection-lifecycle')],
    ['packet download closed', INFO, `${S} INFO[0012] [9 8ms] connection: PACKET download closed`, agg('udp-conn-close')],
    ['outbound connection', INFO, `${S} INFO[0012] [9 3ms] outbound/anytls[sk6-anytls-out]: outbound connection to 142.250.72.14:443`, agg('connection-lifecycle')],
    ['outbound multiplex', DEBUG, `${S} DEBUG[0012] outbound/vless: outbound multiplex udp connection to 1.1.1.1:53`, agg('connection-lifecycle')],
    ['dns cached', DEBUG, `${S} DEBUG[0012] dns: cached AAAA example.com 300`, agg('tun-route')],
    ['plain INFO', INFO, `${S} INFO[0001] router: started (3ms)`, keep],
    ['plain DEBUG', DEBUG, `${S} DEBUG[0001] router: updated default interface eth0`, drop],
    ['plain TRACE', TRACE, `${S} TRACE[0001] anything`, drop],
    ['a failure past the first 4096 characters is not looked for', DEBUG, `${S} DEBUG[0001] ${'x'.repeat(4096)} dial tcp 1.2.3.4:443: i/o timeout`, drop],
  ])('%s', (_, level, text, want) => {
    expect(classifyCoreLogLine(level, text)).toEqual(want)
  })
})

describe('facetOf', () => {
  it.each([
    [
      'read error with both addresses',
      `${S} ERROR[0001] [3 9ms] inbound/tun[tun-in]: process connection from 172.19.0.1:53211: handshake failed: read tcp 192.168.1.10:53211->203.0.113.7:443: read: connection reset by peer`,
      'err:connection reset by peer',
    ],
    ['timeout with a number', `${S} INFO[0001] [3 9ms] connection: connection download closed: i/o timeout after 5s`, 'err:i/o timeout after <n>s'],
    ['addresses before numbers', `${S} INFO[0001] outbound/direct: failed: dial 10.0.0.1:443 refused after 3 tries`, 'err:dial <ip> refused after <n> tries'],
    ['destination', `${S} INFO[0001] [3 9ms] outbound/anytls[out]: outbound connection to 142.250.72.14:443`, 'dst:142.250.72.14:443'],
    ['empty error tail falls back to the destination', `${S} INFO[0001] outbound/direct: outbound connection to 10.1.2.3:80 closed: `, 'dst:10.1.2.3:80'],
    ['colour codes removed first', `${S} ${ESC}[31mERROR${ESC}[0m[0001] x: connection refused${ESC}[0m`, 'err:connection refused'],
    ['none', `${S} INFO[0001] router: started (3ms)`, null],
    ['an error past the first 4096 characters', `${S} DEBUG[0001] ${'x'.repeat(4096)}: connection refused`, null],
  ])('%s', (_, line, want) => {
    expect(facetOf(line)).toBe(want)
  })

  it('cuts a Chinese tail at 60 code points, never inside a surrogate pair', () => {
    const tail = '连'.repeat(59) + '𠀀' + '接'.repeat(10)
    expect(facetOf(`${S} ERROR[0001] 请求失败: ${tail}`)).toBe(`err:${'连'.repeat(59)}𠀀`)
  })
})

describe('SummaryAggregator and formatSummaryLine', () => {
  it('formats a summary without facets, listing three of its five samples', () => {
    const s: CoreLogSummary = {
      group: 'close-trace',
      count: 7,
      durationMs: 12,
      samples: ['a', `b ${ESC}[0m "q"`, 'c', 'd', 'e'],
      facets: [],
      facetDistinct: 0,
    }
    expect(formatSummaryLine(s)).toBe(
      '[singbox-summary] sing-box close trace count=7 durationMs=12 samples=["a","b \\u001b[0m \\"q\\"","c"]',
    )
  })

  it('keeps the first five samples and lists facets by count, ties in first-seen order, cut to eight', () => {
    const agg = new SummaryAggregator(ticking(10))
    const facets = ['f1', 'f2', 'f3', 'f2', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'f3', null]
    facets.forEach((f, n) => expect(agg.add('tun-route', `line ${n}`, f)).toBeNull())
    const [s] = agg.flushAll()
    expect(s).toEqual({
      group: 'tun-route',
      count: 13,
      durationMs: 130,
      samples: ['line 0', 'line 1', 'line 2', 'line 3', 'line 4'],
      facets: [['f2', 2], ['f3', 2], ['f1', 1], ['f4', 1], ['f5', 1], ['f6', 1], ['f7', 1], ['f8', 1]],
      facetDistinct: 10,
    })
    expect(formatSummaryLine(s)).toBe(
      '[singbox-summary] tun routing/sniff count=13 durationMs=130 facets=[["f2",2],["f3",2],["f1",1],["f4",1],["f5",1],["f6",1],["f7",1],["f8",1]] facetDistinct=10 samples=["line 0","line 1","line 2"]',
    )
    expect(agg.flushAll()).toEqual([])
  })

  it('never reports a negative duration from a clock that goes back', () => {
    const times = [5000, 100]
    const agg = new SummaryAggregator(() => times.shift() ?? 0)
    agg.add('close-trace', 'x', null)
    expect(agg.flushAll()[0].durationMs).toBe(0)
  })
})

describe('condenseCoreLog', () => {
  const urltest = (n: number) => `${S} INFO[${String(n).padStart(4, '0')}] outbound/urltest[proxy]: outbound node-${n} available: ${n}ms`
  const route = (n: number) => `${S} DEBUG[0001] [${n} 0ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:${40000 + n}`
  const outbound = (host: number) => `${S} INFO[0002] outbound/direct: outbound connection to 10.0.0.${host}:443`
  const range = (from: number, to: number, f: (n: number) => string) => Array.from({ length: to - from + 1 }, (_, k) => f(from + k))
  const summary = (label: string, count: number, durationMs: number) =>
    new RegExp(`^\\[singbox-summary\\] ${label.replace('/', '\\/')} count=${count} durationMs=${durationMs}( |$)`)
  const huge = 'tls: '.repeat(210_000)

  it.each<[string, string[], number, (string | RegExp)[]]>([
    ['empty input', [], 0, []],
    ['only white space', ['', '   ', '\t'], 0, []],
    ['only DEBUG noise', [`${S} DEBUG[0001] router: updated`, `${S} TRACE[0001] x`, `${S} debug[0002] y`], 0, []],
    [
      'level-less lines stay in place, blank lines go',
      [`${S} [vpn375-opened-ok] elapsedMs=1`, `${S} DEBUG[0001] noise`, '', '    at frame (x.ts:1)', `${S} INFO[0001] router: started (3ms)`, `${S} [LOGSESS] app-exit reason=close`],
      0,
      [`${S} [vpn375-opened-ok] elapsedMs=1`, '    at frame (x.ts:1)', `${S} INFO[0001] router: started (3ms)`, `${S} [LOGSESS] app-exit reason=close`],
    ],
    [
      '120 urltest lines: summaries where the 50th and 100th were read, the rest at the end',
      [...range(1, 50, urltest), 'A', ...range(51, 100, urltest), 'B', ...range(101, 120, urltest), 'C'],
      0,
      [summary('urltest outbound available', 50, 0), 'A', summary('urltest outbound available', 50, 0), 'B', 'C', summary('urltest outbound available', 20, 0)],
    ],
    [
      'a bucket flushes once 30 000 ms have passed since its first line',
      [...range(1, 32, route), 'end'],
      1000,
      [summary('tun routing/sniff', 31, 30000), 'end', summary('tun routing/sniff', 1, 1000)],
    ],
    [
      'leftover buckets flush in the order they were created',
      [outbound(1), route(1), `${S} INFO[0003] close router`, outbound(2)],
      0,
      [summary('connection upload/download lifecycle', 2, 0), summary('tun routing/sniff', 1, 0), summary('sing-box close trace', 1, 0)],
    ],
    [
      'a 1 MiB line is classified on its head and kept whole',
      [`${S} INFO[0001] ${huge}`, `${S} DEBUG[0001] dns: lookup failed: ${huge}`],
      0,
      [`${S} INFO[0001] ${huge}`, summary('tun routing/sniff', 1, 0)],
    ],
  ])('%s', (_, lines, step, want) => {
    const got = condenseCoreLog(lines.join('\n'), ticking(step))
    const out = got === '' ? [] : got.split('\n')
    expect(out).toHaveLength(want.length)
    want.forEach((w, n) => (typeof w === 'string' ? expect(out[n]).toBe(w) : expect(out[n]).toMatch(w)))
  })

  it('classifies colour-coded lines on their plain text and outputs them as read', () => {
    const warn = `${S} ${ESC}[33mWARN${ESC}[0m[0001] outbound/urltest[proxy]: outbound node-1 unavailable: timeout`
    const dial = `${S} [36mDEBUG[0m[0001] outbound/direct: dial tcp 10.0.0.1:80: connection refused`
    const routine = `${S} ${ESC}[36mINFO${ESC}[0m[0001] outbound/urltest[proxy]: outbound node-1 available: 40ms`
    const noise = `${S} ${ESC}[36mDEBUG${ESC}[0m[0001] router: updated`
    expect(condenseCoreLog([warn, noise, dial, routine].join('\r\n'), () => 0).split('\n')).toEqual([
      `${warn}\r`,
      `${dial}\r`,
      `[singbox-summary] urltest outbound available count=1 durationMs=0 samples=[${JSON.stringify(routine)}]`,
    ])
  })

  it('counts 40 distinct facets per bucket and no 41st', () => {
    const lines = [...range(1, 45, outbound), outbound(1), outbound(41)]
    const [line] = condenseCoreLog(lines.join('\n'), () => 0).split('\n')
    const top = [['dst:10.0.0.1:443', 2], ...range(2, 8, (n) => `dst:10.0.0.${n}:443`).map((f) => [f, 1])]
    expect(line).toContain(` count=47 durationMs=0 facets=${JSON.stringify(top)} facetDistinct=40 samples=`)
  })

  it('condenses a core log of the stand-in: failures and markers in place, routine traces counted', () => {
    const condensed = condenseCoreLog(standinLog, () => 0)
    const kept = (text: string) =>
      text.split('\n').filter((l) => {
        if (l.trim() === '' || l.startsWith('[singbox-summary] ')) return false
        const level = parseLogLevel(l)?.level
        return level === undefined || level <= WARN
      })
    // Every marker, warning and error line of the file, in its order.
    expect(kept(condensed)).toEqual(kept(standinLog))
    for (const label of ['sing-box close trace', 'urltest outbound available', 'tun routing/sniff', 'connection upload/download lifecycle', 'udp packet conn open', 'udp packet conn close'])
      expect(condensed).toContain(`[singbox-summary] ${label} count=`)
    for (const noise of ['router: updated default interface', 'dns: new query id', 'cache-file: saved']) {
      expect(standinLog).toContain(noise)
      expect(condensed).not.toContain(noise)
    }
    return expect(condensed + '\n').toMatchFileSnapshot('./fixtures/singbox.condensed.txt')
  })
})
