import { describe, expect, it, vi } from 'vitest'
import type { MemberNode } from '../api/contract'
import { deferred, fail, flush, logHas, member, native, NODES, ok, service, setup, useVpnFixtureHooks } from '../test/vpnStore'

useVpnFixtureHooks()

describe('server list', () => {
  it('loads entries, selects the first, measures in batches and carries latencies over', async () => {
    const s = setup()
    await s.loadServers()
    expect(s.servers.map((e) => e.id)).toEqual([101, 102, 104, 106])
    expect(s.selectedServerId).toBe(101)
    expect(logHas(s, '[member] 已載入 4 個伺服器 source=network')).toBe(true)
    await flush()
    expect(s.servers.map((e) => e.latencyMs)).toEqual([30, 12, 3, null])
    expect(logHas(s, '[latency] scope=member targets=3 ok=3')).toBe(true)
    // A second load keeps the latencies until the new measurement lands.
    native.measure = () => new Promise(() => {})
    await s.loadServers()
    expect(s.servers.map((e) => e.latencyMs)).toEqual([30, 12, 3, null])
  })

  it('is single-flight and discards answers for another user', async () => {
    const s = setup()
    const gate = deferred()
    service.routes.set('GET /api/v1/member/nodes', async () => {
      await gate.promise
      return ok({ nodes: NODES })
    })
    const a = s.loadServers()
    const b = s.loadServers()
    await flush()
    member.user.name = 'someone-else'
    gate.resolve()
    await expect(a).rejects.toThrow('登入身分已切換，忽略舊節點列表回應')
    await expect(b).rejects.toThrow('登入身分已切換，忽略舊節點列表回應')
    expect(service.count('GET /api/v1/member/nodes')).toBe(1)
    expect(s.servers).toEqual([])
    expect(s.error).toBeNull()
  })

  it('measures in batches of 6, failed targets become null, and stops when the status leaves disconnected', async () => {
    const s = setup()
    const many: MemberNode[] = Array.from({ length: 8 }, (_, i) => ({ nodeId: i + 1, displayName: `N${i}`, region: '', probeIp: '127.0.0.1', probePort: 3000 + i, health: 'healthy' as const }))
    service.routes.set('GET /api/v1/member/nodes', () => ok({ nodes: many }))
    const batch1 = deferred()
    const started: number[] = []
    native.measure = async (_h, p) => {
      started.push(p)
      if (p < 3006) await batch1.promise
      if (p === 3001) throw new Error('refused')
      return 5
    }
    await s.loadServers()
    await flush()
    expect(started).toEqual([3000, 3001, 3002, 3003, 3004, 3005]) // the second batch waits for the first
    batch1.resolve()
    await flush()
    expect(started.length).toBe(8)
    await flush()
    expect(s.servers.map((e) => e.latencyMs)).toEqual([5, null, 5, 5, 5, 5, 5, 5])

    // A measurement that sees the status change applies nothing.
    const gate = deferred()
    native.measure = async () => {
      await gate.promise
      return 99
    }
    const m = s.measureLatencies(s.scope, s.servers)
    s.status = 'connecting'
    gate.resolve()
    await m
    expect(s.servers[0].latencyMs).toBe(5)
    expect(logHas(s, '[latency] scope=member aborted reason=not-disconnected status=connecting targets=8')).toBe(true)
    await s.measureLatencies(s.scope, s.servers)
    expect(logHas(s, '[latency] scope=member skipped reason=not-disconnected status=connecting')).toBe(true)
  })

  it('profile-not-found: two retries 30 s apart, the third answer clears — deferred while connected', async () => {
    vi.useFakeTimers()
    const s = setup()
    await s.loadServers()
    await flush()
    service.routes.set('GET /api/v1/member/nodes', () => fail(404, 'MEMBER_SERVICE_PROFILE_NOT_FOUND'))
    s.status = 'connected'
    s.connectedServerId = 101
    await expect(s.loadServers()).rejects.toThrow('MEMBER_NODES:MEMBER_SERVICE_PROFILE_NOT_FOUND')
    expect(logHas(s, '[VPN594] nodes_clear_pending count=1 api_stage=nodes retry_scheduled=true vpn_connected=true')).toBe(true)
    await vi.advanceTimersByTimeAsync(30000)
    expect(logHas(s, '[VPN594] pnf_retry_fired')).toBe(true)
    expect(logHas(s, 'nodes_clear_pending count=2')).toBe(true)
    await vi.advanceTimersByTimeAsync(30000)
    expect(logHas(s, '[VPN594] nodes_clear_deferred')).toBe(true)
    expect(s.servers.length).toBe(4) // still visible while the tunnel is up
    await s.disconnect('user-disconnect')
    expect(s.servers).toEqual([])
    expect(s.memberNodesUnavailable).toBe(true)
    expect(logHas(s, 'stage=cleared_after_disconnect api_stage=nodes prev_count=4 count=0')).toBe(true)
    // No fourth retry is scheduled.
    const before = service.count('GET /api/v1/member/nodes')
    await vi.advanceTimersByTimeAsync(60000)
    expect(service.count('GET /api/v1/member/nodes')).toBe(before)
  })

  it('the third profile-not-found answer while disconnected clears at once; a good load resets', async () => {
    vi.useFakeTimers()
    const s = setup()
    service.routes.set('GET /api/v1/member/ticket-config', () => fail(404, 'MEMBER_SERVICE_PROFILE_NOT_FOUND'))
    await expect(s.loadServers()).rejects.toThrow()
    await vi.advanceTimersByTimeAsync(60000)
    expect(logHas(s, '[VPN594] nodes_cleared reason=profile_not_found stage=immediate api_stage=ticket_config prev_count=0 count=0')).toBe(true)
    expect(s.memberNodesUnavailable).toBe(true)
    expect(s.error).toBeNull() // the "no nodes" state is not an error page
    service.routes.set('GET /api/v1/member/ticket-config', () =>
      ok({ connectTicketVersion: 3, nodesEndpoint: '/api/v1/member/nodes', ticketEndpoint: '/api/connection/ticket', refreshBeforeExpirySeconds: 300 }),
    )
    await s.loadServers()
    expect(s.memberNodesUnavailable).toBe(false)
    expect(logHas(s, '[VPN594] pnf_streak_reset reason=catalogue_ok')).toBe(true)
  })

  it('any other failure with an empty list opens the error page', async () => {
    const s = setup()
    service.routes.set('GET /api/v1/member/nodes', () => fail(503, 'BACKEND_TEMPORARY_FAILURE'))
    await expect(s.loadServers()).rejects.toThrow()
    expect(s.error).toBe('MEMBER_NODES:BACKEND_TEMPORARY_FAILURE')
    expect(logHas(s, '錯誤: [member] 載入伺服器失敗: MEMBER_NODES:BACKEND_TEMPORARY_FAILURE')).toBe(true)
  })
})
