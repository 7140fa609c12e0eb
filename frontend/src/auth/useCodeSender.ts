// The "获取验证码" button with its cool-down, and the e-mail change rule, shared by registration
// and forgotten password.
import { computed, ref, watch, type Ref } from 'vue'
import { useVisibleNow } from '../shell/visibleTicker'
import { EMAIL_INVALID_TEXT, FULLWIDTH_TEXT, hasFullWidth, isValidEmail, resendCooldown, type CodeFlow } from './rules'

type EmailField = { reportBlocked(via: 'send-code' | 'submit'): void }

export function useCodeSender(
  flow: CodeFlow,
  email: Ref<string>,
  code: Ref<string>,
  error: Ref<string | null>,
  emailInput: Ref<EmailField | null>,
) {
  const sending = ref(false)
  const codeSent = ref(false)
  const sentTo = ref<string | null>(null)
  const now = useVisibleNow()

  const remaining = computed(() => resendCooldown.remainingMs(flow, now.value))
  const buttonText = computed(() => {
    if (sending.value) return '发送中…'
    if (remaining.value > 0) return `${Math.ceil(remaining.value / 1000)}s`
    return codeSent.value || sentTo.value ? '重新获取' : '获取验证码'
  })
  const canSend = computed(() => !sending.value && remaining.value === 0)

  // Changing the e-mail away from the one a code went to hides the code field.
  watch(email, (v) => {
    if (sentTo.value === null) return
    if (v.trim() !== sentTo.value) {
      if (codeSent.value) {
        codeSent.value = false
        code.value = ''
        error.value = '邮箱已更改，请重新获取验证码'
      }
    } else if (!codeSent.value) {
      codeSent.value = true
      error.value = null
    }
  })

  function answered() {
    resendCooldown.markAnswered(flow)
    now.value = Date.now()
  }
  function markSent() {
    sentTo.value = email.value.trim()
    codeSent.value = true
  }
  // What is wrong with the e-mail before a code is asked for or the form is sent; a full-width
  // character is also reported by the field itself.
  function emailError(via: 'send-code' | 'submit'): string | null {
    if (hasFullWidth(email.value)) {
      emailInput.value?.reportBlocked(via)
      return FULLWIDTH_TEXT
    }
    return isValidEmail(email.value) ? null : EMAIL_INVALID_TEXT
  }
  return { sending, codeSent, sentTo, remaining, buttonText, canSend, answered, markSent, emailError }
}
