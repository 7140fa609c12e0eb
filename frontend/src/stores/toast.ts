// One toast at a time: showing replaces the current one and hides it after its duration.
import { defineStore } from 'pinia'

let timer: ReturnType<typeof setTimeout> | null = null
let nextId = 0

export const useToastStore = defineStore('toast', {
  state: () => ({ current: null as { id: number; text: string } | null }),
  actions: {
    show(text: string, durationMs = 2600) {
      if (timer) clearTimeout(timer)
      const id = ++nextId
      this.current = { id, text }
      timer = setTimeout(() => {
        if (this.current?.id === id) this.current = null
        timer = null
      }, durationMs)
      return id
    },
    clear() {
      if (timer) clearTimeout(timer)
      timer = null
      this.current = null
    },
  },
})
