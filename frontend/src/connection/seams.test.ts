import { describe, expect, it } from 'vitest'
import { onCoreLogLine, seams } from './seams'

describe('core log lines', () => {
  it('reach every listener, past one that throws, until it is removed', () => {
    const a: string[] = []
    const b: string[] = []
    const offA = onCoreLogLine((l) => a.push(l))
    const offBad = onCoreLogLine(() => {
      throw new Error('bad listener')
    })
    const offB = onCoreLogLine((l) => b.push(l))
    seams.coreLogLine('INFO[1] one')
    offA()
    seams.coreLogLine('INFO[2] two')
    offB()
    offBad()
    expect(a).toEqual(['INFO[1] one'])
    expect(b).toEqual(['INFO[1] one', 'INFO[2] two'])
  })
})
