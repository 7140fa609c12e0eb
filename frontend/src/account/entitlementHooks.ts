// What the account screens tell the connection when the member's entitlement changes (a code
// redeemed, a purchase applied, the subscription become active): the connection store installs
// its implementation here (`connection/entitlementChange.ts`); until it does, both do nothing.

export type EntitlementChangeReason = 'redeem' | 'purchase' | 'entitlement_gained'

export interface EntitlementHooks {
  /** A new ticket is fetched for the running connection so the new entitlement takes effect. */
  reticketOnEntitlementChange(reason: EntitlementChangeReason): void
  /** The server list is reloaded, since what the member may reach has changed. */
  refreshServersAfterEntitlementChange(reason: EntitlementChangeReason): void
}

const noop = (): void => {}

export const entitlementHooks: EntitlementHooks = {
  reticketOnEntitlementChange: noop,
  refreshServersAfterEntitlementChange: noop,
}

export function installEntitlementHooks(part: Partial<EntitlementHooks>): void {
  Object.assign(entitlementHooks, part)
}
