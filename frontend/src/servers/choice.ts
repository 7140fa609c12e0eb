// Choosing the node: the automatic choice (coalesced), the pick by hand, the return to automatic
// choice, and the node switch while connected (disconnect, wait, connect to the new node, with a
// cool-down).
import { computed, ref } from 'vue'
import { vpnDeps } from '../connection/deps'
import { errorText } from '../connection/errors'
import { seams } from '../connection/seams'
import type { ConnectionState, ConnectOrigin, VpnStatus } from '../connection/state'
import { chooseSmart } from './list'
import type { ServerList } from './loading'

export interface ServerChoiceNeeds {
  state: Pick<ConnectionState, 'status' | 'connectedServerId' | 'stopEpoch' | 'emitLog' | 'onReset'>
  list: Pick<ServerList, 'servers' | 'selectedServerId' | 'scope' | 'measureLatencies'>
  connect: (epoch: number, origin: ConnectOrigin) => Promise<void>
  disconnect: (reason: string) => Promise<void>
}

export function createServerChoice({ state, list, connect, disconnect }: ServerChoiceNeeds) {
  const { status, connectedServerId } = state
  const { servers, selectedServerId } = list
  const log = state.emitLog
  const manualPickId = ref<number | null>(null)
  const smartPickDeferredId = ref<number | null>(null)
  const smartPicking = ref(false)
  const switching = ref(false)
  let switchCooldownUntil = 0
  let smartPending: Promise<void> | null = null

  const userPickedServer = computed(() => manualPickId.value !== null && manualPickId.value === selectedServerId.value)
  // The node kept in use after the return to automatic choice lasts until the connection ends.
  state.onReset(() => {
    smartPickDeferredId.value = null
  })

  function smartSelectServer(trigger = 'servers'): Promise<void> {
    if (smartPending) {
      log(`[smart-pick] coalesced trigger=${trigger}（併入進行中的那一輪，選點結果以該輪 marker 為準）`)
      return smartPending
    }
    smartPicking.value = true
    smartPending = doSmartSelect(trigger).finally(() => {
      smartPending = null
      smartPicking.value = false
    })
    return smartPending
  }

  async function doSmartSelect(trigger: string): Promise<void> {
    if (servers.value.length === 0) {
      log(`[smart-pick] reason=no-candidates chosen=- ms=- candidates=0 have_latency=0 fresh=no status=${status.value} trigger=${trigger}`, 'warn')
      return
    }
    let fresh = false
    if (status.value === 'disconnected') {
      try {
        await list.measureLatencies(list.scope.value, servers.value)
        fresh = true
      } catch (e) {
        log(`[smart-pick] 現場量測失敗，改用現有的值（${e instanceof Error ? e.name : 'Error'}）`, 'warn')
      }
    }
    const c = chooseSmart(servers.value, status.value === 'disconnected')
    if (c.reason === 'skip-no-measurement') {
      log(`[smart-pick] reason=skip-no-measurement chosen=- ms=- candidates=0 have_latency=${c.haveLatency} fresh=${fresh ? 'yes' : 'no'} status=${status.value} trigger=${trigger}`)
      return
    }
    if (!c.chosen) return
    log(
      `[smart-pick] reason=${c.reason} chosen=${c.chosen.id} ms=${c.chosen.latencyMs ?? '-'} candidates=${c.candidates} have_latency=${c.haveLatency} fresh=${fresh ? 'yes' : 'no'} status=${status.value} trigger=${trigger}`,
    )
    await selectServer(c.chosen.id, 'smart')
  }

  async function selectServer(id: number, mode: 'manual' | 'smart'): Promise<void> {
    if (!servers.value.some((s) => s.id === id)) return
    if (switching.value) {
      log('節點切換進行中，忽略點擊', 'warn')
      return
    }
    if (status.value === 'disconnected') {
      selectedServerId.value = id
      manualPickId.value = mode === 'manual' ? id : null
      return
    }
    if (status.value === 'connected') {
      if (id === connectedServerId.value) {
        if (mode === 'manual') {
          manualPickId.value = id
          log(`[node-pick] mode=manual same-node id=${id}`)
        }
        return
      }
      if (vpnDeps().now() < switchCooldownUntil) {
        log(`[node-pick] mode=${mode} skipped=cooldown id=${id}`)
        return
      }
      const prevPick = manualPickId.value
      manualPickId.value = mode === 'manual' ? id : null
      await switchNode(id, 'user')
      if (connectedServerId.value !== id || status.value !== 'connected') {
        manualPickId.value = prevPick
        log(`[node-pick] rollback picked=${prevPick ?? '-'} id=${id} why=switch-not-landed`)
      }
      return
    }
    log(`目前狀態 ${status.value}，暫不可切換節點`, 'warn')
  }

  function clearManualPick(trigger: string): void {
    if (switching.value || status.value === 'connecting' || status.value === 'disconnecting') {
      log(`[node-pick] mode=smart skipped=busy status=${status.value} trigger=${trigger}`)
      return
    }
    const cleared = manualPickId.value
    let deferred = ''
    if (status.value === 'connected' && cleared !== null && connectedServerId.value !== null) {
      smartPickDeferredId.value = connectedServerId.value
      deferred = ` deferred=${connectedServerId.value}`
    }
    manualPickId.value = null
    log(`[node-pick] mode=smart cleared=${cleared ?? '-'} status=${status.value} trigger=${trigger}${deferred}`)
  }

  async function switchNode(id: number, origin: 'user' | 'auto'): Promise<void> {
    if (id === connectedServerId.value) return
    if (vpnDeps().now() < switchCooldownUntil) {
      log('切換冷卻中，請稍候再切', 'warn')
      return
    }
    if (status.value !== 'connected' || switching.value) return
    switching.value = true
    const previous = selectedServerId.value
    try {
      log(`切換節點 → id=${id}（斷舊→連新）`)
      selectedServerId.value = id
      try {
        await disconnect('node-switch')
      } catch {
        /* judged by the status below */
      }
      if ((status.value as VpnStatus) !== 'disconnected') {
        log('切換中止：斷開舊連線未成功，維持原節點', 'warn')
        selectedServerId.value = previous
        return
      }
      const epoch = state.stopEpoch()
      await vpnDeps().sleep(800)
      if (state.stopEpoch() !== epoch) {
        log('[node-switch] 中止：切換途中收到停止（登出、斷線、配額等），不連新節點', 'warn')
        return
      }
      try {
        await connect(epoch, 'switch')
        if (origin === 'user') seams.reticket('node-switch')
        else if (status.value === 'connected') seams.reticket('renewed')
      } catch (e) {
        log(`切換節點失敗: ${errorText(e)}`, 'error')
      }
    } finally {
      switching.value = false
      switchCooldownUntil = vpnDeps().now() + 1500
    }
  }

  return {
    manualPickId,
    smartPickDeferredId,
    smartPicking,
    switching,
    userPickedServer,
    smartSelectServer,
    selectServer,
    clearManualPick,
    switchNode,
  }
}
export type ServerChoice = ReturnType<typeof createServerChoice>
