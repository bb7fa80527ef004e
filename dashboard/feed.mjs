// The page's copy of the feed: the events as they arrive, folded into the
// state the page shows, with the counts, times and bytes that say how fresh
// that state is and what it costs. Times are the caller's clock in
// milliseconds (performance.now() in the page).
import { foldEvent } from './fold.mjs';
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

  #traffic = new ByteWindow();

  // An event as the stream delivered it (its id is '' without one), folded
  // at once. Its bytes count whatever it holds; data that is not JSON is not
  // kept, and ok is false. replaced says whether it replaced the state.
  receive(name, text, id, at) {
    this.#traffic.add(eventSize(name, text, id), at);
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      this.malformed++;
      return { ok: false, replaced: false };
    }
    this.received++;
    this.lastEventAt = at;
    const heartbeat = heartbeatOf(this.state);
    this.state = foldEvent(this.state, name, data);
    if (name === 'initial') this.initials++;
    else this.updates++;
    if (heartbeatOf(this.state) !== heartbeat) this.heartbeatChangedAt = at;
    return { ok: true, replaced: name === 'initial' };
  }

  // The latest news: an event's arrival or a heartbeat change shown, the
  // later of the two (undefined before either).
  freshAt() {
    const times = [this.lastEventAt, this.heartbeatChangedAt].filter((t) => t !== undefined);
    return times.length === 0 ? undefined : Math.max(...times);
  }

  // The estimated bytes of the events that arrived in the minute up to at.
  bytesInLastMinute(at) {
    return this.#traffic.total(at);
  }
}
