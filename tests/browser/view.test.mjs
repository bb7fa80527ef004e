// The dashboard's reading of the live state, on the shapes a real session
// sends: members left out or null, lists as arrays or as index-keyed objects,
// drivers known to one topic and not yet to another.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as view from '../../dashboard/view.mjs';
import {
  entries,
  heartbeatOf,
  isEmptyState,
  lapCount,
  raceControl,
  readableColour,
  remainingTime,
  sessionTitle,
  shownTopics,
  towerRows,
  trackStatus,
  weather,
} from '../../dashboard/view.mjs';

const order = (state) => towerRows(state).map((row) => row.number);

test('the tower is ordered by position, then line, then number, whatever the topics hold', () => {
  const cases = [
    ['nothing yet', {}, []],
    ['topics that are null', { timingData: null, driverList: null }, []],
    [
      'positions as the feed writes them (text)',
      { timingData: { lines: { 1: { position: '2' }, 44: { position: '1' }, 16: { position: '10' } } } },
      ['44', '1', '16'],
    ],
    [
      'no position yet: by line, after the placed cars',
      {
        timingData: { lines: { 4: { line: 2 }, 81: { position: '1', line: 1 }, 63: { line: 3, position: '' } } },
      },
      ['81', '4', '63'],
    ],
    [
      'a driver known only to the driver list comes last, by its line',
      {
        driverList: { 1: { racingNumber: '1', line: 2 }, 99: { racingNumber: '99', line: 1 } },
        timingData: { lines: { 1: { position: '1' } } },
      },
      ['1', '99'],
    ],
    [
      'entries that are not objects are left out',
      { timingData: { lines: { 1: null, 2: { position: '1' }, 3: 7 } }, driverList: { 4: true } },
      ['2'],
    ],
  ];
  for (const [name, state, expected] of cases) assert.deepEqual(order(state), expected, name);
});

test('a row reads each column where the feed keeps it, and is empty where it does not', () => {
  const state = {
    driverList: {
      44: { racingNumber: '44', tla: 'OLS', fullName: 'Otto Olsen', teamName: 'Jade Racing', teamColour: '8BD346' },
    },
    timingData: {
      lines: {
        44: {
          position: '3',
          gapToLeader: '+4.210',
          intervalToPositionAhead: { value: '+0.812', catching: true },
          lastLapTime: { value: '1:31.002', personalFastest: true },
          sectors: { 0: { value: '26.901', overallFastest: true }, 2: { value: '' } },
          numberOfPitStops: 1,
          inPit: true,
        },
      },
    },
    timingAppData: {
      lines: { 44: { stints: { 0: { compound: 'SOFT', totalLaps: 14 }, 1: { totalLaps: 0, new: 'true' } } } },
    },
  };
  const [row] = towerRows(state);
  assert.equal(row.tla, 'OLS');
  assert.equal(row.name, 'Otto Olsen');
  assert.equal(row.colour, '#8bd346');
  assert.equal(row.gap, '+4.210');
  assert.equal(row.interval, '+0.812');
  assert.equal(row.catching, true);
  assert.deepEqual(row.lastLap, { text: '1:31.002', best: 'personal' });
  assert.deepEqual(row.sectors, [
    { text: '26.901', best: 'overall' },
    { text: '', best: '' },
    { text: '', best: '' },
  ]);
  // The new set came without its compound: that follows in a later update.
  assert.deepEqual(row.tyre, { compound: '', letter: '', age: '0', fresh: true });
  assert.equal(row.pitStops, '1');
  assert.equal(row.status, 'PIT');

  const bare = towerRows({ timingData: { lines: { 7: { lastLapTime: null, sectors: [null, 5] } } } })[0];
  assert.equal(bare.tla, '7', 'without a driver list the number stands in for the name');
  assert.equal(bare.colour, '#8a8f98');
  assert.equal(bare.gap, '');
  assert.deepEqual(bare.lastLap, { text: '', best: '' });
  assert.deepEqual(bare.tyre, { compound: '', letter: '', age: '', fresh: false });

  const practice = towerRows({
    timingData: { lines: { 1: { timeDiffToFastest: '+0.100', timeDiffToPositionAhead: '+0.050' } } },
  })[0];
  assert.equal(practice.gap, '+0.100', 'sessions without a race gap show the gap to the fastest');
  assert.equal(practice.interval, '+0.050');

  const tyres = (stints) =>
    towerRows({ timingData: { lines: { 1: {} } }, timingAppData: { lines: { 1: { stints } } } })[0].tyre;
  assert.equal(tyres([{ compound: 'MEDIUM', totalLaps: 3 }, { compound: 'HARD', totalLaps: 1 }]).letter, 'H');
  assert.equal(tyres([{ compound: 'INTERMEDIATE' }]).letter, 'I');
  assert.equal(tyres([{ compound: 'TEST_UNKNOWN' }]).letter, '?');
});

test('the status of a car: retired over stopped over in the pit over out of it', () => {
  const status = (line) => towerRows({ timingData: { lines: { 1: line } } })[0].status;
  assert.equal(status({ retired: true, inPit: true }), 'RET');
  assert.equal(status({ stopped: true }), 'STOP');
  assert.equal(status({ inPit: true, pitOut: true }), 'PIT');
  assert.equal(status({ pitOut: true }), 'OUT');
  assert.equal(status({ inPit: false }), '');
});

