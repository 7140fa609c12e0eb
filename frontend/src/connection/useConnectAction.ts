// The connect the home screen and the connection-error screen start: the automatic choice first
// when the member did not pick the node by hand, then the connection flow.
import { useVpnStore } from '../stores/vpn'

export function useConnectAction() {
  const vpn = useVpnStore()
  async function connectNow(): Promise<boolean> {
    try {
      if (!vpn.userPickedServer) await vpn.smartSelectServer('home')
      await vpn.connect()
    } catch {
      // The store holds the error; the shell shows the connection-error screen.
    }
    return vpn.status === 'connected'
  }
  return { connectNow }
}
