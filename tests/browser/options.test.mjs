// What the dashboard reads from its own address: the relay, the topics to
// ask for, and the event stream's URL made of them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { relayAddress, streamUrl, topicsOf } from '../../dashboard/options.mjs';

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
