// Repeated log lines are written only for the 1st, 2nd, 4th, 8th … occurrence of the same text;
// from the 2nd on the count is appended as " n=<n>".
export function createRepeatLimiter(write: (line: string) => void) {
  const counts = new Map<string, number>()
  return (text: string): boolean => {
    const n = (counts.get(text) ?? 0) + 1
    counts.set(text, n)
    if ((n & (n - 1)) !== 0) return false
    write(n === 1 ? text : `${text} n=${n}`)
    return true
  }
}
