// The official-site addresses: the rules an address must pass before the system browser gets it,
// and the mirror objects that carry the address list (base64 of AES-128-CBC, optionally signed).
import { mirrorSignedText } from '../api/contract'
export type SiteUrlCheck = { ok: true; url: string } | { ok: false; reason: string }

const MAX_URL = 2048

/** The first rule `text` breaks, or its normal form "https://<host>/". */
export function validateSiteUrl(text: unknown): SiteUrlCheck {
  const fail = (reason: string): SiteUrlCheck => ({ ok: false, reason })
  if (typeof text !== 'string') return fail('not_string')
  if (text.length > MAX_URL) return fail('too_long')
  if (!/^[!-~]*$/.test(text)) return fail('non_ascii')
  let u: URL
  try {
    u = new URL(text)
  } catch {
    return fail('unparseable')
  }
  if (u.protocol !== 'https:') return fail('protocol')
  const m = /^https:\/\/([^/?#\\]+)(.*)$/s.exec(text)
  if (!m) return fail('shape')
  const authority = m[1]!
  const rest = m[2]!
  if (authority.includes('@') || u.username !== '' || u.password !== '') return fail('credentials')
  if (authority.startsWith('[')) return fail('host_ipv6')
  if (authority.includes(':') || u.port !== '') return fail('port')
  if (rest.includes('?') || u.search !== '') return fail('search')
  if (rest.includes('#') || u.hash !== '') return fail('hash')
  if ((rest !== '' && rest !== '/') || u.pathname !== '/') return fail('pathname')
  const lower = authority.toLowerCase()
  const host = u.hostname
  const numericLast = (h: string) => /^(?:\d+|0x[0-9a-f]*)$/i.test(h.split('.').pop() ?? '')
  if (numericLast(lower) || numericLast(host)) return fail('host_ipv4')
  if (host !== lower || !/^[a-z0-9.-]*$/.test(host)) return fail('host_charset')
  if (host.length > 253) return fail('host_too_long')
  const labels = host.split('.')
  if (labels.length < 2 || labels.some((l) => l === '')) return fail('host_labels')
  if (labels.some((l) => l.length > 63)) return fail('host_label_too_long')
  if (labels.some((l) => l.startsWith('-') || l.endsWith('-'))) return fail('host_label_hyphen')
  return { ok: true, url: `https://${host}/` }
}

// ---- mirror objects ----

/** What decrypts and checks a mirror object: the AES-128 key and CBC IV (16 characters each) and,
 * when the publisher signs, the public key of its signatures (base64 of the SPKI). */
export interface MirrorKeys {
  key: string
  iv: string
  publicKey: string
}

function base64Bytes(text: string): Uint8Array<ArrayBuffer> | null {
  const t = text.trim()
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(t) || t.length % 4 !== 0) return null
  try {
    const bin = atob(t)
    const out = new Uint8Array(bin.length)
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
    return out
  } catch {
    return null
  }
}

const utf8 = (s: string): Uint8Array<ArrayBuffer> => new Uint8Array(new TextEncoder().encode(s))

/** The UTF-8 text inside a mirror object, or null (not base64, empty or not whole blocks, wrong
 * key or padding, not UTF-8). */
export async function decryptMirrorPayload(body: string, keys: Pick<MirrorKeys, 'key' | 'iv'>): Promise<string | null> {
  const data = base64Bytes(body)
  if (!data || data.length === 0 || data.length % 16 !== 0) return null
  const key = utf8(keys.key)
  const iv = utf8(keys.iv)
  if (key.length !== 16 || iv.length !== 16) return null
  try {
    const k = await crypto.subtle.importKey('raw', key, { name: 'AES-CBC' }, false, ['decrypt'])
    const plain = await crypto.subtle.decrypt({ name: 'AES-CBC', iv }, k, data)
    return new TextDecoder('utf-8', { fatal: true }).decode(plain)
  } catch {
    return null
  }
}

// Ed25519 where the view has it, else ECDSA P-256 with SHA-256; the key says which (its SPKI).
const SIGNATURE_ALGORITHMS = [
  { importAs: { name: 'Ed25519' }, verifyAs: { name: 'Ed25519' } },
  { importAs: { name: 'ECDSA', namedCurve: 'P-256' }, verifyAs: { name: 'ECDSA', hash: 'SHA-256' } },
] as const

const verifiers = new Map<string, Promise<((sig: Uint8Array<ArrayBuffer>, text: Uint8Array<ArrayBuffer>) => Promise<boolean>) | null>>()

function verifierFor(publicKey: string) {
  let v = verifiers.get(publicKey)
  if (!v) {
    v = (async () => {
      const spki = base64Bytes(publicKey)
      if (!spki) return null
      for (const alg of SIGNATURE_ALGORITHMS) {
        try {
          const k = await crypto.subtle.importKey('spki', spki, alg.importAs, false, ['verify'])
          return (sig: Uint8Array<ArrayBuffer>, text: Uint8Array<ArrayBuffer>) => crypto.subtle.verify(alg.verifyAs, k, sig, text)
        } catch {
          /* not this algorithm, or the view lacks it */
        }
      }
      return null
    })()
    verifiers.set(publicKey, v)
  }
  return v
}

/** "unsigned" (no `sig`), "bad_sig" (a signature that does not verify, or a key the view cannot
 * use) or null when `payload.sig` signs its `websiteUrls` under `publicKey`. */
export async function checkMirrorSignature(payload: unknown, publicKey: string): Promise<'unsigned' | 'bad_sig' | null> {
  const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {}
  if (typeof p.sig !== 'string' || p.sig === '') return 'unsigned'
  const urls = p.websiteUrls
  const sig = base64Bytes(p.sig)
  if (!sig || !Array.isArray(urls) || !urls.every((u) => typeof u === 'string')) return 'bad_sig'
  const verify = await verifierFor(publicKey)
  if (!verify) return 'bad_sig'
  try {
    return (await verify(sig, utf8(mirrorSignedText(urls as string[])))) ? null : 'bad_sig'
  } catch {
    return 'bad_sig'
  }
}
