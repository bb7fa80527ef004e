// The page's fold is the yardstick of the browser test, so it must apply
// updates exactly as the relay does: key order, array indexes, appends.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { driversOf, foldEvent, merge } from '../../dashboard/fold.mjs';

test('merge follows the relay\'s rules', () => {
  const cases = [
    ['{"a":1,"b":{"c":2}}', '{"b":{"d":3},"e":4}', '{"a":1,"b":{"c":2,"d":3},"e":4}'],
    ['{"a":1}', '{"a":null}', '{"a":null}'],
    ['{"a":5}', '{"a":{"x":1}}', '{"a":{"x":1}}'],
    ['5', '{}', '{}'],
    ['{"a":1}', '[1]', '[1]'],
    ['{"a":[1,2]}', '{"a":[]}', '{"a":[1,2]}'],
    ['{"msgs":[{"m":"a"}]}', '{"msgs":[{"m":"b"}]}', '{"msgs":[{"m":"a"},{"m":"b"}]}'],
    ['[1,2]', '{"+1":9}', '[1,9]'],
    ['[1,2]', '{"01":9}', '[1,9]'],
    ['[1,2]', '{"5":9}', '[1,2,9]'],
    ['[1,2]', '{"x":9,"-1":8," 1":7,"":6}', '[1,2]'],
    ['[1,2]', '{"18446744073709551616":9}', '[1,2]'],
    ['[1,2]', '{"18446744073709551615":9}', '[1,2,9]'],
    ['{"a":[{"x":1}]}', '{"a":{"0":{"y":2},"1":{"z":3}}}', '{"a":[{"x":1,"y":2},{"z":3}]}'],
    // Byte order of the keys, not numeric order: "10" comes before "2" and "9".
    ['["a"]', '{"10":"p","9":"q"}', '["a","p","q"]'],
    ['["a","b"]', '{"2":"x","10":"y"}', '["a","b","x"]'],
    ['{}', '{"__proto__":{"x":1}}', '{"__proto__":{"x":1}}'],
  ];
  for (const [base, update, expected] of cases) {
    const result = merge(JSON.parse(base), JSON.parse(update));
    assert.deepEqual(result, JSON.parse(expected), `${base} <- ${update}`);
    assert.equal(Object.getPrototypeOf(result), Object.getPrototypeOf(JSON.parse(expected)), `${base} <- ${update}`);
  }
});

test('an initial event replaces the state and an update merges into it', () => {
  let state = foldEvent(undefined, 'initial', { t: { a: [1] } });
  state = foldEvent(state, 'update', { t: { a: [2] }, u: 1 });
  assert.deepEqual(state, { t: { a: [1, 2] }, u: 1 });
  assert.deepEqual(foldEvent(state, 'initial', {}), {});
});

test('the driver list maps to its values in byte order of the keys', () => {
  assert.deepEqual(driversOf({ 2: 'b', 10: 'c', 1: 'a' }), ['a', 'c', 'b']);
  for (const notAnObject of [null, 5, 'x', [1, 2], undefined]) assert.deepEqual(driversOf(notAnObject), []);
});

// A stream that comes back after a break either resumes (the missed updates,
// no "initial") or starts afresh (an "initial"). Each step: the event and the
// state folded after it.
test('a resumed stream folds the missed updates into the state; a fresh one replaces it', () => {
  const steps = [
    ['initial', { lapCount: { currentLap: 1 }, messages: ['a'], timingData: { 1: { position: '1' } } },
      { lapCount: { currentLap: 1 }, messages: ['a'], timingData: { 1: { position: '1' } } }],
    ['update', { lapCount: { currentLap: 2 } },
      { lapCount: { currentLap: 2 }, messages: ['a'], timingData: { 1: { position: '1' } } }],
    // A break; the stream resumes after the last event it delivered.
    ['update', { messages: ['b'], timingData: { 1: { position: '2' }, 4: { position: '1' } } },
      { lapCount: { currentLap: 2 }, messages: ['a', 'b'], timingData: { 1: { position: '2' }, 4: { position: '1' } } }],
    ['update', { lapCount: { currentLap: 3 } },
      { lapCount: { currentLap: 3 }, messages: ['a', 'b'], timingData: { 1: { position: '2' }, 4: { position: '1' } } }],
    // Another break; this time the stream starts afresh.
    ['initial', { lapCount: { currentLap: 9 } }, { lapCount: { currentLap: 9 } }],
    ['update', { messages: ['z'] }, { lapCount: { currentLap: 9 }, messages: ['z'] }],
  ];
  let state;
  steps.forEach(([name, data, expected], i) => {
    state = foldEvent(state, name, structuredClone(data));
    assert.deepEqual(state, expected, `after step ${i + 1} (${name})`);
  });
});
