// Region flags for node rows: the node's name and region are matched against a small table of
// patterns, first match wins. Flag images come from the flag-icons package.
import flagAU from 'flag-icons/flags/4x3/au.svg'
import flagCN from 'flag-icons/flags/4x3/cn.svg'
import flagGB from 'flag-icons/flags/4x3/gb.svg'
import flagJP from 'flag-icons/flags/4x3/jp.svg'
import flagKR from 'flag-icons/flags/4x3/kr.svg'
import flagSG from 'flag-icons/flags/4x3/sg.svg'
import flagTH from 'flag-icons/flags/4x3/th.svg'
import flagUS from 'flag-icons/flags/4x3/us.svg'
import flagVN from 'flag-icons/flags/4x3/vn.svg'

export type RegionCode = 'hk' | 'us' | 'jp' | 'sg' | 'uk' | 'au' | 'taipei' | 'tw' | 'kr' | 'th' | 'cn' | 'vn'

export const GLOBE = '🌐'

// "XX as a word" means the letters followed by a word boundary.
export const regionFlagTable: ReadonlyArray<{ code: RegionCode; pattern: RegExp; src: string }> = [
  { code: 'hk', pattern: /香港|HK\b|hong ?kong/i, src: flagCN },
  {
    code: 'us',
    pattern: /美國|美国|US\b|United States|洛杉|buffalo|ashburn|san ?jose|silicon|seattle|los angeles/i,
    src: flagUS,
  },
  { code: 'jp', pattern: /日本|JP\b|tokyo|osaka|東京/i, src: flagJP },
  { code: 'sg', pattern: /新加坡|SG\b|singapore/i, src: flagSG },
  { code: 'uk', pattern: /英國|英国|UK\b|GB\b|london|britain/i, src: flagGB },
  { code: 'au', pattern: /澳洲|澳大利|AU\b|sydney|australia/i, src: flagAU },
  { code: 'taipei', pattern: /台北|taipei/i, src: flagCN },
  { code: 'tw', pattern: /台灣|台湾|TW\b|taiwan/i, src: flagCN },
  { code: 'kr', pattern: /韓國|韩国|KR\b|korea|seoul/i, src: flagKR },
  { code: 'th', pattern: /泰國|泰国|TH\b|thailand|bangkok/i, src: flagTH },
  { code: 'cn', pattern: /中國|中国|CN\b|china|beijing|shanghai/i, src: flagCN },
  { code: 'vn', pattern: /越南|VN\b|viet ?nam|hanoi|河內|河内|ho chi|saigon|胡志明/i, src: flagVN },
]

export interface FlagSubject {
  displayName?: string | null
  name?: string
  region?: string | null
}

export interface RegionFlag {
  code: RegionCode | null
  /** Image address, or null for the globe. */
  src: string | null
}

export function regionFlag(e: FlagSubject): RegionFlag {
  const text = `${e.displayName || e.name || ''} ${e.region || ''}`
  for (const row of regionFlagTable) if (row.pattern.test(text)) return { code: row.code, src: row.src }
  return { code: null, src: null }
}
