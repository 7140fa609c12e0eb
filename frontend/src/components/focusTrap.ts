// Tab and Shift+Tab wrap around inside a dialog. With pullIn, a Tab pressed while the focus is
// outside the given elements brings it back to the first one.
export function wrapTab(e: KeyboardEvent, els: HTMLElement[], pullIn = false) {
  if (!els.length) return
  const first = els[0]
  const last = els[els.length - 1]
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault()
    last.focus()
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault()
    first.focus()
  } else if (pullIn && !els.includes(document.activeElement as HTMLElement)) {
    e.preventDefault()
    first.focus()
  }
}
