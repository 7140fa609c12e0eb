// The overlays of the main shell by name. An overlay not listed here cannot be opened yet.
import { defineAsyncComponent, type Component } from 'vue'
import type { OverlayName } from '../stores/shell'

export const overlays: Partial<Record<OverlayName, Component>> = {
  logs: defineAsyncComponent(() => import('./QiraLogs.vue')),
  connSettings: defineAsyncComponent(() => import('./QiraConnectionSettings.vue')),
  connMode: defineAsyncComponent(() => import('./QiraConnectionMode.vue')),
  connErr: defineAsyncComponent(() => import('./QiraConnectionError.vue')),
  netTest: defineAsyncComponent(() => import('./QiraNetworkTest.vue')),
  feedback: defineAsyncComponent(() => import('./QiraFeedback.vue')),
}
