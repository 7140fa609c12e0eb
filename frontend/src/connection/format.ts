// Figures of the home screen's status card.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB']

// A rate in bytes per second as value, blank, binary unit and "/s", one decimal.
export function formatSpeed(bytesPerSecond: unknown): string {
  let v = typeof bytesPerSecond === 'number' && Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0
  let i = 0
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  // 1023.96 KB would print as "1024.0 KB": carry it over to the next unit.
  if (Number(v.toFixed(1)) >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  return `${v.toFixed(1)} ${UNITS[i]}/s`
}

const two = (n: number): string => String(n).padStart(2, '0')

// Minutes and seconds, or hours, minutes and seconds, two digits each.
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`
}
