// The dashboard's copy of the feed and what it says about it, on a clock of
// the test's own: counts, the time of the latest news, the bytes of the
// last minute, events held for a delay that changes, the connection
// marker's words for each condition, the delay notice and the status line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Feed } from '../../dashboard/feed.mjs';
import { HeldEvents } from '../../dashboard/held_events.mjs';
import { connectionStatus, delayNotice, staleAfterMs, statusLine } from '../../dashboard/status.mjs';
import { eventSize } from '../../dashboard/traffic.mjs';

// A feed that received the events given, [name, data, at] each, and showed
// each as it came.
function feedOf(events) {
  const feed = new Feed();
  for (const [name, data, at] of events) {
    feed.receive(name, JSON.stringify(data), '', at);
    feed.release(at);
  }
  return feed;
}

// Receives an event and shows what is due then; gives what release() said.
function arrive(feed, name, data, at) {
  assert.equal(feed.receive(name, JSON.stringify(data), '', at), true);
  return feed.release(at);
}

const beat = (utc) => ({ heartbeat: { utc } });

test('the feed folds what arrives, counts it, and keeps the time of the latest news', () => {
  const feed = new Feed();
  assert.equal(feed.freshAt(), undefined);
  assert.deepEqual(arrive(feed, 'initial', { ...beat('12:00:00'), lapCount: { currentLap: 1 } }, 100),
    { shown: 1, replaced: true });
  assert.equal(feed.heartbeatChangedAt, 100);
  assert.deepEqual(arrive(feed, 'update', { lapCount: { currentLap: 2 } }, 200), { shown: 1, replaced: false });
  assert.equal(feed.heartbeatChangedAt, 100, 'an update without a heartbeat changed it');
  arrive(feed, 'update', beat('12:00:00'), 300);
  assert.equal(feed.heartbeatChangedAt, 100, 'the same heartbeat again changed it');
  arrive(feed, 'update', beat('12:00:05'), 400);
  assert.equal(feed.heartbeatChangedAt, 400);
  assert.deepEqual(feed.state, { ...beat('12:00:05'), lapCount: { currentLap: 2 } });
  assert.deepEqual([feed.received, feed.initials, feed.updates, feed.lastEventAt, feed.freshAt()], [4, 1, 3, 400, 400]);

  // Data that is not JSON counts as nothing but itself.
  assert.equal(feed.receive('update', '{"lapCount":', '', 500), false);
  assert.deepEqual(feed.release(500), { shown: 0, replaced: false });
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

test('held events come out in order once their delay has passed, under the delay of the moment', () => {
  // Each step: [operation, argument, at, what takeDue gives or nextDueAt says].
  const steps = [
    ['hold', 'a', 0],
    ['hold', 'b', 400],
    ['take', undefined, 999, []],
    ['next', undefined, 999, 1000],
    ['take', undefined, 1000, ['a']],
    ['hold', 'c', 1200],
    ['delay', 3000],
    ['take', undefined, 2000, []],
    ['next', undefined, 2000, 3400],
    ['take', undefined, 3400, ['b']],
    ['delay', 500],
    ['take', undefined, 3400, ['c']],
    ['next', undefined, 3400, undefined],
    ['delay', 0],
    ['hold', 'd', 5000],
    ['take', undefined, 5000, ['d']],
  ];
  const held = new HeldEvents(1000);
  for (const [operation, argument, at, expected] of steps) {
    const step = `${operation} ${argument ?? ''} at ${at}`;
    if (operation === 'hold') held.hold(argument, at);
    else if (operation === 'delay') held.setDelay(argument);
    else if (operation === 'take') assert.deepEqual(held.takeDue(at), expected, step);
    else assert.equal(held.nextDueAt(), expected, step);
  }
  assert.equal(held.size, 0);

  // A queue that never empties keeps its order and its size as it goes.
  const busy = new HeldEvents(100);
  const out = [];
  for (let i = 0; i < 5000; i++) {
    busy.hold(i, i);
    out.push(...busy.takeDue(i));
  }
  assert.deepEqual(out, Array.from({ length: 4900 }, (_, i) => i));
  assert.equal(busy.size, 100);
});

test('a delay holds the events back, says how long, and changes without losing any', () => {
  const feed = new Feed({ delayMs: 20000 });
  assert.equal(delayNotice(feed, 0), '', 'nothing held, nothing to wait for');
  assert.deepEqual(arrive(feed, 'initial', { lapCount: { currentLap: 1 } }, 1000), { shown: 0, replaced: false });
  arrive(feed, 'update', { lapCount: { currentLap: 2 } }, 6000);
  assert.equal(feed.state, undefined);
  assert.equal(feed.held, 2);
  assert.equal(delayNotice(feed, 9000), 'delayed by 20 s: showing the feed from 20 s ago in 12 s');
  const open = { phase: 'open', openedAt: 1000 };
  assert.deepEqual(connectionStatus(open, feed, 9000), { kind: 'live', text: 'live' },
    'events are coming: the feed is live while they are held');

  assert.deepEqual(feed.release(21000), { shown: 1, replaced: true });
  assert.deepEqual(feed.state, { lapCount: { currentLap: 1 } });
  assert.equal(delayNotice(feed, 21000), '', 'the delay has run');

  // Longer: what is held waits for the new delay, and the page says so.
  feed.setDelay(30000);
  assert.deepEqual(feed.release(26000), { shown: 0, replaced: false });
  assert.equal(delayNotice(feed, 26000), 'delayed by 30 s: showing the feed from 30 s ago in 10 s');
  // Shorter: what is due comes out at once.
  feed.setDelay(5000);
  assert.deepEqual(feed.release(26000), { shown: 1, replaced: false });
  assert.deepEqual(feed.state, { lapCount: { currentLap: 2 } });
  assert.deepEqual([feed.held, feed.initials, feed.updates], [0, 1, 1]);

  // Nothing held: a new delay has nothing to announce until events come.
  feed.setDelay(10000);
  assert.equal(delayNotice(feed, 27000), '');
  arrive(feed, 'update', {}, 27000);
  assert.equal(delayNotice(feed, 27000), 'delayed by 10 s: showing the feed from 10 s ago in 10 s');
  assert.equal(delayNotice(feed, 36999.5), 'delayed by 10 s: showing the feed from 10 s ago in 1 s');
  feed.setDelay(1500);
  assert.equal(delayNotice(feed, 27000), 'delayed by 1.5 s: showing the feed from 1.5 s ago in 2 s');
  feed.setDelay(0);
  assert.equal(delayNotice(feed, 27000), '');
  assert.equal(feed.release(27000).shown, 1);
});

test('with a delay the page stays fresh while held events show, and goes stale after the last', () => {
  const feed = new Feed({ delayMs: 10000 });
  const open = { phase: 'open', openedAt: 0 };
  for (let at = 0; at <= 20000; at += 1000) arrive(feed, 'update', beat(`12:00:${at / 1000}`), at);
  // The stream stops at 20 s; the events held show until 30 s.
  for (let at = 21000; at <= 30000; at += 1000) feed.release(at);
  assert.equal(feed.freshAt(), 30000);
  assert.equal(connectionStatus(open, feed, 30000 + staleAfterMs).text, 'live');
  assert.equal(connectionStatus(open, feed, 30000 + staleAfterMs + 1000).text, 'no data for 6 s');
});

test('a break in the stream changes nothing in the copy: a resumed stream folds on, a fresh one replaces', () => {
  const feed = new Feed();
  arrive(feed, 'initial', { lapCount: { currentLap: 1 }, timingData: { lines: { 1: { position: '1' } } } }, 0);
  arrive(feed, 'update', { lapCount: { currentLap: 2 } }, 100);
  // The browser reconnects and sends the last event's id: the missed
  // updates come, and no "initial".
  const resumed = { phase: 'open', openedAt: 4000, reconnectedAt: '12:00:04' };
  assert.deepEqual(arrive(feed, 'update', { timingData: { lines: { 1: { position: '2' } } } }, 4000),
    { shown: 1, replaced: false });
  assert.deepEqual(feed.state, { lapCount: { currentLap: 2 }, timingData: { lines: { 1: { position: '2' } } } });
  assert.deepEqual(connectionStatus(resumed, feed, 4100), { kind: 'live', text: 'live · reconnected at 12:00:04' });
  // Another break, and the relay no longer has what was missed.
  assert.deepEqual(arrive(feed, 'initial', { lapCount: { currentLap: 7 } }, 9000), { shown: 1, replaced: true });
  assert.deepEqual(feed.state, { lapCount: { currentLap: 7 } });
  assert.deepEqual([feed.received, feed.initials, feed.updates], [4, 2, 2]);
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
