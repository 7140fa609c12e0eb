// The service's current announcement: fetched through the member session, validated, expired
// locally on the monotonic clock, with the id last seen kept per environment.
import { defineStore } from 'pinia'
import type { Announcement } from '../api/contract'
import { nativePlatform } from '../api/identity'
import { activeBrand } from '../brand'
import { parseAnnouncementReply, localDeadline, type AnnFailure } from '../shell/announcement'
import { resolvePaymentEnv, type ServiceEnv } from '../shell/environment'
import { emitLog } from './appLog'
import { useMemberAuthStore } from './memberAuth'

export const ANNOUNCEMENT_TIMEOUT_MS = 12000
export const seenKey = (env: ServiceEnv) => `vpn559.seen.${env}.${activeBrand.id}`

// The monotonic clock (replaced in tests).
export const annClock = { now: () => performance.now() }

let inFlight: Promise<void> | null = null
let queued: string | null = null

export type AnnTrigger = 'start' | 'poll' | 'focus' | 'online' | 'shown' | 'account' | 'click' | 'retry'

export const useAnnouncementStore = defineStore('announcement', {
  state: () => ({
    status: 'unknown' as 'unknown' | 'absent' | 'present',
    current: null as Announcement | null,
    deadline: null as number | null,
    seenId: null as number | null,
    env: null as ServiceEnv | null,
    envResolved: false,
    generation: 0,
    account: null as string | null,
    lastFailure: null as AnnFailure | null,
  }),
  getters: {
    isNew: (s): boolean => s.status === 'present' && !!s.current && s.current.id !== s.seenId,
  },
  actions: {
    async resolveEnv() {
      if (this.envResolved) return
      this.env = await resolvePaymentEnv()
      this.envResolved = true
      if (this.env) {
        try {
          const v = Number(localStorage.getItem(seenKey(this.env)))
          if (Number.isInteger(v) && v > 0) this.seenId = v
        } catch {
          /* memory only */
        }
      }
    },

    // A new account (or none) starts over.
    setAccount(account: string | null) {
      if (account === this.account) return
      this.account = account
      this.generation++
      this.status = 'unknown'
      this.current = null
      this.deadline = null
    },

    expireIfDue(now = annClock.now()) {
      if (this.status === 'present' && this.deadline !== null && now >= this.deadline) {
        this.status = 'absent'
        this.current = null
        this.deadline = null
      }
    },

    // One refresh at a time: a refresh asked for while one runs is done afterwards; polls are
    // dropped instead.
    refresh(trigger: AnnTrigger): Promise<void> {
      if (inFlight) {
        if (trigger !== 'poll') queued = trigger
        return inFlight
      }
      inFlight = this.fetchOnce(trigger).finally(() => {
        inFlight = null
        if (queued) {
          const t = queued as AnnTrigger
          queued = null
          void this.refresh(t)
        }
      })
      return inFlight
    },

    async fetchOnce(trigger: AnnTrigger) {
      const member = useMemberAuthStore()
      const gen = ++this.generation
      const account = this.account
      const tag = () => ` trigger=${trigger} gen=${gen}`
      const fail = (reason: AnnFailure, detail: string) => {
        this.lastFailure = reason
        emitLog(`[vpn559-ann-fail] reason=${reason} detail=${detail}${tag()}`)
      }
      await this.resolveEnv()
      const platform = await nativePlatform()
      const start = annClock.now()
      const ctl = new AbortController()
      const timer = setTimeout(() => ctl.abort(), ANNOUNCEMENT_TIMEOUT_MS)
      let reply: Awaited<ReturnType<typeof member.withMemberAuth>>
      try {
        reply = await member.withMemberAuth(`/api/v1/announcements/current?platform=${encodeURIComponent(platform)}`, {
          signal: ctl.signal,
          beforeSend: () => this.account === account,
        })
      } catch (err) {
        if (gen !== this.generation || this.account !== account) return
        const text = err instanceof Error ? err.message : String(err)
        fail(ctl.signal.aborted || text.startsWith('NETWORK_TIMEOUT') ? 'timeout' : 'network', text.slice(0, 80))
        return
      } finally {
        clearTimeout(timer)
      }
      if (gen !== this.generation || this.account !== account) return
      if ('noToken' in reply) return fail('no-token', '-')
      const parsed = parseAnnouncementReply(reply.httpStatus, reply.body)
      if (!parsed.ok) return fail(parsed.reason, parsed.detail)
      this.lastFailure = null
      if (!parsed.announcement) {
        this.status = 'absent'
        this.current = null
        this.deadline = null
        emitLog(`[vpn559-ann] ok-absent${tag()}`)
        return
      }
      const a = parsed.announcement
      this.current = a
      this.deadline = localDeadline(a, parsed.serverTimeMs, start)
      this.status = 'present'
      emitLog(`[vpn559-ann] ok-present id=${a.id} rev=${a.revision}${tag()}`)
      this.expireIfDue()
    },

    markSeen(id: number) {
      if (this.seenId === id) return
      this.seenId = id
      if (this.env) {
        try {
          localStorage.setItem(seenKey(this.env), String(id))
        } catch {
          /* memory only */
        }
      }
      emitLog(`[vpn559-ann] seen id=${id}`)
    },
  },
})

export function resetAnnouncementQueueForTests() {
  inFlight = null
  queued = null
}
