// Condenses one core log per message, off the page's script thread.
import { condenseCoreLog } from './condense'

self.onmessage = (e: MessageEvent<string>) => {
  self.postMessage(condenseCoreLog(e.data))
}
