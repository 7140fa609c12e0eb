// The main shell's tabs and its one overlay at a time. Screens ask for an overlay or a tab
// through `openOverlay` / `switchTab` (the "open-overlay" and "switch-tab" requests).
import { defineStore } from 'pinia'

export type ShellTab = 'home' | 'servers' | 'settings'
export type OverlayName = 'netTest' | 'feedback' | 'logs' | 'connSettings' | 'connMode' | 'connErr'

export const useShellStore = defineStore('shell', {
  state: () => ({ tab: 'home' as ShellTab, overlay: null as OverlayName | null }),
  getters: {
    overlayOpen: (s): boolean => s.overlay !== null,
  },
  actions: {
    switchTab(tab: ShellTab) {
      this.tab = tab
    },
    openOverlay(name: OverlayName) {
      this.overlay = name
    },
    closeOverlay() {
      this.overlay = null
    },
  },
})
