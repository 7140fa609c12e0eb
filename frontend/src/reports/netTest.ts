// The network test: ten foreign sites asked at once through the native net-probe endpoint.

export interface NetTarget {
  key: string
  label: string
  media: boolean
}

export const NET_TARGETS: NetTarget[] = [
  { key: 'google', label: 'Google', media: false },
  { key: 'youtube', label: 'YouTube', media: false },
  { key: 'x', label: 'X', media: false },
  { key: 'github', label: 'GitHub', media: false },
  { key: 'reddit', label: 'Reddit', media: false },
  { key: 'googlevideo', label: '影片 CDN', media: false },
  { key: 'gvt1', label: 'Google 服务', media: false },
  { key: 'iytimg', label: 'YouTube 图床', media: false },
  { key: 'youtubeiapi', label: 'YouTube API', media: false },
  { key: 'video_playable', label: '影片可播', media: true },
]

export const MEDIA_MIN_BYTES = 8192

export interface NetResult {
  label: string
  code: number
  sizeBytes: number
  latencyMs: number
  ok: boolean
}

export function verdict(t: NetTarget, code: number, sizeBytes: number): boolean {
  return t.media ? (code === 200 || code === 206) && sizeBytes >= MEDIA_MIN_BYTES : code > 0
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

async function probe(t: NetTarget, now: () => number): Promise<NetResult> {
  const start = now()
  try {
    const res = await fetch(`/local/net-probe?target=${encodeURIComponent(t.key)}`)
    const j = (await res.json()) as Record<string, unknown>
    const code = num(j?.code)
    const sizeBytes = num(j?.sizeBytes)
    const latencyMs = typeof j?.latencyMs === 'number' ? j.latencyMs : Math.round(now() - start)
    return { label: t.label, code, sizeBytes, latencyMs, ok: verdict(t, code, sizeBytes) }
  } catch {
    return { label: t.label, code: 0, sizeBytes: 0, latencyMs: Math.round(now() - start), ok: false }
  }
}

export function runNetworkTest(now: () => number = () => performance.now()): Promise<NetResult[]> {
  return Promise.all(NET_TARGETS.map((t) => probe(t, now)))
}

/** The row's details: code, size and latency where known, joined by " · ", else "—". */
export function resultDetails(r: NetResult): string {
  const parts: string[] = []
  if (r.code > 0) parts.push(String(r.code))
  if (r.sizeBytes > 0) parts.push(`${Math.max(1, Math.round(r.sizeBytes / 1024))}KB`)
  if (r.latencyMs > 0) parts.push(`${r.latencyMs}ms`)
  return parts.length ? parts.join(' · ') : '—'
}
