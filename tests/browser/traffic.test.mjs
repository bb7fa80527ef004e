// The dashboard's estimate of what its event stream brings: each event's
// bytes as the relay writes it, before compression, summed over a sliding
// minute, and the figure shown for it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ByteWindow, eventSize, formatBytes, utf8Length } from '../../dashboard/traffic.mjs';

test('UTF-8 lengths are counted as the text would be sent', () => {
  const texts = ['', 'abc', 'é', 'Zürich', '→ 20 °C', '€', '日本', '🏁', 'a🏎️b', '\u0000\u007f\u0080\u07ff\u0800\uffff'];
  for (const text of texts) assert.equal(utf8Length(text), Buffer.byteLength(text, 'utf8'), JSON.stringify(text));
  // A lone surrogate goes out as the replacement character.
  for (const text of ['\ud83c', 'a\udfc1b', '\ud83c\ud83c']) {
    assert.equal(utf8Length(text), new TextEncoder().encode(text).length, JSON.stringify(text));
  }
});

test('an event\'s size is that of its lines on the wire', () => {
  const cases = [
    ['initial', '{}', ''],
    ['update', '{"weatherData":{"airTemp":"23.6 °C"}}', ''],
    ['update', '{"a":1}', '1736000000000-17'],
    ['message', 'two\nlines', ''],
  ];
  for (const [name, data, id] of cases) {
    const wire = `event: ${name}\n${id ? `id: ${id}\n` : ''}${data.split('\n').map((line) => `data: ${line}\n`).join('')}\n`;
    assert.equal(eventSize(name, data, id), Buffer.byteLength(wire, 'utf8'), JSON.stringify([name, data, id]));
  }
});

test('the window holds the bytes of the last minute', () => {
  const window = new ByteWindow();
  window.add(100, 0);
  window.add(50, 400);
  assert.equal(window.total(400), 150);
  assert.equal(window.total(59999), 150, 'still inside the minute');
  assert.equal(window.total(60000), 0, 'a minute later');

  // A steady stream: the window holds one minute of it, whatever came before.
  const steady = new ByteWindow();
  for (let at = 0; at < 180000; at += 250) steady.add(10, at);
  assert.equal(steady.total(179999), 60 * 4 * 10);

  // After a long silence, the slots it reuses hold nothing old.
  steady.add(7, 3600000 + 500);
  assert.equal(steady.total(3600000 + 900), 7);

  // Finer slots, a shorter window.
  const short = new ByteWindow(1000, 10);
  short.add(1, 0);
  short.add(2, 950);
  assert.deepEqual([short.total(950), short.total(1000), short.total(1950)], [3, 2, 0]);
});

test('byte counts read as people write them', () => {
  const cases = [
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [4240, '4.2 KB'],
    [9949, '9.9 KB'],
    [9950, '10 KB'],
    [310400, '310 KB'],
    [999499, '999 KB'],
    [999500, '1.0 MB'],
    [12500000, '13 MB'],
    [2.5e9, '2.5 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, String(bytes));
});
