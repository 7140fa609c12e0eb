// Deployment data of the content-reach lists and the official site: the lists smart mode uses
// until the service has answered, and the site's own address when no mirror list is at hand.
// Build settings of a release, kept beside the profile's other deployment data.
import type { ReachSite } from '../api/contract'

const family = (short: string, hosts: string[]): ReachSite[] => hosts.map((host, i) => ({ label: `${short}-${i + 1}`, host }))

// Live sites in three families; each site is labelled with its family's short name and a number.
export const BUILTIN_LIVE_SITES: ReadonlyArray<ReachSite> = [
  ...family('lv', [
    'live.lvstream.cn',
    'play.lvstream.cn',
    'img.lvstream-cdn.com',
    'api.lvstream.cn',
    'hls.lvstream-cdn.com',
    'chat.lvstream.cn',
    'pay.lvstream.cn',
  ]),
  ...family('hy', [
    'www.hyshow.tv',
    'm.hyshow.tv',
    'api.hyshow.tv',
    'pic.hyshow-img.com',
    'flv.hyshow-cdn.com',
    'hls.hyshow-cdn.com',
    'ws.hyshow.tv',
    'passport.hyshow.tv',
  ]),
  ...family('dy', ['www.dyplay.cn', 'vod.dyplay-cdn.cn', 'api.dyplay.cn']),
]

// Partner domains (five suffixes).
export const BUILTIN_FIVE_SUFFIXES: ReadonlyArray<string> = [
  'five-partner.cn',
  'fivecast.com.cn',
  'fp-video.cn',
  'fp-static.com',
  'fivelive.tv',
  'fp-api.cn',
  'fivepass.cn',
]

// The official website's root address, opened when no mirror list is usable.
export const OFFICIAL_SITE_URL = 'https://www.qiramorvik.com/'
