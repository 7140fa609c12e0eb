// What the logs overlay shows: sizes, tails and the three sections.
export const APP_TAIL_LINES = 200
export const FILE_TAIL_LINES = 400
export const EMPTY_LOG_TEXT = '暂无日志内容（尚未连接过线时属正常）'

export function formatSize(bytes: number): string {
  if (bytes <= 0) return '0B'
  if (bytes < 1024) return `${bytes}B`
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)}KB`
  return `${(bytes / (1024 * 1024)).toFixed(1)}MB`
}

export const byteLength = (text: string): number => new TextEncoder().encode(text).length

export function tailLines(text: string, n: number): string {
  const lines = text.replace(/\n$/, '').split('\n')
  return lines.slice(-n).join('\n')
}

export function buildLogText(appLines: string[], core: string, bridge: string): string {
  const sections: string[] = []
  if (appLines.length) sections.push(`===== 应用日志（最后 ${APP_TAIL_LINES} 行）=====\n${appLines.slice(-APP_TAIL_LINES).join('\n')}`)
  if (core) sections.push(`===== 内核日志尾段（最后 ${FILE_TAIL_LINES} 行 / 原始 ${formatSize(byteLength(core))}）=====\n${tailLines(core, FILE_TAIL_LINES)}`)
  if (bridge) sections.push(`===== 桥接日志尾段（最后 ${FILE_TAIL_LINES} 行 / 原始 ${formatSize(byteLength(bridge))}）=====\n${tailLines(bridge, FILE_TAIL_LINES)}`)
  return sections.length ? sections.join('\n\n') : EMPTY_LOG_TEXT
}
