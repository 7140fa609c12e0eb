// The Chromium anchor's server: the built UI from <dist> on 127.0.0.1:<port>, with /api/ relayed
// to the service stand-in ($UPSTREAM_URL) as the app relays it. Usage: node chromium_serve.mjs <dist> <port>
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'

const [dist, port] = process.argv.slice(2)
const upstream = process.env.UPSTREAM_URL
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json' }

createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1')
  if (url.pathname.startsWith('/api/') && upstream) {
    const body = req.method === 'GET' || req.method === 'HEAD' ? undefined : Buffer.concat(await req.toArray())
    const headers = { ...req.headers }
    delete headers.host
    try {
      const r = await fetch(upstream + url.pathname + url.search, { method: req.method, headers, body })
      res.writeHead(r.status, { 'content-type': r.headers.get('content-type') ?? 'application/json' })
      res.end(Buffer.from(await r.arrayBuffer()))
    } catch {
      res.writeHead(502).end()
    }
    return
  }
  const rel = normalize(url.pathname).replace(/^(\.\.[/\\])+/, '')
  const file = join(dist, rel === '/' ? 'index.html' : rel)
  try {
    const data = await readFile(file)
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(data)
  } catch {
    // History routes fall back to the page itself.
    res.writeHead(200, { 'content-type': 'text/html' }).end(await readFile(join(dist, 'index.html')))
  }
}).listen(Number(port), '127.0.0.1')
