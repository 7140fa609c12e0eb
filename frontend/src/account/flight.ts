// One fetch at a time per kind: callers during a fetch share its answer. `reset` forgets the
// fetches in flight, so that answers arriving afterwards are not adopted.

export class SingleFlight {
  #flights = new Map<string, Promise<unknown>>()
  #generation = 0

  get generation(): number {
    return this.#generation
  }

  /** Runs `fn` unless a fetch of `kind` is in flight; `fn` gets the generation it started in. */
  run<T>(kind: string, fn: (generation: number) => Promise<T>): Promise<T> {
    const running = this.#flights.get(kind)
    if (running) return running as Promise<T>
    const gen = this.#generation
    const p = fn(gen).finally(() => {
      if (this.#flights.get(kind) === p) this.#flights.delete(kind)
    })
    this.#flights.set(kind, p)
    return p
  }

  /** True while no reset happened since `generation`. */
  current(generation: number): boolean {
    return generation === this.#generation
  }

  reset(): void {
    this.#generation++
    this.#flights.clear()
  }
}