test('team colours become readable on the dark page; anything else is grey', () => {
  assert.equal(readableColour('F58020'), '#f58020', 'a light colour stays');
  assert.equal(readableColour('#1FC7B5'), '#1fc7b5');
  const dark = readableColour('101060');
  assert.notEqual(dark, '#101060');
  assert.ok(parseInt(dark.slice(1, 3), 16) > 0x60, `${dark} is still too dark`);
  for (const notAColour of [undefined, null, '', '12345678', 'red', 'GGGGGG', 3671]) {
    assert.equal(readableColour(notAColour), '#8a8f98', String(notAColour));
  }
});

test('lists arrive as arrays or as objects keyed by index', () => {
  assert.deepEqual(entries(['a', 'b']), ['a', 'b']);
  assert.deepEqual(entries({ 10: 'c', 2: 'b', 0: 'a', x: 'no' }), ['a', 'b', 'c']);
  for (const nothing of [undefined, null, 5, 'text']) assert.deepEqual(entries(nothing), []);
});

test('track status, lap count, session and weather, each only as far as the feed has them', () => {
  const cases = [
    [{ status: '1', message: 'AllClear' }, { text: 'Green', kind: 'green' }],
    [{ status: '2' }, { text: 'Yellow', kind: 'yellow' }],
    [{ status: '4', message: 'SCDeployed' }, { text: 'Safety car', kind: 'safety-car' }],
    [{ status: '6' }, { text: 'Virtual safety car', kind: 'safety-car' }],
    [{ status: '5' }, { text: 'Red flag', kind: 'red' }],
    [{ status: '9', message: 'Something new' }, { text: 'Something new', kind: '' }],
    [null, { text: '', kind: '' }],
  ];
  for (const [status, expected] of cases) assert.deepEqual(trackStatus({ trackStatus: status }), expected);

  assert.equal(lapCount({ lapCount: { currentLap: 12, totalLaps: 78 } }), 'Lap 12 / 78');
  assert.equal(lapCount({ lapCount: { currentLap: 12 } }), 'Lap 12');
  assert.equal(lapCount({}), '');

  const title = sessionTitle({ sessionInfo: { meeting: { name: 'Grand Prix' }, name: 'Race' } });
  assert.equal(title, 'Grand Prix · Race');
  assert.equal(sessionTitle({ sessionInfo: { name: 'Race' } }), 'Race');

  assert.deepEqual(weather({ weatherData: { airTemp: '24.1', rainfall: '1', humidity: null } }), [
    { label: 'Air', value: '24.1 °C' },
    { label: 'Rain', value: 'Yes' },
  ]);
  assert.deepEqual(weather({}), []);
});

test('race control: the latest messages first, with time, lap and flag', () => {
  const messages = {
    0: {
      utc: '2024-05-26T13:20:05.950Z',
      lap: 12,
      category: 'Flag',
      flag: 'YELLOW',
      message: 'YELLOW IN TRACK SECTOR 4',
    },
    1: { utc: '2024-05-26T13:20:07', category: 'SafetyCar', message: 'SAFETY CAR DEPLOYED' },
    2: { flag: 'DOUBLE YELLOW', message: 'DOUBLE YELLOW IN TRACK SECTOR 2' },
    3: null,
  };
  assert.deepEqual(raceControl({ raceControlMessages: { messages } }), [
    { time: '', lap: '', text: 'DOUBLE YELLOW IN TRACK SECTOR 2', flag: 'double-yellow' },
    { time: '13:20:07', lap: '', text: 'SAFETY CAR DEPLOYED', flag: 'safety-car' },
    { time: '13:20:05', lap: '12', text: 'YELLOW IN TRACK SECTOR 4', flag: 'yellow' },
  ]);
  assert.equal(raceControl({ raceControlMessages: { messages } }, 1).length, 1);
  assert.deepEqual(raceControl({}), []);
});

// The page asks the relay for shownTopics alone: a reader of another topic
// would show nothing, and a listed topic that nothing reads costs bytes.
test('the topics the page asks for are the ones its readers read', () => {
  const read = new Set();
  const everyTopic = new Proxy({}, {
    get(target, key) {
      if (typeof key === 'string') read.add(key);
      return { lines: {}, messages: [] };
    },
  });
  const readers = Object.entries(view).filter(
    ([name, reader]) => typeof reader === 'function' && !['entries', 'isObject', 'readableColour', 'isEmptyState'].includes(name),
  );
  assert.ok(readers.length >= 10, `only ${readers.map(([name]) => name)}`);
  for (const [, reader] of readers) reader(everyTopic);
  assert.deepEqual([...read].sort(), [...shownTopics].sort());
  assert.deepEqual(shownTopics, [...shownTopics].sort(), 'the list is in byte order');
});

test('clock, heartbeat and whether the state has any topic', () => {
  assert.equal(remainingTime({ extrapolatedClock: { remaining: '01:28:55' } }), '01:28:55');
  assert.equal(remainingTime({ extrapolatedClock: { remaining: 5 } }), '');
  assert.equal(heartbeatOf({ heartbeat: { utc: '2024-05-26T13:00:00.000Z' } }), '2024-05-26T13:00:00.000Z');
  for (const nothing of [undefined, {}, { heartbeat: null }]) assert.equal(heartbeatOf(nothing), '');
  const cases = [
    [{}, true],
    [null, true],
    [[], true],
    [[1], true],
    [7, true],
    [{ heartbeat: {} }, false],
  ];
  for (const [state, empty] of cases) assert.equal(isEmptyState(state), empty, JSON.stringify(state));
});
