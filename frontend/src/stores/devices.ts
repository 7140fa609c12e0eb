// The devices signed in to the account: the list, removing one, and the member's own sign-out,
// which first ends the tunnel and lets its disconnect notice reach the service.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { AccountDevice } from '../api/contract'
import { accountApi } from '../account/api'
import type { LoadState } from './account'
import { useMemberAuthStore } from './memberAuth'
import { useVpnStore } from './vpn'

export const DEVICE_TEXTS = {
  removeFailed: '移除失败，请稍后重试。',
  removeWhileConnecting: '连接建立中，请稍候再移除当前装置。',
  signOutWhileConnecting: '连接建立中，请稍候再退出登录。',
}

export type RemoveOutcome = 'removed' | 'signed-out' | 'refused' | 'failed'

export const useDevicesStore = defineStore('devices', () => {
  const member = useMemberAuthStore()
  const devices = ref<AccountDevice[]>([])
  const listState = ref<LoadState>('idle')
  const removingId = ref<number | null>(null)
  const signingOut = ref(false)
  const message = ref<string | null>(null)
  let loadSeq = 0

  const settingUp = (): boolean => {
    const vpn = useVpnStore()
    return vpn.status === 'connecting' || vpn.preparing
  }

  /** Loads the list; "no-token" when nobody is signed in. */
  async function load(): Promise<'ok' | 'failed' | 'no-token'> {
    const seq = ++loadSeq
    listState.value = 'loading'
    const r = await accountApi.devices()
    if (seq !== loadSeq) return r.ok ? 'ok' : 'failed'
    if (!r.ok) {
      listState.value = 'failed'
      return r.kind === 'no-token' ? 'no-token' : 'failed'
    }
    const list = Array.isArray(r.data.devices) ? r.data.devices : []
    devices.value = list.filter((d) => d && d.status !== 'revoked')
    listState.value = 'ok'
    return 'ok'
  }

  /** Ends the tunnel (waiting for its disconnect notice), then signs out. */
  async function signOut(): Promise<boolean> {
    if (settingUp()) {
      message.value = DEVICE_TEXTS.signOutWhileConnecting
      return false
    }
    signingOut.value = true
    try {
      const vpn = useVpnStore()
      if (vpn.status === 'connected' || vpn.status === 'disconnecting') await vpn.disconnect().catch(() => {})
      await vpn.flushMemberDisconnectNotify().catch(() => {})
      member.signOutMember()
      return true
    } finally {
      signingOut.value = false
    }
  }

  async function remove(device: AccountDevice): Promise<RemoveOutcome> {
    message.value = null
    if (device.currentDevice && settingUp()) {
      message.value = DEVICE_TEXTS.removeWhileConnecting
      return 'refused'
    }
    removingId.value = device.authorizationId
    try {
      const r = await accountApi.removeDevice(device.authorizationId)
      if (!r.ok) {
        message.value = DEVICE_TEXTS.removeFailed
        return 'failed'
      }
      if (device.currentDevice) {
        await signOut()
        return 'signed-out'
      }
      await load()
      return 'removed'
    } finally {
      removingId.value = null
    }
  }

  function reset(): void {
    loadSeq++
    devices.value = []
    listState.value = 'idle'
    message.value = null
  }

  return { devices, listState, removingId, signingOut, message, load, remove, signOut, reset }
})
