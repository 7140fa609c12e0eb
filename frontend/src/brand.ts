// The brand this build is made for. Everything brand-specific (names, storage prefix, splash
// colours, the X-Brand value) comes from this record.
export interface BrandRecord {
  id: string
  displayName: string
  productName: string
  slogan: string
  htmlLang: string
  storagePrefix: string
  xBrand: string
  splash: { background: string; text: string; slogan: string; logoSize: number }
}

export const activeBrand: BrandRecord = {
  id: 'qira_morvik',
  displayName: 'Qira Morvik',
  productName: 'Qira Morvik VPN',
  slogan: '快速 · 稳定 · 自由',
  htmlLang: 'zh-Hans',
  storagePrefix: 'qiramorvik_',
  xBrand: 'qira_morvik',
  splash: { background: '#f8fafc', text: '#1e293b', slogan: '#64748b', logoSize: 96 },
}

export const BRAND_FEATURES = { memberAuth: true } as const

// Compiled-in values the native side and stored data rely on; a build whose record disagrees
// must not start.
export const COMPILED_BRAND_ID = 'qira_morvik'
export const COMPILED_STORAGE_PREFIX = 'qiramorvik_'

export function assertBrand(brand: BrandRecord = activeBrand): void {
  if (brand.id !== COMPILED_BRAND_ID || brand.storagePrefix !== COMPILED_STORAGE_PREFIX) {
    throw new Error(`brand mismatch: ${brand.id}/${brand.storagePrefix}`)
  }
}

export const storageKey = (suffix: string): string => activeBrand.storagePrefix + suffix
