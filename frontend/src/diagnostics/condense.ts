// Condenses the core log for a report. Lines that explain a fault stay verbatim and in place
// (warnings and errors, dial and TLS failures, selection decisions, plain information lines, the
// client's own marker lines); routine per-connection traces are counted per group and replaced by
// one "[singbox-summary] …" line each time a group's bucket fills or ages; debug noise is dropped.
// Pure text processing: no I/O, and time only from the clock the caller passes in.

export const LOG_LEVELS = { PANIC: 0, FATAL: 1, ERROR: 2, WARN: 3, INFO: 4, DEBUG: 5, TRACE: 6 } as const
const INFO = LOG_LEVELS.INFO
const WARN = LOG_LEVELS.WARN

export type SummaryGroup =
  | 'close-trace'
  | 'urltest-available'
  | 'tun-route'
  | 'connection-lifecycle'
  | 'udp-conn-open'
  | 'udp-conn-close'

export const SUMMARY_LABELS: Record<SummaryGroup, string> = {
  'close-trace': 'sing-box close trace',
  'urltest-available': 'urltest outbound available',
  'tun-route': 'tun routing/sniff',
  'connection-lifecycle': 'connection upload/download lifecycle',
  'udp-conn-open': 'udp packet conn open',
  'udp-conn-close': 'udp packet conn close',
}

export type LineClass = { kind: 'keep' } | { kind: 'drop' } | { kind: 'aggregate'; group: SummaryGroup }

export interface ParsedLine {
  level: number
  // The line without colour codes.
  text: string
}

export interface CoreLogSummary {
  group: SummaryGroup
  count: number
  durationMs: number
  samples: string[]
  // [facet, count], largest first (ties in first-seen order), at most MAX_LISTED_FACETS.
  facets: [string, number][]
  facetDistinct: number
}

export type Clock = () => number

export const FLUSH_COUNT = 50
export const FLUSH_AFTER_MS = 30_000
export const MAX_SAMPLES = 5
export const MAX_FACETS = 40
export const MAX_LISTED_FACETS = 8
const LISTED_SAMPLES = 3
const FACET_CODE_POINTS = 60
// Classification and facets look at this much of a line's colour-free text, so that the work per
// line stays bounded whatever the line holds (core lines carry outside text: host names, errors).
export const CLASSIFY_HEAD = 4096

const monotonic: Clock = () => performance.now()

// ---- Colour codes and level ----

