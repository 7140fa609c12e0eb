// Credential rules shared by registration, forgotten and reset password.
export const EMAIL_INVALID_TEXT = '请输入有效的邮箱地址'
export const PASSWORD_INVALID_TEXT = '密码至少 8 位，并需包含英文和数字'
export const CODE_INVALID_TEXT = '请输入 6 位验证码'
export const FULLWIDTH_TEXT = '邮箱不能包含全角字符，请切换为半角后重新输入。'
export const USERNAME_EMPTY_TEXT = '请输入用户名'
export const USERNAME_INVALID_TEXT = '用户名需为 4–20 位，仅可使用英文字母和数字，且首位不能为 0'

export const isValidEmail = (text: string): boolean => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim())
export const hasFullWidth = (text: string): boolean => /[\uFF01-\uFF5E\u3000\u3002]/.test(text)

export function isValidPassword(p: string): boolean {
  const n = [...p].length
  return n >= 8 && n <= 128 && /[A-Za-z]/.test(p) && /[0-9]/.test(p)
}

export const isValidCode = (c: string): boolean => /^\d{6}$/.test(c)
export const filterCode = (c: string): string => c.replace(/\D/g, '').slice(0, 6)

// null when valid, else the text to show.
export function usernameError(u: string): string | null {
  if (u === '') return USERNAME_EMPTY_TEXT
  return /^[A-Za-z1-9][A-Za-z0-9]{3,19}$/.test(u) ? null : USERNAME_INVALID_TEXT
}

export function maskEmail(email: string): string {
  const t = email.trim()
  const at = t.indexOf('@', 1)
  if (at < 1) return t
  const local = t.slice(0, at)
  return `${local.length <= 2 ? local : local.slice(0, 2)}***${t.slice(at)}`
}

// The resend cool-down per flow: 60 s from the last send that got an answer.
export type CodeFlow = 'register' | 'forgot-password'
export const RESEND_COOLDOWN_MS = 60000
const lastAnswered = new Map<CodeFlow, number>()

export const resendCooldown = {
  markAnswered(flow: CodeFlow, now = Date.now()) {
    lastAnswered.set(flow, now)
  },
  remainingMs(flow: CodeFlow, now = Date.now()): number {
    const at = lastAnswered.get(flow)
    return at === undefined ? 0 : Math.max(0, RESEND_COOLDOWN_MS - (now - at))
  },
  reset() {
    lastAnswered.clear()
  },
}
