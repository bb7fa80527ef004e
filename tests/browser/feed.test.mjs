// The dashboard's copy of the feed and what it says about it, on a clock of
// the test's own: counts, the time of the latest news, the bytes of the
// last minute, the connection marker's words for each condition, and the
// status line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Feed } from '../../dashboard/feed.mjs';
import { connectionStatus, staleAfterMs, statusLine } from '../../dashboard/status.mjs';
import { eventSize } from '../../dashboard/traffic.mjs';

// A feed that received the events given: [name, data, at] each.
function feedOf(events) {
  const feed = new Feed();
  for (const [name, data, at] of events) feed.receive(name, JSON.stringify(data), '', at);
  return feed;
}

const beat = (utc) => ({ heartbeat: { utc } });

test('the feed folds what arrives, counts it, and keeps the time of the latest news', () => {
  const feed = new Feed();
  assert.equal(feed.freshAt(), undefined);
  const first = JSON.stringify({ ...beat('12:00:00'), lapCount: { currentLap: 1 } });
  assert.deepEqual(feed.receive('initial', first, '', 100), { ok: true, replaced: true });
  assert.equal(feed.heartbeatChangedAt, 100);
  assert.deepEqual(feed.receive('update', '{"lapCount":{"currentLap":2}}', '', 200), { ok: true, replaced: false });
  assert.equal(feed.heartbeatChangedAt, 100, 'an update without a heartbeat changed it');
  feed.receive('update', JSON.stringify(beat('12:00:00')), '', 300);
  assert.equal(feed.heartbeatChangedAt, 100, 'the same heartbeat again changed it');
  feed.receive('update', JSON.stringify(beat('12:00:05')), '', 400);
  assert.equal(feed.heartbeatChangedAt, 400);
  assert.deepEqual(feed.state, { ...beat('12:00:05'), lapCount: { currentLap: 2 } });
  assert.deepEqual([feed.received, feed.initials, feed.updates, feed.lastEventAt, feed.freshAt()], [4, 1, 3, 400, 400]);

  // Data that is not JSON counts as nothing but itself.
  assert.deepEqual(feed.receive('update', '{"lapCount":', '', 500), { ok: false, replaced: false });
  assert.deepEqual([feed.received, feed.malformed, feed.updates, feed.lastEventAt], [4, 1, 3, 400]);
  assert.deepEqual(feed.state.lapCount, { currentLap: 2 });
});

test('every event that arrives counts in the bytes of the last minute, for a minute', () => {
  const feed = new Feed();
  const events = [
    ['initial', '{"weatherData":{"airTemp":"23.6"}}', '', 0],
    ['update', '{"heartbeat":{"utc":"2024-05-26T13:00:00Z"}}', '1736000000000-1', 30000],
    ['update', 'not JSON', '1736000000000-2', 30001],
  ];
  for (const [name, text, id, at] of events) feed.receive(name, text, id, at);
  const size = ([name, text, id]) => eventSize(name, text, id);
  assert.equal(feed.bytesInLastMinute(30001), events.map(size).reduce((a, b) => a + b));
  assert.equal(feed.bytesInLastMinute(60500), size(events[1]) + size(events[2]), 'the first went out of the minute');
  assert.equal(feed.bytesInLastMinute(200000), 0);
});

test('the connection marker tells the truth about the feed', () => {
  const open = { phase: 'open', openedAt: 1000, reconnectedAt: '' };
  const race = { timingData: { lines: {} } };
  const cases = [
    ['before the stream opens', { phase: 'connecting' }, [], 1000, 'connecting', 'connecting…'],
    ['an address that is no URL', { phase: 'invalid' }, [], 0, 'down', 'the ?live= address is not an http or https URL'],
    ['the browser retries', { phase: 'reconnecting' }, [['initial', race, 1000]], 1500, 'down', 'reconnecting…'],
    ['the page retries', { phase: 'retrying', reason: 'disconnected', retryMs: 5000 }, [], 0, 'down',
      'disconnected · retrying in 5 s'],
    ['open, nothing yet', open, [], 1500, 'waiting', 'waiting for the feed'],
    ['open, nothing for long', open, [], 1000 + staleAfterMs + 1, 'stale', 'no data for 5 s'],
    ['an empty state', open, [['initial', {}, 1000]], 1500, 'waiting', 'waiting for the feed'],
    ['an empty state for long', open, [['initial', {}, 1000]], 90000, 'waiting', 'waiting for the feed'],
    ['a state that is no object', open, [['initial', null, 1000]], 1500, 'waiting', 'waiting for the feed'],
    ['updates before any state', open, [['initial', {}, 1000], ['update', { lapCount: {} }, 1100]], 1500, 'live',
      'live'],
    ['events flowing', open, [['initial', race, 1000], ['update', {}, 3000]], 3500, 'live', 'live'],
    ['quiet up to the limit', open, [['initial', race, 1000]], 1000 + staleAfterMs, 'live', 'live'],
    ['quiet past the limit', open, [['initial', race, 1000]], 1000 + staleAfterMs + 1, 'stale', 'no data for 5 s'],
    ['quiet for long', open, [['initial', race, 1000]], 1000 + 61999, 'stale', 'no data for 61 s'],
    ['after a reconnect', { ...open, reconnectedAt: '12:34:56' }, [['initial', race, 1000]], 1500, 'live',
      'live · reconnected at 12:34:56'],
    ['quiet after a reconnect', { ...open, reconnectedAt: '12:34:56' }, [['initial', race, 1000]], 8000, 'stale',
      'no data for 7 s'],
  ];
  for (const [name, connection, events, at, kind, text] of cases) {
    assert.deepEqual(connectionStatus(connection, feedOf(events), at), { kind, text }, name);
  }
  // The limit is the caller's.
  const quiet = feedOf([['initial', race, 1000]]);
  assert.equal(connectionStatus(open, quiet, 2600, 1500).text, 'no data for 1 s');
  assert.equal(connectionStatus(open, quiet, 2600, 2000).text, 'live');
});

test('the status line counts the events and names the relay', () => {
  const cases = [
    [0, 'http://localhost:4000', '0 events received · ≈ 0 B in the last minute (uncompressed) · relay http://localhost:4000'],
    [1, 'http://localhost:4000', '1 event received · ≈ 24 B in the last minute (uncompressed) · relay http://localhost:4000'],
    [12345, undefined, '12,345 events received · ≈ 296 KB in the last minute (uncompressed)'],
  ];
  for (const [count, relay, expected] of cases) {
    // Each "event: update\ndata: {}\n\n" is 24 bytes, and all came within 50 s.
    const feed = feedOf(Array.from({ length: count }, (_, i) => ['update', {}, i * 4]));
    assert.equal(statusLine(feed, 50000, relay), expected);
  }
});
