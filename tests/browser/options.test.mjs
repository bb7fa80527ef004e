// What the dashboard reads from its own address: the relay, the topics to
// ask for, the event stream's URL made of them, and the delay, which the
// page writes back.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { delayOf, relayAddress, searchWithDelay, streamUrl, topicsOf } from '../../dashboard/options.mjs';

const params = (search) => new URLSearchParams(search);

test('the relay is an http or https address, without a trailing slash', () => {
  const cases = [
    ['', 'http://localhost:4000'],
    ['?live=', 'http://localhost:4000'],
    ['?live=http://127.0.0.1:4001', 'http://127.0.0.1:4001'],
    ['?live=https://timing.example/relay/', 'https://timing.example/relay'],
    ['?live=https://timing.example//', 'https://timing.example'],
    ['?live=http%3A%2F%2F127.0.0.1%3A4001', 'http://127.0.0.1:4001'],
    ['?live=ftp://timing.example', undefined],
    ['?live=javascript:alert(1)', undefined],
    ['?live=localhost:4000', undefined],
    ['?live=not a url', undefined],
  ];
  for (const [search, expected] of cases) assert.equal(relayAddress(params(search)), expected, search);
});

test('the page asks for the topics it shows, or for all of them', () => {
  const shown = ['driverList', 'timingData'];
  const cases = [
    ['', shown, false],
    ['?topics=', shown, false],
    ['?topics=all', undefined, false],
    ['?topics=ALL', shown, true],
    ['?topics=carDataZ', shown, true],
  ];
  for (const [search, expected, problem] of cases) {
    const result = topicsOf(params(search), shown);
    assert.deepEqual(result.topics, expected, search);
    assert.equal(result.problem !== undefined, problem, `${search}: ${result.problem}`);
  }
  assert.equal(streamUrl('http://127.0.0.1:4000', shown), 'http://127.0.0.1:4000/api/sse?topics=driverList,timingData');
  assert.equal(streamUrl('https://timing.example/relay', undefined), 'https://timing.example/relay/api/sse');
});

test('the delay is a number of seconds from 0 to 60', () => {
  const cases = [
    ['', 0, false],
    ['?delay=', 0, false],
    ['?delay=0', 0, false],
    ['?delay=20', 20, false],
    ['?delay=2.5', 2.5, false],
    ['?delay=60', 60, false],
    ['?delay=61', 60, true],
    ['?delay=-5', 0, true],
    ['?delay=soon', 0, true],
    ['?delay=Infinity', 0, true],
  ];
  for (const [search, seconds, problem] of cases) {
    const result = delayOf(params(search));
    assert.equal(result.seconds, seconds, search);
    assert.equal(result.problem !== undefined, problem, `${search}: ${result.problem}`);
  }
});

test('a new delay changes only the delay in the page\'s address', () => {
  const cases = [
    ['', 20, '?delay=20'],
    ['?delay=5', 0, ''],
    ['?live=http://127.0.0.1:4001', 10, '?live=http://127.0.0.1:4001&delay=10'],
    ['?live=http://127.0.0.1:4001&delay=5&topics=all', 30, '?live=http://127.0.0.1:4001&topics=all&delay=30'],
    ['?delay=5&delay=6&live=x', 0, '?live=x'],
    ['?de%6Cay=5&live=x', 1.5, '?live=x&delay=1.5'],
  ];
  for (const [search, seconds, expected] of cases) assert.equal(searchWithDelay(search, seconds), expected, search);
});
