// The page's copy of the feed: the events as they arrive, held for the
// viewer's delay, then folded into the state the page shows. It keeps the
// counts, times and bytes that say how fresh that state is and what it
// costs. Times are the caller's clock in milliseconds (performance.now() in
// the page).
import { foldEvent } from './fold.mjs';
import { HeldEvents } from './held_events.mjs';
import { ByteWindow, eventSize } from './traffic.mjs';
import { heartbeatOf } from './view.mjs';

export class Feed {
  // The folded state (undefined until the first event is shown).
  state = undefined;
  // Events that arrived with JSON data, and those whose data was not JSON.
  received = 0;
  malformed = 0;
  // Events folded into the state, by kind.
  initials = 0;
  updates = 0;
  // When the latest event arrived, and when a shown event last changed the
  // upstream's heartbeat (undefined: not yet).
  lastEventAt = undefined;
  heartbeatChangedAt = undefined;

  #held;
  #traffic = new ByteWindow();
  // Set by a new delay until an event shows under it.
  #waitingOutDelay;

  constructor({ delayMs = 0 } = {}) {
    this.#held = new HeldEvents(delayMs);
    this.#waitingOutDelay = delayMs > 0;
  }

  get delayMs() {
    return this.#held.delayMs;
  }

  // Events received and not shown yet.
  get held() {
    return this.#held.size;
  }

  // An event as the stream delivered it (its id is '' without one), held
  // until release() shows it. Its bytes count whatever it holds; data that
  // is not JSON is not kept, and the answer is false.
  receive(name, text, id, at) {
    this.#traffic.add(eventSize(name, text, id), at);
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      this.malformed++;
      return false;
    }
    this.received++;
    this.lastEventAt = at;
    this.#held.hold({ name, data }, at);
    return true;
  }

  // The events held so far stay held and are let out under the new delay.
  setDelay(delayMs) {
    if (delayMs === this.#held.delayMs) return;
    this.#held.setDelay(delayMs);
    this.#waitingOutDelay = delayMs > 0;
  }

  // Folds every event that is due; says how many were shown and whether one
  // of them replaced the state.
  release(at) {
    const due = this.#held.takeDue(at);
    let replaced = false;
    for (const { name, data } of due) {
      const heartbeat = heartbeatOf(this.state);
      this.state = foldEvent(this.state, name, data);
      if (name === 'initial') {
        this.initials++;
        replaced = true;
      } else {
        this.updates++;
      }
      if (heartbeatOf(this.state) !== heartbeat) this.heartbeatChangedAt = at;
    }
    if (due.length > 0) this.#waitingOutDelay = false;
    return { shown: due.length, replaced };
  }

  // When the next held event is due (undefined: none is held).
  nextReleaseAt() {
    return this.#held.nextDueAt();
  }

  // The latest news: an event's arrival or a heartbeat change shown, the
  // later of the two (undefined before either). With a delay, held events
  // keep the page fresh after the stream went quiet, until they run out.
  freshAt() {
    const times = [this.lastEventAt, this.heartbeatChangedAt].filter((t) => t !== undefined);
    return times.length === 0 ? undefined : Math.max(...times);
  }

  // The estimated bytes of the events that arrived in the minute up to at.
  bytesInLastMinute(at) {
    return this.#traffic.total(at);
  }

  // While a new delay runs and nothing has shown under it yet: the delay and
  // the time until the first held event shows. Undefined otherwise.
  delayWait(at) {
    if (!this.#waitingOutDelay || this.#held.size === 0) return undefined;
    return { delayMs: this.#held.delayMs, remainingMs: Math.max(0, this.#held.nextDueAt() - at) };
  }
}
