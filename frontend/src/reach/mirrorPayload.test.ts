import { describe, expect, it } from 'vitest'
import { checkMirrorSignature, decryptMirrorPayload, validateSiteUrl } from './mirrorPayload'
import { DEV_KEYS, encryptForMirror, signingKey } from './test-mirrors'
import { OFFICIAL_SITE_URL } from '../profile/reachDeployment'

describe('validateSiteUrl', () => {
  it.each([
    [42, 'not_string'],
    [`https://${'a'.repeat(2045)}.com/`, 'too_long'],
    ['https://exämple.com/', 'non_ascii'],
    ['https://exa mple.com/', 'non_ascii'],
    ['example.com/', 'unparseable'],
    ['https://example.123/', 'unparseable'],
    ['http://example.com/', 'protocol'],
    ['HTTPS://example.com/', 'shape'],
    ['https:example.com/', 'shape'],
    ['https://user@example.com/', 'credentials'],
    ['https://[::1]/', 'host_ipv6'],
    ['https://example.com:8443/', 'port'],
    ['https://example.com:443/', 'port'],
    ['https://example.com/?a=1', 'search'],
    ['https://example.com?', 'search'],
    ['https://example.com/#top', 'hash'],
    ['https://example.com/path', 'pathname'],
    ['https://example.com/.', 'pathname'],
    ['https://1.2.3.4/', 'host_ipv4'],
    ['https://0x7f000001/', 'host_ipv4'],
    ['https://ex%41mple.com/', 'host_charset'],
    ['https://under_score.com/', 'host_charset'],
    [`https://${`${'a'.repeat(63)}.`.repeat(4)}com/`, 'host_too_long'],
    ['https://localhost/', 'host_labels'],
    ['https://example.com./', 'host_labels'],
    [`https://${'a'.repeat(64)}.com/`, 'host_label_too_long'],
    ['https://-a.example.com/', 'host_label_hyphen'],
  ])('%j breaks %s', (text, reason) => expect(validateSiteUrl(text)).toEqual({ ok: false, reason }))

  it.each([
    ['https://Example.COM', 'https://example.com/'],
    ['https://www.site-a.com/', 'https://www.site-a.com/'],
    ['https://xn--fsq.example.cn/', 'https://xn--fsq.example.cn/'],
    [OFFICIAL_SITE_URL, OFFICIAL_SITE_URL],
  ])('%j passes as %s', (text, url) => expect(validateSiteUrl(text)).toEqual({ ok: true, url }))
})

describe('decryptMirrorPayload', () => {
  it.each([
    ['a good object', encryptForMirror('{"websiteUrls":["https://a.com/"]}'), DEV_KEYS, '{"websiteUrls":["https://a.com/"]}'],
    ['surrounding blanks', `\n${encryptForMirror('{}')} `, DEV_KEYS, '{}'],
    ['not base64', 'not base64!', DEV_KEYS, null],
    ['empty', '', DEV_KEYS, null],
    ['not whole blocks', Buffer.alloc(15, 1).toString('base64'), DEV_KEYS, null],
    ['the wrong key', encryptForMirror('{"websiteUrls":[]}'), { key: 'another-key-0001', iv: DEV_KEYS.iv }, null],
    ['a key that is not 16 bytes', encryptForMirror('{}'), { key: 'short', iv: DEV_KEYS.iv }, null],
    ['bad UTF-8 inside', encryptForMirror(Buffer.from([0x7b, 0xff, 0xfe, 0x7d])), DEV_KEYS, null],
  ])('%s', async (_name, body, keys, want) => expect(await decryptMirrorPayload(body, keys)).toBe(want))
})

describe('checkMirrorSignature', () => {
  const urls = ['https://a.example.com/', 'https://b.example.com/']
  const ed = signingKey('ed25519')
  const p256 = signingKey('p256')
  it.each([
    ['Ed25519, good', ed.publicKey, { websiteUrls: urls, sig: ed.sign(urls) }, null],
    ['P-256, good', p256.publicKey, { websiteUrls: urls, sig: p256.sign(urls) }, null],
    ['no signature', ed.publicKey, { websiteUrls: urls }, 'unsigned'],
    ['signed other addresses', ed.publicKey, { websiteUrls: urls, sig: ed.sign(urls.slice(1)) }, 'bad_sig'],
    ['signed by another key', p256.publicKey, { websiteUrls: urls, sig: ed.sign(urls) }, 'bad_sig'],
    ['a signature that is not base64', ed.publicKey, { websiteUrls: urls, sig: '***' }, 'bad_sig'],
    ['addresses that are not texts', ed.publicKey, { websiteUrls: [1], sig: ed.sign(['1']) }, 'bad_sig'],
    ['an unusable key', 'AAAA', { websiteUrls: urls, sig: ed.sign(urls) }, 'bad_sig'],
  ])('%s', async (_name, publicKey, payload, want) => expect(await checkMirrorSignature(payload, publicKey)).toBe(want))
})
