// The profile step of a connect: the rule-set folder, the control-plane domains kept outside the
// tunnel, the builder options, the profile for the routing mode with its rebuild function, and the
// configuration snapshot line.
import { buildSingBoxProfile, PROXY_DNS, profileRebuilder, type AssembledLegs, type RoutingMode, type SmartLists } from '../profile'
import { isIpv4 } from '../profile/legs'
import { vpnDeps } from './deps'
import { errorText } from './errors'
import { seams } from './seams'
import type { LogLevel } from './state'

export type Profile = Record<string, unknown>
export type ProfileRebuild = (mode: RoutingMode) => Profile

export interface ProfileStepInput {
  legs: AssembledLegs
  nodeIp: string
  mode: RoutingMode
  nativePlatform: string
  upstreamHost: () => Promise<string>
  log: (text: string, level?: LogLevel) => void
  /** Told the lists object each smart build used (for the report's mode header). */
  onSmartLists?: (lists: SmartLists) => void
}

const isIpLiteral = (host: string): boolean => isIpv4(host) || host.includes(':')

export function maskUser(path: string): string {
  return path.replace(/([\\/][Uu]sers[\\/])[^\\/]+/g, '$1***').replace(/(\/home\/)[^/]+/g, '$1***')
}

// The service's own host and the mirrors' hosts, resolved and routed outside the tunnel.
export async function controlPlaneDomains(upstreamHost: () => Promise<string>, log: ProfileStepInput['log']): Promise<string[]> {
  const out: string[] = []
  let host = ''
  try {
    host = (await upstreamHost()).trim().toLowerCase().replace(/\.$/, '')
    if (!host) log('[cp-direct-skip] reason=no-host')
    else if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(':')) {
      log('[cp-direct-skip] reason=ip-literal')
      host = ''
    }
  } catch {
    log('[cp-direct-skip] reason=binding-error')
    host = ''
  }
  if (host) out.push(host)
  for (const h of await seams.mirrorHosts()) if (!out.includes(h)) out.push(h)
  return out
}

export async function buildConnectProfile(p: ProfileStepInput): Promise<{ profile: Profile; rebuild: ProfileRebuild }> {
  const { legs, mode, log } = p
  let srsDir = ''
  try {
    srsDir = (await vpnDeps().native.GetSrsCacheDir()).trim()
  } catch (e) {
    log(`[srs-fail] ${maskUser(errorText(e))}`)
    throw new Error(`SRS_EMBEDDED_PREPARE_FAILED: ${errorText(e)}`)
  }
  if (!srsDir) {
    log('[srs-fail] empty rule-set directory')
    throw new Error('SRS_EMBEDDED_PREPARE_FAILED: empty rule-set directory')
  }
  log(`[srs] local dir=${maskUser(srsDir)} nonascii=${/[^\x00-\x7f]/.test(srsDir) ? 1 : 0}`)
  const controlPlane = await controlPlaneDomains(p.upstreamHost, log)
  const options = {
    srsCacheDir: srsDir,
    dnsTransports: legs.dnsTransports,
    urltestConfig: legs.urltestConfig,
    nodeIps: legs.relayOnly ? [] : [p.nodeIp],
    controlPlaneDomains: controlPlane,
  }
  const rebuild = profileRebuilder(legs, options, p.nativePlatform, () => {
    const lists = seams.smartLists()
    p.onSmartLists?.(lists)
    return lists
  }, { random: Math.random })
  const profile =
    mode === 'smart'
      ? rebuild('smart')
      : buildSingBoxProfile(PROXY_DNS, legs.pool[0], legs.pool, legs.carriers, p.nativePlatform, legs.probeUrl, options, { random: Math.random })
  const route = (profile.route ?? {}) as Record<string, unknown>
  const tun = ((profile.inbounds as Array<Record<string, unknown>> | undefined)?.[0] ?? {}) as Record<string, unknown>
  const hostLegs = legs.pool.filter((l) => typeof l.server === 'string' && l.server !== '' && !isIpLiteral(l.server)).length
  const exclusions = Array.isArray(tun.route_exclude_address) ? tun.route_exclude_address.length : 0
  log(
    `[cfgsnap] vpn278-cfgsnap legs=${hostLegs} exclusions=${exclusions} node_ips=${options.nodeIps.length} cp_rules=${controlPlane.length} mode=${mode} rule_sets=${Array.isArray(route.rule_set) ? route.rule_set.length : 0} dns_final=${String(((profile.dns ?? {}) as Record<string, unknown>).final ?? '-')} strict_route=${String(tun.strict_route ?? '-')}`,
  )
  return { profile, rebuild }
}
