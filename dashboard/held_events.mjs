// Events held for a delay before the page shows them, in the order they
// came. A change of the delay applies to the events already held: a longer
// one keeps them longer, a shorter one lets out at once what is due.
export class HeldEvents {
  #delayMs;
  #queue = []; // { event, at }, oldest first, from #head on
  #head = 0;

  constructor(delayMs = 0) {
    this.#delayMs = delayMs;
  }

  get delayMs() {
    return this.#delayMs;
  }

  get size() {
    return this.#queue.length - this.#head;
  }

  setDelay(delayMs) {
    this.#delayMs = delayMs;
  }

  hold(event, at) {
    this.#queue.push({ event, at });
  }

  // The events due at the time given (held for the delay or longer), oldest
  // first; they are no longer held.
  takeDue(at) {
    const due = [];
    while (this.#head < this.#queue.length && this.#queue[this.#head].at + this.#delayMs <= at) {
      due.push(this.#queue[this.#head].event);
      this.#queue[this.#head] = undefined;
      this.#head++;
    }
    // The taken front is dropped once it is the larger part, so that a queue
    // that never empties still costs time in proportion to what is taken.
    if (this.#head > 64 && this.#head * 2 > this.#queue.length) {
      this.#queue = this.#queue.slice(this.#head);
      this.#head = 0;
    }
    return due;
  }

  // When the oldest held event is due; undefined when nothing is held.
  nextDueAt() {
    return this.size === 0 ? undefined : this.#queue[this.#head].at + this.#delayMs;
  }
}
