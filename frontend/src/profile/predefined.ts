// The predefined DNS answers of the core profile: the service's own hosts answered with fixed
// addresses, so the client reaches its service before DNS through the tunnel is up. A build
// setting of a release (empty: the profile writes none), read at build time and at start.

export interface PredefinedAnswer {
  host: string
  address: string
}

// Address blocks reserved for documentation: an answer there sends the host nowhere.
const DOCUMENTATION_BLOCKS = ['192.0.2.', '198.51.100.', '203.0.113.']

const HOST = /^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$/
const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/

// "host=IPv4" pairs separated by commas or white space. Throws on a malformed pair and on an
// address in a documentation block.
export function parsePredefinedAnswers(text: string | undefined): PredefinedAnswer[] {
  const out: PredefinedAnswer[] = []
  for (const item of (text ?? '').split(/[\s,]+/).filter(Boolean)) {
    const eq = item.indexOf('=')
    const host = (eq > 0 ? item.slice(0, eq) : '').toLowerCase().replace(/\.$/, '')
    const address = eq > 0 ? item.slice(eq + 1) : ''
    if (!HOST.test(host) || !IPV4.test(address)) {
      throw new Error(`predefined DNS answer "${item}": expected host=IPv4`)
    }
    if (DOCUMENTATION_BLOCKS.some((b) => address.startsWith(b))) {
      throw new Error(`predefined DNS answer "${item}": ${address} is a documentation address that reaches nothing`)
    }
    out.push({ host, address })
  }
  return out
}
