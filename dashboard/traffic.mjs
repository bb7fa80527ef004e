// How much the event stream brings. EventSource hands over an event's name
// and data but no byte counts, so the page estimates each event's size on
// the wire before compression and adds it up over a sliding minute.

// The UTF-8 length of a text, without encoding it. A lone surrogate counts
// as the three bytes of the replacement character it would be sent as.
export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// One event as the stream writes it: "event: NAME\n", an "id: ID\n" line when
// it has an id, "data: LINE\n" for each line of its data, and a blank line.
export function eventSize(name, data, id = '') {
  const lines = data.split('\n').length;
  const idLine = id === '' ? 0 : 'id: '.length + utf8Length(id) + 1;
  // The data's own line breaks end its lines: each line adds "data: " and,
  // but for those, its "\n".
  const dataLines = utf8Length(data) + lines * 'data: '.length + 1;
  return 'event: '.length + utf8Length(name) + 1 + idLine + dataLines + 1;
}

// Bytes in a sliding window, kept in slots of windowMs / slots each: memory
// stays fixed whatever the rate, and the window's edge is as coarse as one
// slot (a second of a minute by default).
export class ByteWindow {
  #slotMs;
  #slots;

  constructor(windowMs = 60000, slots = 60) {
    this.#slotMs = windowMs / slots;
    this.#slots = Array.from({ length: slots }, () => ({ index: -Infinity, bytes: 0 }));
  }

  add(bytes, at) {
    const index = Math.floor(at / this.#slotMs);
    const slot = this.#slots[index % this.#slots.length];
    if (slot.index !== index) {
      slot.index = index;
      slot.bytes = 0;
    }
    slot.bytes += bytes;
  }

  // The bytes added in the window that ends at the time given.
  total(at) {
    const newest = Math.floor(at / this.#slotMs);
    let sum = 0;
    for (const slot of this.#slots) {
      if (slot.index <= newest && slot.index > newest - this.#slots.length) sum += slot.bytes;
    }
    return sum;
  }
}

// A byte count for people: "870 B", "4.2 KB", "310 KB", "1.2 MB" (powers of
// 1000), the unit chosen after rounding so that no "1000 KB" shows.
export function formatBytes(bytes) {
  let value = bytes;
  let unit = 'B';
  for (const larger of ['KB', 'MB', 'GB']) {
    if (Math.round(value) < 1000) break;
    value /= 1000;
    unit = larger;
  }
  if (unit === 'B') return `${Math.round(value)} B`;
  return `${value < 9.95 ? value.toFixed(1) : Math.round(value)} ${unit}`;
}
