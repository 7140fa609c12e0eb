// Redeeming a code for free traffic: the request, its outcome or error text, and the records
// reloaded afterwards (the records themselves are the account store's free traffic).
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { RedeemData } from '../api/contract'
import { accountApi } from '../account/api'
import { entitlementHooks } from '../account/entitlementHooks'
import { REDEEM_TEXTS, redeemErrorText, redeemFailLine, redeemFailureOf } from '../account/redeemErrors'
import { useAccountStore } from './account'
import { emitLog } from './appLog'

export const useRedeemStore = defineStore('redeem', () => {
  const submitting = ref(false)
  const result = ref<RedeemData | null>(null)
  const error = ref<string | null>(null)

  /** True on success (the caller clears the input). */
  async function redeem(input: string): Promise<boolean> {
    const code = input.trim()
    if (!code || submitting.value) return false
    submitting.value = true
    error.value = null
    result.value = null
    try {
      const r = await accountApi.redeem(code)
      if (r.ok) {
        result.value = r.data
        emitLog(`[qira-redeem] ok grantedMb=${r.data.grantedMb} remainingMb=${r.data.remainingMb}`)
        entitlementHooks.reticketOnEntitlementChange('redeem')
        void useAccountStore().fetchFreeTraffic()
        return true
      }
      if (r.kind === 'timeout' || r.kind === 'transport') {
        emitLog(`[qira-redeem] fail code=${r.errorCode} http=0 server_msg=`)
        error.value = REDEEM_TEXTS.NETWORK!
        return false
      }
      const failure =
        r.kind === 'no-token' ? { code: 'NEED_LOGIN', httpStatus: 0, message: '' } : redeemFailureOf(r.httpStatus, r.body)
      emitLog(redeemFailLine(failure))
      error.value = redeemErrorText(failure)
      return false
    } finally {
      submitting.value = false
    }
  }

  function reset(): void {
    result.value = null
    error.value = null
  }

  return { submitting, result, error, redeem, reset }
})
