// The nodes' probe endpoints: real TCP listeners on 127.0.0.1, so that the client's latency
// measurement connects to something. A "closed" node gets a port that nothing listens on (the
// connection is refused); an "unresponsive" one a listener whose accept queue is full, so that
// the kernel drops new connection attempts and a connect runs into its time-out.
import { spawn, type ChildProcess } from 'node:child_process'
import { once } from 'node:events'
import { connect, createServer, type Server, type Socket } from 'node:net'
import { createInterface } from 'node:readline'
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

// A helper process that listens with the smallest backlog and then blocks its only thread, so it
// never accepts; it ends by itself once its parent is gone.
const UNRESPONSIVE_SCRIPT = `
const net = require('node:net')
const s = net.createServer()
s.listen({ host: '127.0.0.1', port: 0, backlog: 1 }, () => {
  process.stdout.write(s.address().port + '\\n', () => {
    const cell = new Int32Array(new SharedArrayBuffer(4))
    for (;;) {
      Atomics.wait(cell, 0, 0, 500)
      try { process.kill(${process.pid}, 0) } catch { process.exit(0) }
    }
  })
})`

interface Unresponsive {
  child: ChildProcess
  fillers: Socket[]
}

async function unresponsive(): Promise<{ port: number; handle: Unresponsive }> {
  const child = spawn(process.execPath, ['-e', UNRESPONSIVE_SCRIPT], { stdio: ['ignore', 'pipe', 'ignore'] })
  const line = await Promise.race([
    once(createInterface({ input: child.stdout! }), 'line').then(([l]) => String(l)),
    once(child, 'exit').then(() => ''),
  ])
  const port = Number(line)
  if (!Number.isInteger(port) || port <= 0) {
    child.kill('SIGKILL')
    throw new Error('unresponsive probe helper did not start')
  }
  // Fill the accept queue: these complete the handshake and are never accepted.
  const fillers: Socket[] = []
  for (let i = 0; i < 3; i++) {
    const sock = connect({ host: PROBE_HOST, port })
    sock.on('error', () => {})
    fillers.push(sock)
  }
  await Promise.race([Promise.all(fillers.slice(0, 2).map((f) => once(f, 'connect'))), new Promise((r) => setTimeout(r, 500))])
  return { port, handle: { child, fillers } }
}

function stopUnresponsive(u: Unresponsive): void {
  for (const f of u.fillers) f.destroy()
  u.child.kill('SIGKILL')
}

export class Probes {
  #servers = new Map<number, Server>()
  #unresponsive = new Map<number, Unresponsive>()

  /** Gives every node with a probe endpoint its port: a listener, or a closed port. */
  async start(nodes: Node[]): Promise<void> {
    for (const node of nodes) {
      if (node.probe === 'none') continue
      if (node.probe === 'unresponsive') {
        const { port, handle } = await unresponsive()
        node.probePort = port
        this.#unresponsive.set(node.nodeId, handle)
        continue
      }
      const srv = await listen()
      node.probePort = portOf(srv)
      if (node.probe === 'open') this.#servers.set(node.nodeId, srv)
      else await closeServer(srv)
    }
  }

  /** Opens (a new listener on the node's port, or a new port when that is taken) or closes. */
  async set(node: Node, open: boolean): Promise<void> {
    const stuck = this.#unresponsive.get(node.nodeId)
    if (stuck) {
      this.#unresponsive.delete(node.nodeId)
      stopUnresponsive(stuck)
    }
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
    for (const u of this.#unresponsive.values()) stopUnresponsive(u)
    this.#unresponsive.clear()
    const all = [...this.#servers.values()]
    this.#servers.clear()
    await Promise.all(all.map(closeServer))
  }
}
