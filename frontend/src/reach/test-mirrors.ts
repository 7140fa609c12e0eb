// Mirror objects for the tests, made the way a publisher makes them.
import { createCipheriv, generateKeyPairSync, sign } from 'node:crypto'
import { mirrorSignedText } from '../api/contract'

export const DEV_KEYS = { key: 'qm-dev-mirror-k1', iv: 'qm-dev-mirror-iv', publicKey: '' }

export function encryptForMirror(plain: string | Buffer, keys: { key: string; iv: string } = DEV_KEYS): string {
  const c = createCipheriv('aes-128-cbc', Buffer.from(keys.key), Buffer.from(keys.iv))
  return Buffer.concat([c.update(typeof plain === 'string' ? Buffer.from(plain, 'utf8') : plain), c.final()]).toString('base64')
}

export function signingKey(kind: 'ed25519' | 'p256' = 'ed25519'): { publicKey: string; sign(urls: string[]): string } {
  const pair = kind === 'ed25519' ? generateKeyPairSync('ed25519') : generateKeyPairSync('ec', { namedCurve: 'P-256' })
  return {
    publicKey: pair.publicKey.export({ type: 'spki', format: 'der' }).toString('base64'),
    sign: (urls) =>
      (kind === 'ed25519'
        ? sign(null, Buffer.from(mirrorSignedText(urls)), pair.privateKey)
        : sign('sha256', Buffer.from(mirrorSignedText(urls)), { key: pair.privateKey, dsaEncoding: 'ieee-p1363' })
      ).toString('base64'),
  }
}
