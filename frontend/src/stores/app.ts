import { defineStore } from 'pinia'

// The UI keeps its own copy of the client version.
export const CLIENT_VERSION = '2.0.153'

export const useAppStore = defineStore('app', {
  state: () => ({ clientVersion: CLIENT_VERSION }),
})
