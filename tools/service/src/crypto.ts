// Tokens, identifiers, password hashes and the encrypted mirror objects.
import { createCipheriv, createDecipheriv, createHmac, generateKeyPairSync, randomBytes, randomInt, scryptSync, sign, timingSafeEqual, type KeyObject } from 'node:crypto'
import { mirrorSignedText, type MemberTokenClaims } from '../../../frontend/src/api/contract.ts'

const b64url = (buf: Buffer): string => buf.toString('base64url')

/** A random identifier: prefix + `bytes` random bytes in base64url. */
export function randomId(prefix: string, bytes = 18): string {
  return prefix + b64url(randomBytes(bytes))
}

/** "cr_" + exactly 32 characters of letters, digits, "_" and "-". */
export function connectionRef(): string {
  return 'cr_' + b64url(randomBytes(24))
}

export function sixDigitCode(): string {
  return String(randomInt(0, 1_000_000)).padStart(6, '0')
}

export function hashPassword(password: string): string {
  const salt = randomBytes(16)
  const hash = scryptSync(password, salt, 32, { N: 1024 })
  return `${b64url(salt)}.${b64url(hash)}`
}

export function verifyPassword(password: string, stored: string): boolean {
  const [salt, hash] = stored.split('.')
  if (!salt || !hash) return false
  const want = Buffer.from(hash, 'base64url')
  const got = scryptSync(password, Buffer.from(salt, 'base64url'), want.length, { N: 1024 })
  return got.length === want.length && timingSafeEqual(got, want)
}

/** Signs and checks the member access tokens (JWT, HS256) with a per-process secret. */
export class TokenSigner {
  #secret = randomBytes(32)

  sign(claims: MemberTokenClaims): string {
    const head = b64url(Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })))
    const body = b64url(Buffer.from(JSON.stringify(claims)))
    const sig = b64url(createHmac('sha256', this.#secret).update(`${head}.${body}`).digest())
    return `${head}.${body}.${sig}`
  }

  /** The claims of a token this process signed, or null (signature, shape; not expiry). */
  verify(token: string): MemberTokenClaims | null {
    const parts = token.split('.')
    if (parts.length !== 3) return null
    const [head, body, sig] = parts as [string, string, string]
    const want = createHmac('sha256', this.#secret).update(`${head}.${body}`).digest()
    const got = Buffer.from(sig, 'base64url')
    if (got.length !== want.length || !timingSafeEqual(got, want)) return null
    try {
      const claims = JSON.parse(Buffer.from(body, 'base64url').toString('utf8')) as MemberTokenClaims
      if (!Number.isSafeInteger(claims.memberAccountId) || typeof claims.jti !== 'string') return null
      return claims
    } catch {
      return null
    }
  }
}

function mirrorKeyBytes(key: string, iv: string): [Buffer, Buffer] {
  const k = Buffer.from(key, 'utf8')
  const v = Buffer.from(iv, 'utf8')
  if (k.length !== 16 || v.length !== 16) throw new Error('mirror key and IV must be 16 bytes each')
  return [k, v]
}

/** Base64 of the AES-128-CBC (PKCS#7) encryption of the UTF-8 text. */
export function encryptMirrorPayload(plain: string, key: string, iv: string): string {
  const [k, v] = mirrorKeyBytes(key, iv)
  const c = createCipheriv('aes-128-cbc', k, v)
  return Buffer.concat([c.update(plain, 'utf8'), c.final()]).toString('base64')
}

export function decryptMirrorPayload(body: string, key: string, iv: string): string {
  const [k, v] = mirrorKeyBytes(key, iv)
  const d = createDecipheriv('aes-128-cbc', k, v)
  return Buffer.concat([d.update(Buffer.from(body, 'base64')), d.final()]).toString('utf8')
}

/** Signs the address lists of the mirror objects with a per-process Ed25519 key; the client is
 * given the public key (base64 of its SubjectPublicKeyInfo) to check them. */
export class MirrorSigner {
  readonly algorithm = 'Ed25519'
  readonly publicKey: string
  #key: KeyObject

  constructor() {
    const pair = generateKeyPairSync('ed25519')
    this.#key = pair.privateKey
    this.publicKey = pair.publicKey.export({ type: 'spki', format: 'der' }).toString('base64')
  }

  sign(websiteUrls: readonly string[]): string {
    return sign(null, Buffer.from(mirrorSignedText(websiteUrls), 'utf8'), this.#key).toString('base64')
  }
}
