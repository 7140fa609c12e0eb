// The public address the home screen's status card shows: fetched 3 s after connecting, 1 s after
// disconnecting and after each resume of the window. An answer to an older request never
// replaces a newer one.
import { ref, watch, type Ref } from 'vue'
import { vpnDeps } from './deps'
import type { VpnStatus } from './state'

export function createPublicIp({ status, resumeEpoch }: { status: Ref<VpnStatus>; resumeEpoch?: Ref<number> }) {
  const publicIp = ref<string | null>(null)
  const publicIpLoading = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null
  let asked = 0
  let shown = 0

  function fetchIn(ms: number): void {
    if (timer) clearTimeout(timer)
    publicIpLoading.value = true
    timer = setTimeout(() => {
      timer = null
      void fetchNow()
    }, ms)
  }

  async function fetchNow(): Promise<void> {
    const n = ++asked
    let v: string | null = null
    try {
      const got = await vpnDeps().native.GetPublicIP()
      v = typeof got === 'string' && got && got !== 'unknown' ? got : null
    } catch {
      v = null
    }
    if (n > shown) {
      shown = n
      publicIp.value = v
    }
    if (n === asked && !timer) publicIpLoading.value = false
  }

  watch(status, (now, before) => {
    if (now === 'connected') fetchIn(3000)
    else if (now === 'disconnected' && before !== 'disconnected') fetchIn(1000)
  })
  vpnDeps().onResume(() => fetchIn(0))
  // Each recalibration (also the native side's wake, which no window event reports) refetches.
  if (resumeEpoch) watch(resumeEpoch, () => fetchIn(0))

  return { publicIp, publicIpLoading }
}
