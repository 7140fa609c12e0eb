// The feedback form's choices and what a sent form writes and reports.
import { cut, type ReportOptions } from './logReport'

export const FEEDBACK_MAX = 492

export interface FeedbackChoice {
  key: 'connection' | 'code' | 'speed' | 'other'
  label: string
  tag?: string
}

export const FEEDBACK_CHOICES: FeedbackChoice[] = [
  { key: 'connection', label: '连接问题', tag: 'cannot_connect' },
  { key: 'code', label: '序号问题' },
  { key: 'speed', label: '速度问题', tag: 'video_slow' },
  { key: 'other', label: '其他' },
]

export interface FeedbackForm {
  choice: FeedbackChoice
  text: string
  deviceId: string
  version: string
  server: string
  connected: boolean
}

/** The app-log line written before the report, and the report's options. */
export function feedbackSubmission(f: FeedbackForm): { line: string; options: ReportOptions } {
  const text = cut(f.text.trim(), FEEDBACK_MAX)
  const status = f.connected ? '已连接' : '未连接'
  return {
    line: `[QiraFeedback] qira_morvik feedback type=${f.choice.key} device=${f.deviceId} version=${f.version} server=${f.server} status=${status} text=${text}`,
    options: {
      vpnStatus: f.connected ? 'user_manual_report' : 'user_manual_report_disconnected',
      userFeedbackText: `[${f.choice.label}] ${text}`.trim(),
      feedbackTags: f.choice.tag ? [f.choice.tag] : [],
    },
  }
}
