// A stand-in for the shell's bound objects in unit tests: each operation answers from `impl`.
type Op = (...args: any[]) => unknown

export function installNative(impl: { App?: Record<string, Op>; VPNHelper?: Record<string, Op> } = {}) {
  const wrap = (ops: Record<string, Op> = {}) =>
    Object.fromEntries(Object.entries(ops).map(([k, fn]) => [k, async (...a: unknown[]) => fn(...a)]))
  window.go = {
    main: {
      App: wrap({ GetVersion: () => '2.0.153', GetDeviceID: () => 'abcdef0123456789', ...impl.App }),
      VPNHelper: wrap({ Platform: () => 'linux', ...impl.VPNHelper }),
    },
  }
}

export const json = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
