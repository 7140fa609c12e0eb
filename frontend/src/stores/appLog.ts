// The app log: the last 800 lines in memory, each an ISO-8601 UTC time, a blank and the text.
import { defineStore } from 'pinia'

export const APP_LOG_MAX_LINES = 800

export const useAppLogStore = defineStore('app-log', {
  state: () => ({ lines: [] as string[] }),
  actions: {
    append(text: string) {
      this.lines.push(`${new Date().toISOString()} ${text}`)
      if (this.lines.length > APP_LOG_MAX_LINES) this.lines.splice(0, this.lines.length - APP_LOG_MAX_LINES)
    },
    tail(n: number): string[] {
      return this.lines.slice(-n)
    },
    clear() {
      this.lines = []
    },
  },
})

// Writes one line to the app log (needs an active Pinia).
export function emitLog(text: string): void {
  useAppLogStore().append(text)
}
