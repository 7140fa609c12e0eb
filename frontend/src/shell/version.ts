// The version line under the sign-in card and on the settings tab: "..." while loading, "1.0.0"
// when the native call fails.
import { ref } from 'vue'
import { NativeApp } from '../native/bridge'

const text = ref('...')
let asked = false

export function useVersionLine() {
  if (!asked) {
    asked = true
    NativeApp.GetVersion().then(
      (v) => (text.value = typeof v === 'string' && v.trim() ? v.trim() : '1.0.0'),
      () => (text.value = '1.0.0'),
    )
  }
  return text
}