const COLOUR_ESC = /\x1b\[[0-9;]*m/g
const COLOUR_BARE = /\[[0-9;]+m/g
// Anything either pattern could remove contains this; most lines have none.
const COLOUR_ANY = /\[[0-9;]*m/

export function stripColours(line: string): string {
  if (!COLOUR_ANY.test(line)) return line
  return line.replace(COLOUR_ESC, '').replace(COLOUR_BARE, '')
}

const LEVEL_WORDS = 'PANIC|FATAL|ERROR|WARN|INFO|DEBUG|TRACE'
const LEVEL_BRACKETED = new RegExp(`\\[(${LEVEL_WORDS})\\]`, 'i')
const LEVEL_BARE = new RegExp(`(?:^|\\s)(${LEVEL_WORDS})(?:\\[\\d+\\]|\\s)`, 'i')

// The level word of colour-free text and where its token ends ("[WARN]", "INFO[0012]", "DEBUG ").
function levelToken(text: string): { level: number; end: number } | null {
  const m = LEVEL_BRACKETED.exec(text) ?? LEVEL_BARE.exec(text)
  if (!m) return null
  return { level: LOG_LEVELS[m[1].toUpperCase() as keyof typeof LOG_LEVELS], end: m.index + m[0].length }
}

export function parseLogLevel(line: string): ParsedLine | null {
  const text = stripColours(line)
  const token = levelToken(text)
  return token ? { level: token.level, text } : null
}

// The first CLASSIFY_HEAD UTF-16 units, never ending inside a surrogate pair.
function head(text: string): string {
  if (text.length <= CLASSIFY_HEAD) return text
  const code = text.charCodeAt(CLASSIFY_HEAD - 1)
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? CLASSIFY_HEAD - 1 : CLASSIFY_HEAD)
}

// ---- Classification ----

// One case-insensitive pattern that matches wherever any of `sources` would: a line is read once
// per rule, not once per pattern.
const anyOf = (...sources: string[]) => new RegExp(sources.map((p) => `(?:${p})`).join('|'), 'i')

// Dial and TLS failures, selection decisions, an unavailable urltest outbound: kept at any level.
const FAILURE_OR_SELECTION = anyOf(
  String.raw`dial tcp [^\s]+: (?:i\/o timeout|connection refused|connection reset|operation was canceled|no route to host|network is unreachable)`,
  String.raw`dialer to remote host [^\s]+ failed`,
  String.raw`handshake (?:failed|timeout)`,
  String.raw`tls(?:\s|:).*(?:handshake|certificate)`,
  String.raw`no available network interface`,
  String.raw`urltest selected `,
  String.raw`urltest\[[^\]]+\]: outbound .* (?:became|switched|selected)`,
  String.raw`outbound\/urltest\[[^\]]+\]: outbound \S+ unavailable:`,
)
const URLTEST_AVAILABLE = anyOf(String.raw`outbound\/urltest\[[^\]]+\]: outbound \S+ available: \d+ms`)
// Close traces are the whole message after the level token ("close router completed (0.01s)",
// "outbound: close direct"); tried at the message's start, so leading and trailing white space are
// allowed, as in the message trimmed.
const CLOSE_TRACE = new RegExp(
  String.raw`\s*(?:(?:close (?:service|endpoint|inbound|outbound|router|connection|dns-router|dns-transport|network|certificate|cache-file|clash server|logger))(?:\s+completed\s+\(\d+\.\d+s\))?\s*$|(?:inbound|outbound):\s+close\s+\S)`,
  'iy',
)
const TUN_PACKET_FROM = anyOf(String.raw`inbound\/tun\[tun-in\]: inbound packet connection from `)
const TUN_ROUTE = anyOf(
  String.raw`inbound\/tun\[tun-in\]: inbound (?:packet )?connection (?:from|to) `,
  String.raw`router: match\[\d+\] (?:inbound=tun-in|protocol=)`,
  String.raw`router: sniffed (?:protocol|packet protocol)`,
  String.raw`router: found user(?: id)?: \S+`,
  String.raw`dns: (?:lookup|exchange[d]?) `,
)
const UP_DOWN_FINISHED = /connection: (connection|packet) (?:upload|download) (?:finished|closed)/i
const OUTBOUND_CONNECTION = anyOf(
  String.raw`outbound\/[a-z0-9_-]+(?:\[[^\]]+\])?: outbound (?:packet |multiplex (?:tcp |udp )?)?connection to `,
)
const DNS_CACHED = anyOf(String.raw`dns: cached (?:A|AAAA|HTTPS|CNAME|TXT) `)

const KEEP: LineClass = { kind: 'keep' }
const DROP: LineClass = { kind: 'drop' }
const AGGREGATE = Object.fromEntries(
  (Object.keys(SUMMARY_LABELS) as SummaryGroup[]).map((group) => [group, { kind: 'aggregate', group }]),
) as Record<SummaryGroup, LineClass>

// `text` is the colour-free line cut to CLASSIFY_HEAD; its message (what follows the level token)
// starts at `messageAt`. The first rule that matches decides.
function classify(level: number, text: string, messageAt: number): LineClass {
  if (text.trim() === '') return DROP
  if (level <= WARN) return KEEP
  if (FAILURE_OR_SELECTION.test(text)) return KEEP
  if (URLTEST_AVAILABLE.test(text)) return AGGREGATE['urltest-available']
  CLOSE_TRACE.lastIndex = messageAt
  if (CLOSE_TRACE.test(text)) return AGGREGATE['close-trace']
  if (TUN_PACKET_FROM.test(text)) return AGGREGATE['udp-conn-open']
  if (TUN_ROUTE.test(text)) return AGGREGATE['tun-route']
  const upDown = UP_DOWN_FINISHED.exec(text)
  if (upDown) return AGGREGATE[upDown[1].toLowerCase() === 'packet' ? 'udp-conn-close' : 'connection-lifecycle']
  if (OUTBOUND_CONNECTION.test(text)) return AGGREGATE['connection-lifecycle']
  if (DNS_CACHED.test(text)) return AGGREGATE['tun-route']
  if (level === INFO) return KEEP
  return DROP
}

// Classifies a line's colour-free text (as parseLogLevel gives it) at the given level.
export function classifyCoreLogLine(level: number, text: string): LineClass {
  return classify(level, head(text), levelToken(text)?.end ?? 0)
}

// ---- Facets ----

const FACET_ERROR_WORD = /error|failed|refused|timeout|closed|canceled|unavailable/i
const FACET_IP = /\d+\.\d+\.\d+\.\d+(:\d+)?/g
const FACET_NUMBER = /\d+/g
const FACET_DESTINATION = /(?:connection to|dial tcp|multiplex (?:packet )?connection to)\s+([\d.]+:\d+)/

function facetOfText(text: string): string | null {
  if (text.includes(': ') && FACET_ERROR_WORD.test(text)) {
    const tail = text.slice(text.lastIndexOf(': ') + 2).replace(FACET_IP, '<ip>').replace(FACET_NUMBER, '<n>').trim()
    const cut = Array.from(tail).slice(0, FACET_CODE_POINTS).join('')
    if (cut !== '') return `err:${cut}`
  }
  const dst = FACET_DESTINATION.exec(text)
  return dst ? `dst:${dst[1]}` : null
}

// The error or destination that a routine line is counted under, from its colour-free text.
export function facetOf(line: string): string | null {
  return facetOfText(head(stripColours(line)))
}

// ---- Buckets and summaries ----

interface Bucket {
  group: SummaryGroup
  count: number
  firstAt: number
  lastAt: number
  samples: string[]
  facets: Map<string, number>
}

// One bucket per group, flushed when it holds FLUSH_COUNT lines or FLUSH_AFTER_MS have passed since
// its first line (checked as each line arrives); the next line of the group starts a new bucket.
export class SummaryAggregator {
  private readonly buckets = new Map<SummaryGroup, Bucket>()

  constructor(private readonly now: Clock = monotonic) {}

  // Adds a line (as read) to its group; returns the summary when this flushed the bucket.
  add(group: SummaryGroup, line: string, facet: string | null = facetOf(line)): CoreLogSummary | null {
    const at = this.now()
    let b = this.buckets.get(group)
    if (!b) {
      b = { group, count: 0, firstAt: at, lastAt: at, samples: [], facets: new Map() }
      this.buckets.set(group, b)
    }
    b.count++
    b.lastAt = at
    if (b.samples.length < MAX_SAMPLES) b.samples.push(line)
    if (facet !== null) {
      const n = b.facets.get(facet)
      if (n !== undefined) b.facets.set(facet, n + 1)
      else if (b.facets.size < MAX_FACETS) b.facets.set(facet, 1)
    }
    if (b.count >= FLUSH_COUNT || at - b.firstAt >= FLUSH_AFTER_MS) return this.flush(b, at)
    return null
  }

  // Flushes every bucket left, in the order the buckets were created.
  flushAll(): CoreLogSummary[] {
    const at = this.now()
    return [...this.buckets.values()].map((b) => this.flush(b, at))
  }

  private flush(b: Bucket, at: number): CoreLogSummary {
    this.buckets.delete(b.group)
    const facets = [...b.facets.entries()].sort((x, y) => y[1] - x[1]).slice(0, MAX_LISTED_FACETS)
    return {
      group: b.group,
      count: b.count,
      durationMs: Math.max(0, Math.round(at - b.firstAt)),
      samples: b.samples,
      facets,
      facetDistinct: b.facets.size,
    }
  }
}

export function formatSummaryLine(s: CoreLogSummary): string {
  let line = `[singbox-summary] ${SUMMARY_LABELS[s.group]} count=${s.count} durationMs=${s.durationMs}`
  if (s.facets.length > 0) line += ` facets=${JSON.stringify(s.facets)} facetDistinct=${s.facetDistinct}`
  if (s.samples.length > 0) line += ` samples=${JSON.stringify(s.samples.slice(0, LISTED_SAMPLES))}`
  return line
}

// ---- The whole log ----

export function condenseCoreLog(text: string, now: Clock = monotonic): string {
  const out: string[] = []
  const aggregator = new SummaryAggregator(now)
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue
    const text = stripColours(line)
    const token = levelToken(text)
    if (!token) {
      out.push(line)
      continue
    }
    const clean = head(text)
    const c = classify(token.level, clean, token.end)
    if (c.kind === 'keep') out.push(line)
    else if (c.kind === 'aggregate') {
      const summary = aggregator.add(c.group, line, facetOfText(clean))
      if (summary) out.push(formatSummaryLine(summary))
    }
  }
  for (const summary of aggregator.flushAll()) out.push(formatSummaryLine(summary))
  return out.join('\n')
}
