// Called when the window comes back (visible, focused, back online). Connection health and
// recovery hook in here through `onResume`.
type ResumeListener = (trigger: string) => void
const listeners = new Set<ResumeListener>()

export function onResume(fn: ResumeListener): () => void {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

export function resumeRecalibrate(trigger: string): void {
  for (const fn of [...listeners]) {
    try {
      fn(trigger)
    } catch (err) {
      console.warn('[resume] listener failed', err)
    }
  }
}
