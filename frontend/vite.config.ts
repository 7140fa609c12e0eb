import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { parsePredefinedAnswers } from './src/profile/predefined.ts'

// A release's predefined DNS answers (QM_PREDEFINED_DNS, handed over by CMake): a value the
// profile could not use stops the build here rather than at the member's first connect.
parsePredefinedAnswers(process.env.VITE_QM_PREDEFINED_DNS)

// `make dev`: the native app serves its /api/ forwarder and /local/ endpoints on a loopback port
// (development builds only) and the dev server hands those paths on to it, so the page reaches
// the same native stages as under qira://app/.
const devChain = process.env.QM_DEV_CHAIN_URL

export default defineConfig({
  plugins: [vue()],
  base: '/',
  server: devChain
    ? {
        proxy: {
          '/api/': { target: devChain, changeOrigin: true },
          '/local/': { target: devChain, changeOrigin: true },
        },
      }
    : undefined,
  build: {
    // The native shell embeds this output; keep it small and free of inline module preload polyfills
    // that would need 'unsafe-inline' under the page's Content-Security-Policy.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
