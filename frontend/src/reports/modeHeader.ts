// The connection-mode header line at the top of the app log in a report.
import type { SmartLists } from '../profile'

/** What the content-reach lists say about themselves, when their owner supplies it. */
export interface ReachListsInfo {
  liveSource?: string
  liveHash?: string
  fiveSource?: string
  fiveHash?: string
}

export function connModeHeaderLine(h: {
  preferred: string
  effective: string | null
  lists: (SmartLists & ReachListsInfo) | null
  correlationId: string
}): string {
  const l = h.lists
  const part = (source: string | undefined, list: string[] | undefined, hash: string | undefined): string[] =>
    l ? [source || 'none', String(Array.isArray(list) ? list.length : 0), hash || 'none'] : ['none', '0', 'none']
  const [ls, ln, lh] = part(l?.liveSource, l?.protectedSuffixes, l?.liveHash)
  const [fs, fn, fh] = part(l?.fiveSource, l?.fiveSuffixes, l?.fiveHash)
  return `[ConnMode] preferred=${h.preferred} effective=${h.effective || 'none'} lsdsrc=${ls} lsdn=${ln} lsdh=${lh} fssrc=${fs} fsn=${fn} fsh=${fh} corr=${h.correlationId || 'none'}`
}
