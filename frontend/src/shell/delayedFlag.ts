// A flag as a screen shows it: it turns on only once the source has stayed on for `afterMs`, and
// off at once. A state that lasts a few milliseconds (the automatic choice usually settles in
// one or two bridge round trips) then costs no redraw of its own and shows no one-frame flash;
// one that lasts is shown as before, `afterMs` late.
import { onScopeDispose, ref, watch, type Ref } from 'vue'

export function useDelayedFlag(source: () => boolean, afterMs: number): Readonly<Ref<boolean>> {
  const shown = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null
  const clear = (): void => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  watch(
    source,
    (on) => {
      clear()
      if (!on) {
        shown.value = false
        return
      }
      timer = setTimeout(() => {
        timer = null
        shown.value = true
      }, afterMs)
    },
    { immediate: true, flush: 'sync' },
  )
  onScopeDispose(clear)
  return shown
}
