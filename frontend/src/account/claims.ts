// The member account a token belongs to, from its claims (`MemberTokenClaims`): the local
// purchase records are kept per account, and purchase calls check that the token about to be
// sent is still this account's.
import type { MemberTokenClaims } from '../api/contract'

function decodeSegment(seg: string): unknown {
  const b64 = seg.replace(/-/g, '+').replace(/_/g, '/')
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4)
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0))
  return JSON.parse(new TextDecoder().decode(bytes))
}

/** `memberAccountId` of the token's payload: a positive integer, or null. */
export function memberAccountIdOf(token: string | null | undefined): number | null {
  if (!token) return null
  const parts = token.split('.')
  if (parts.length !== 3 || !parts[1]) return null
  try {
    const claims = decodeSegment(parts[1]) as Partial<MemberTokenClaims> | null
    const id = claims && typeof claims === 'object' ? claims.memberAccountId : undefined
    return typeof id === 'number' && Number.isSafeInteger(id) && id > 0 ? id : null
  } catch {
    return null
  }
}

/** The key of an account's local records: "m" + account id. */
export const accountKey = (id: number): string => `m${id}`

/** A request guard: the token in hand still belongs to `account` (none known: never). */
export const accountCheck =
  (account: number | null) =>
  (token: string): boolean =>
    account !== null && memberAccountIdOf(token) === account
