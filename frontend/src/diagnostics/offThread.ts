// condenseCoreLog for the report path: a whole core log (up to 11 MiB) takes longer than a frame on
// the page's only script thread, so it runs in a same-origin worker, one per call. Where no worker
// can be had (or it fails), the same function runs here, so a report never goes without its log.
import { condenseCoreLog } from './condense'

export type WorkerFactory = () => Worker

const moduleWorker: WorkerFactory = () => new Worker(new URL('./condense.worker.ts', import.meta.url), { type: 'module' })

export function condenseCoreLogOffThread(text: string, makeWorker: WorkerFactory = moduleWorker): Promise<string> {
  let worker: Worker
  try {
    if (typeof Worker === 'undefined') return Promise.resolve(condenseCoreLog(text))
    worker = makeWorker()
  } catch {
    return Promise.resolve(condenseCoreLog(text))
  }
  return new Promise<string>((resolve) => {
    const finish = (result: string) => {
      worker.terminate()
      resolve(result)
    }
    worker.onmessage = (e: MessageEvent<string>) => finish(e.data)
    worker.onerror = (e) => {
      e.preventDefault()
      finish(condenseCoreLog(text))
    }
    worker.postMessage(text)
  })
}
