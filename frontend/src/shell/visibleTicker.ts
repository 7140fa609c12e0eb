// Clocks for what the window shows (count-downs, the connected time, expiry checks). They run
// only while the page is visible: hidden to the tray, nothing wakes the web process for them;
// shown again, they tick at once and carry on.
import { getCurrentInstance, onBeforeUnmount, ref, type Ref } from 'vue'

// Calls `fn` every `ms` while `doc` is visible; returns the stop function.
export function startVisibleTicker(fn: () => void, ms = 1000, doc: Document = document): () => void {
  let timer: ReturnType<typeof setInterval> | null = null
  const pause = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  const sync = () => {
    if (doc.visibilityState !== 'visible') return pause()
    if (timer !== null) return
    timer = setInterval(fn, ms)
  }
  const onChange = () => {
    const wasRunning = timer !== null
    sync()
    if (!wasRunning && timer !== null) fn()
  }
  doc.addEventListener('visibilitychange', onChange)
  sync()
  return () => {
    doc.removeEventListener('visibilitychange', onChange)
    pause()
  }
}

// `Date.now()` as a ref, refreshed every second while the page is visible; stops with the
// component that called it.
export function useVisibleNow(ms = 1000): Ref<number> {
  const now = ref(Date.now())
  const stop = startVisibleTicker(() => (now.value = Date.now()), ms)
  if (getCurrentInstance()) onBeforeUnmount(stop)
  return now
}
