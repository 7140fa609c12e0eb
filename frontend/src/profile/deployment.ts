// Deployment data of the core profile: the service's own endpoints and the host lists of the DNS
// and route rules. They are build settings of a release, kept in one place.

import { parsePredefinedAnswers, type PredefinedAnswer } from './predefined'

// The service's endpoint hosts with the addresses the profile answers for them itself, so the
// client reaches its own service even while DNS through the tunnel is not yet up: the
// QM_PREDEFINED_DNS build setting, empty unless a release names them.
export const SERVICE_ENDPOINTS: ReadonlyArray<PredefinedAnswer> = parsePredefinedAnswers(
  import.meta.env.VITE_QM_PREDEFINED_DNS,
)

// Captive-portal check hosts of Google and Apple.
export const CAPTIVE_PORTAL_HOSTS = [
  'connectivitycheck.gstatic.com',
  'clients3.google.com',
  'captive.apple.com',
]

// Connectivity-test domains of Cloudflare and Microsoft.
export const CONNECTIVITY_TEST_SUFFIXES = ['cp.cloudflare.com', 'msftconnecttest.com', 'msftncsi.com']

// Apple, Microsoft and Amazon services, global and China-region domains; resolved and routed
// directly.
export const PLATFORM_SERVICE_SUFFIXES = [
  'apple.com',
  'icloud.com',
  'mzstatic.com',
  'cdn-apple.com',
  'apple.com.cn',
  'icloud.com.cn',
  'microsoft.com',
  'windowsupdate.com',
  'live.com',
  'office.com',
  'azure.cn',
  'microsoft.com.cn',
  'amazon.com',
  'amazonaws.com',
  'amazon.cn',
  'amazonaws.com.cn',
]

// Foreign messaging, social, video, reference and file-sharing services: always resolved through
// the tunnel.
export const FOREIGN_SERVICE_SUFFIXES = [
  // messaging
  'telegram.org',
  't.me',
  'telegram.me',
  'whatsapp.com',
  'whatsapp.net',
  'signal.org',
  'discord.com',
  'discord.gg',
  'discordapp.com',
  'line.me',
  'kakao.com',
  'messenger.com',
  'slack.com',
  'skype.com',
  // social
  'facebook.com',
  'fbcdn.net',
  'instagram.com',
  'cdninstagram.com',
  'twitter.com',
  'x.com',
  'twimg.com',
  'reddit.com',
  'redditmedia.com',
  'threads.net',
  'tumblr.com',
  'pinterest.com',
  'linkedin.com',
  'quora.com',
  // video
  'youtube.com',
  'googlevideo.com',
  'ytimg.com',
  'youtu.be',
  'netflix.com',
  'nflxvideo.net',
  'twitch.tv',
  'vimeo.com',
  'dailymotion.com',
  'hulu.com',
  'disneyplus.com',
  'tiktok.com',
  // reference
  'wikipedia.org',
  'wikimedia.org',
  'wiktionary.org',
  'archive.org',
  'medium.com',
  'stackoverflow.com',
  'github.com',
  'githubusercontent.com',
  // file sharing
  'dropbox.com',
  'dropboxusercontent.com',
  'mega.nz',
  'mediafire.com',
  'wetransfer.com',
  'box.com',
]

// Public DNS-over-HTTPS hosts used as alternatives through the tunnel.
export const NEXTDNS_DOH_HOST = 'dns.nextdns.io'
export const ADGUARD_DOH_HOST = 'dns.adguard-dns.com'
