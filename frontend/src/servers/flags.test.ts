import { describe, expect, it } from 'vitest'
import { GLOBE, regionFlag, regionFlagTable } from './flags'

describe('regionFlag', () => {
  const cases: Array<[string, string, string | null]> = [
    // [display name, region, code]
    ['香港 01', '香港', 'hk'],
    ['HK-1', '', 'hk'],
    ['Hong Kong', '', 'hk'],
    ['hongkong premium', '', 'hk'],
    ['HKT line', '', null], // "HK" not followed by a word boundary
    ['Los Angeles 01', '美国', 'us'],
    ['美國 02', '', 'us'],
    ['US East', '', 'us'],
    ['United States', '', 'us'],
    ['洛杉矶', '', 'us'],
    ['Buffalo', '', 'us'],
    ['Ashburn', '', 'us'],
    ['SanJose', '', 'us'],
    ['San Jose', '', 'us'],
    ['Silicon Valley', '', 'us'],
    ['Seattle', '', 'us'],
    ['东京 01', '日本', 'jp'],
    ['JP2', '', null],
    ['JP 2', '', 'jp'],
    ['Tokyo', '', 'jp'],
    ['OSAKA', '', 'jp'],
    ['東京', '', 'jp'],
    ['新加坡 01', '新加坡', 'sg'],
    ['SG', '', 'sg'],
    ['Singapore', '', 'sg'],
    ['伦敦 01', '英国', 'uk'],
    ['英國', '', 'uk'],
    ['UK-London', '', 'uk'],
    ['GB 1', '', 'uk'],
    ['Britain', '', 'uk'],
    ['澳洲', '', 'au'],
    ['澳大利亚', '', 'au'],
    ['AU', '', 'au'],
    ['Sydney', '', 'au'],
    ['Australia', '', 'au'],
    ['台北 01', '', 'taipei'],
    ['Taipei', '', 'taipei'],
    ['台灣', '', 'tw'],
    ['台湾', '', 'tw'],
    ['TW', '', 'tw'],
    ['Taiwan', '', 'tw'],
    ['首尔 01', '韩国', 'kr'],
    ['韓國', '', 'kr'],
    ['KR', '', 'kr'],
    ['Korea', '', 'kr'],
    ['Seoul', '', 'kr'],
    ['泰國', '', 'th'],
    ['泰国', '', 'th'],
    ['TH', '', 'th'],
    ['Thailand', '', 'th'],
    ['Bangkok', '', 'th'],
    ['中國', '', 'cn'],
    ['中国', '', 'cn'],
    ['CN2 GIA', '', null],
    ['CN GIA', '', 'cn'],
    ['China', '', 'cn'],
    ['Beijing', '', 'cn'],
    ['Shanghai', '', 'cn'],
    ['越南', '', 'vn'],
    ['VN', '', 'vn'],
    ['Vietnam', '', 'vn'],
    ['Viet Nam', '', 'vn'],
    ['Hanoi', '', 'vn'],
    ['河內', '', 'vn'],
    ['河内', '', 'vn'],
    ['Ho Chi Minh', '', 'vn'],
    ['HoChi', '', null],
    ['Saigon', '', 'vn'],
    ['胡志明', '', 'vn'],
    ['法兰克福 01', '德国', null],
    ['', '', null],
  ]
  it.each(cases)('%s / %s → %s', (displayName, region, code) => {
    expect(regionFlag({ displayName, region }).code).toBe(code)
  })

  it('takes the first matching row and joins name and region', () => {
    // "HK" wins over "US" because the hk row comes first; the region alone can decide.
    expect(regionFlag({ displayName: 'US HK', region: '' }).code).toBe('hk')
    expect(regionFlag({ displayName: 'Node 7', region: 'Tokyo' }).code).toBe('jp')
    // Without a display name the entry's name is used; the name and region are joined by a blank,
    // so a code at the end of the name still ends at a word boundary.
    expect(regionFlag({ displayName: null, name: 'edge-SG', region: '' }).code).toBe('sg')
    expect(regionFlag({ displayName: 'Node-JP', region: '东京' }).code).toBe('jp')
  })

  it('hk, taipei and tw reuse the China flag; no match shows the globe', () => {
    const src = (c: string) => regionFlagTable.find((r) => r.code === c)!.src
    expect(src('hk')).toBe(src('cn'))
    expect(src('taipei')).toBe(src('cn'))
    expect(src('tw')).toBe(src('cn'))
    expect(src('us')).not.toBe(src('cn'))
    expect(regionFlag({ displayName: 'Mars', region: '' }).src).toBeNull()
    expect(GLOBE).toBe('🌐')
  })
})
