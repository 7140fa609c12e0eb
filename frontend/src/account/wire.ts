// Connects the account stores to the rest of the UI once Pinia is active: the connection flow
// reads the member's holdings through its seams, an account change forgets the screens' state,
// and the window's return re-reads the payment configuration and follows up open orders.
import { watch } from 'vue'
import { installSeams } from '../connection/seams'
import { onResume } from '../shell/resume'
import { useAccountStore } from '../stores/account'
import { useDevicesStore } from '../stores/devices'
import { useMemberAuthStore } from '../stores/memberAuth'
import { useOrdersStore } from '../stores/orders'
import { usePurchaseStore } from '../stores/purchase'
import { useRedeemStore } from '../stores/redeem'
import { memberAccountIdOf } from './claims'

export function wireAccount(): () => void {
  const account = useAccountStore()
  const member = useMemberAuthStore()
  installSeams({
    periodQuotaExhausted: () => account.periodQuotaUsedUp,
    holdsPackage: () => account.holdsPackage,
    refreshEntitlement: () => account.refreshEntitlement(),
    noTraffic: () => account.noTraffic,
  })
  const stopWatch = watch(
    () => memberAccountIdOf(member.token),
    () => {
      useDevicesStore().reset()
      useRedeemStore().reset()
      usePurchaseStore().reset()
      useOrdersStore().reset()
    },
    { flush: 'sync' },
  )
  const stopResume = onResume(() => {
    if (!member.isSignedIn) return
    const purchase = usePurchaseStore()
    void purchase.readPaymentConfig().then(() => purchase.recover('resume'))
  })
  return () => {
    stopWatch()
    stopResume()
  }
}
