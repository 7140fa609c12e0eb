// Typed access to the shell's event runtime. Outside the desktop shell (unit tests, a plain
// browser) the functions do nothing.
export type EventCallback = (...data: any[]) => void

export interface QmRuntime {
  EventsOn(name: string, callback: EventCallback): () => void
  EventsOnMultiple(name: string, callback: EventCallback, maxCallbacks: number): () => void
  EventsOnce(name: string, callback: EventCallback): () => void
  EventsOff(name: string, ...additionalNames: string[]): void
  EventsEmit(name: string, ...data: any[]): void
  BrowserOpenURL(url: string): void
  ClipboardSetText(text: string): Promise<boolean>
}

const rt = (): QmRuntime | undefined => (typeof window === 'undefined' ? undefined : window.runtime)

export function EventsOn(name: string, callback: EventCallback): () => void {
  return rt()?.EventsOn(name, callback) ?? (() => {})
}
export function EventsOnce(name: string, callback: EventCallback): () => void {
  return rt()?.EventsOnce(name, callback) ?? (() => {})
}
export function EventsOff(name: string, ...additionalNames: string[]): void {
  rt()?.EventsOff(name, ...additionalNames)
}
export function EventsEmit(name: string, ...data: any[]): void {
  rt()?.EventsEmit(name, ...data)
}
export function BrowserOpenURL(url: string): void {
  rt()?.BrowserOpenURL(url)
}
export function ClipboardSetText(text: string): Promise<boolean> {
  return rt()?.ClipboardSetText(text) ?? Promise.resolve(false)
}
