// The identity of a ticket: two 32-bit multiplicative hashes over [ip, port, config, token],
// written as 16 hexadecimal digits. The expiry is left out on purpose: a ticket that only moves
// its expiry still dials the same way.

export interface TicketIdentity {
  ip: string
  port: number
  /** The node configuration text. */
  config: string
  token: string
}

function hash32(text: string, offset: number, multiplier: number): number {
  let h = offset >>> 0
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i)
    h = Math.imul(h, multiplier) >>> 0
  }
  return h
}

export const fnv1a32 = (text: string): number => hash32(text, 2166136261, 16777619)
export const secondHash32 = (text: string): number => hash32(text, 2538058380, 1540483477)

const hex8 = (n: number): string => n.toString(16).padStart(8, '0')

export function ticketFingerprint(t: TicketIdentity): string {
  const text = JSON.stringify([t.ip, t.port, t.config, t.token])
  return hex8(fnv1a32(text)) + hex8(secondHash32(text))
}
