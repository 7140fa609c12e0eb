import { describe, expect, it } from 'vitest'
import { FEEDBACK_CHOICES, feedbackSubmission } from './feedback'

describe('feedbackSubmission', () => {
  it('writes the feedback line and asks for a manual report with the choice tag', () => {
    const s = feedbackSubmission({ choice: FEEDBACK_CHOICES[0], text: '  断线了  ', deviceId: 'ha:ab', version: '2.0.153', server: '东京 01', connected: true })
    expect(s.line).toBe('[QiraFeedback] qira_morvik feedback type=connection device=ha:ab version=2.0.153 server=东京 01 status=已连接 text=断线了')
    expect(s.options).toEqual({ vpnStatus: 'user_manual_report', userFeedbackText: '[连接问题] 断线了', feedbackTags: ['cannot_connect'] })
  })

  it('cuts the text to 492 whole characters; a choice without a tag sends none', () => {
    const s = feedbackSubmission({ choice: FEEDBACK_CHOICES[1], text: '😀'.repeat(500), deviceId: '—', version: '—', server: '—', connected: false })
    expect(Array.from(s.line.split('text=')[1])).toHaveLength(492)
    expect(s.options.vpnStatus).toBe('user_manual_report_disconnected')
    expect(s.options.feedbackTags).toEqual([])
  })
})
