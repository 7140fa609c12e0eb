/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface ImportMetaEnv {
  // "host=IPv4" pairs: the profile's predefined DNS answers (the QM_PREDEFINED_DNS build setting).
  readonly VITE_QM_PREDEFINED_DNS?: string
}
