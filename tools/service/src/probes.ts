// The nodes' probe endpoints: real TCP listeners on 127.0.0.1, so that the client's latency
// measurement connects to something. A "closed" node gets a port that nothing listens on (the
// connection is refused).
import { createServer, type Server } from 'node:net'
import type { Node } from './state.ts'

export const PROBE_HOST = '127.0.0.1'

function listen(): Promise<Server> {
  return new Promise((resolve, reject) => {
    const srv = createServer((sock) => {
      sock.on('error', () => {})
      sock.end()
    })
    srv.once('error', reject)
    srv.listen({ host: PROBE_HOST, port: 0 }, () => resolve(srv))
  })
}

function portOf(srv: Server): number {
  const addr = srv.address()
  if (addr === null || typeof addr === 'string') throw new Error('probe listener has no port')
  return addr.port
}

function closeServer(srv: Server): Promise<void> {
  return new Promise((resolve) => srv.close(() => resolve()))
}

export class Probes {
  #servers = new Map<number, Server>()

  /** Gives every node with a probe endpoint its port: a listener, or a closed port. */
  async start(nodes: Node[]): Promise<void> {
    for (const node of nodes) {
      if (node.probe === 'none') continue
      const srv = await listen()
      node.probePort = portOf(srv)
      if (node.probe === 'open') this.#servers.set(node.nodeId, srv)
      else await closeServer(srv)
    }
  }

  /** Opens (a new listener on the node's port, or a new port when that is taken) or closes. */
  async set(node: Node, open: boolean): Promise<void> {
    const running = this.#servers.get(node.nodeId)
    if (!open) {
      if (running) {
        this.#servers.delete(node.nodeId)
        await closeServer(running)
      }
      node.probe = node.probePort === null ? 'none' : 'closed'
      return
    }
    if (running) return
    let srv: Server
    try {
      if (node.probePort === null) throw new Error('no port yet')
      srv = await new Promise<Server>((resolve, reject) => {
        const s = createServer((sock) => {
          sock.on('error', () => {})
          sock.end()
        })
        s.once('error', reject)
        s.listen({ host: PROBE_HOST, port: node.probePort! }, () => resolve(s))
      })
    } catch {
      srv = await listen()
    }
    node.probePort = portOf(srv)
    node.probe = 'open'
    this.#servers.set(node.nodeId, srv)
  }

  async close(): Promise<void> {
    const all = [...this.#servers.values()]
    this.#servers.clear()
    await Promise.all(all.map(closeServer))
  }
}
