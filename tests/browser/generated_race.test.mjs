// The session of `replay generate` that the dashboard is shown with: folded
// frame by frame with the dashboard's own fold, its timing screen stays
// consistent after every frame, and over a few minutes the race moves:
// overtakes, pit stops onto another compound, flags with race control's
// messages, a shower, laps counted.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { replayBin } from './chromium.mjs';
import { cleanup, run, temporaryFolder } from './harness.mjs';
import { merge } from '../../dashboard/fold.mjs';

// Reads a recording: the initial state, then each frame's (topic, update) pairs.
function readRecording(text) {
  let state;
  const frames = [];
  for (const line of text.split('\n')) {
    if (line.startsWith('state ')) state = JSON.parse(line.slice(6));
    else if (/^[0-9]/.test(line)) {
      const space = line.indexOf(' ');
      const calls = JSON.parse(line.slice(space + 1)).M;
      frames.push({ offset: Number(line.slice(0, space)), pairs: calls.map((call) => [call.A[0], call.A[1]]) });
    }
  }
  return { state, frames };
}

// "+1.234" in seconds, "LAP 12" as the leader's 0, "2L" as laps down.
function gapValue(text) {
  if (text.startsWith('LAP ')) return { laps: 0, seconds: 0 };
  if (text.endsWith('L')) return { laps: Number(text.slice(0, -1)), seconds: 0 };
  assert.match(text, /^\+[0-9]+\.[0-9]{3}$/);
  return { laps: 0, seconds: Number(text.slice(1)) };
}

// Checks the timing screen of one folded state and returns its order.
function checkTiming(state, at) {
  const lines = state.TimingData.Lines;
  const order = Object.keys(lines).sort((a, b) => Number(lines[a].Position) - Number(lines[b].Position));
  assert.deepEqual(order.map((n) => Number(lines[n].Position)), [...order.keys()].map((i) => i + 1),
    `${at} ms: the positions are not 1 to ${order.length}`);
  for (const [index, number] of order.entries()) {
    assert.equal(lines[number].Line, index + 1, `${at} ms: car ${number}'s line`);
  }
  const running = order.filter((n) => !lines[n].Retired);
  assert.ok(running.every((n, i) => i === order.indexOf(n)), `${at} ms: a retired car ranks above a running one`);
  const gaps = running.map((n) => gapValue(lines[n].GapToLeader));
  assert.match(lines[running[0]].GapToLeader, /^LAP [0-9]+$/, `${at} ms: the leader's gap`);
  for (let i = 1; i < running.length; i++) {
    const [ahead, car] = [gaps[i - 1], gaps[i]];
    const increasing = car.laps > ahead.laps || (car.laps === ahead.laps && car.seconds >= ahead.seconds);
    assert.ok(increasing, `${at} ms: car ${running[i]} is behind car ${running[i - 1]} but its gap is smaller`);
    const interval = lines[running[i]].IntervalToPositionAhead.Value;
    if (car.laps === 0) {
      assert.ok(Math.abs(gapValue(interval).seconds - (car.seconds - ahead.seconds)) < 0.0015,
        `${at} ms: car ${running[i]}'s interval ${interval} is not the difference of the gaps`);
    }
  }
  return order.join(' ');
}

test('the generated race stays consistent after every frame and moves', { timeout: 60000 }, async () => {
  try {
    const file = join(temporaryFolder('live-race-'), 'session.txt');
    await run('replay generate', replayBin, ['generate', '--seed', '7', '--seconds', '300', '--out', file], 30000);
    const { state, frames } = readRecording(readFileSync(file, 'utf8'));
    assert.equal(frames.length, 6000);

    let order = checkTiming(state, 0);
    let orderChanges = 0;
    const trackStatuses = [state.TrackStatus.Status];
    const messages = [];
    const rainfall = new Set([state.WeatherData.Rainfall]);
    const firstLap = state.LapCount.CurrentLap;
    const stintsAt = (s, n) => s.TimingAppData.Lines[n].Stints;
    const stops = [];
    let compoundsLater = 0;
    for (const { offset, pairs } of frames) {
      assert.ok(pairs.length > 0, `${offset} ms: a frame without updates`);
      const numbers = Object.keys(state.TimingAppData.Lines);
      const stintCounts = Object.fromEntries(numbers.map((n) => [n, stintsAt(state, n).length]));
      for (const [topic, update] of pairs) {
        state[topic] = merge(state[topic] ?? null, structuredClone(update));
        if (topic === 'TrackStatus') trackStatuses.push(update.Status);
        if (topic === 'RaceControlMessages') messages.push(...Object.values(update.Messages).map((m) => m.Message));
        if (topic === 'WeatherData') rainfall.add(update.Rainfall);
        if (topic === 'TimingAppData') {
          for (const line of Object.values(update.Lines)) {
            for (const stint of Object.values(line.Stints ?? {})) {
              if ('Compound' in stint && !('TotalLaps' in stint)) compoundsLater++;
            }
          }
        }
      }
      for (const [number, before] of Object.entries(stintCounts)) {
        const stints = stintsAt(state, number);
        if (stints.length === before) continue;
        assert.equal(stints.length, before + 1, `${offset} ms: car ${number} gained more than one stint`);
        const stint = stints[stints.length - 1];
        assert.equal(stint.TotalLaps, 0, `${offset} ms: car ${number}'s new set is not new`);
        assert.equal(state.TimingData.Lines[number].NumberOfPitStops, before,
          `${offset} ms: car ${number}'s pit stops do not count its new stints`);
        stops.push({ number, index: stints.length - 1 });
      }
      const now = checkTiming(state, offset);
      if (now !== order) orderChanges++;
      order = now;
    }

    assert.ok(orderChanges >= 50, `the order changed only ${orderChanges} times`);
    assert.ok(stops.length >= 10, `only ${stops.length} pit stops`);
    for (const { number, index } of stops) {
      const [before, after] = [stintsAt(state, number)[index - 1], stintsAt(state, number)[index]];
      assert.ok(after.Compound, `car ${number}'s new set never got its compound`);
      assert.notEqual(after.Compound, before.Compound, `car ${number} stopped for the same compound`);
    }
    assert.ok(compoundsLater >= stops.length, 'the compounds of new sets did not come in updates of their own');
    for (const status of ['2', '4']) assert.ok(trackStatuses.includes(status), `track status ${status} never shown`);
    assert.ok(trackStatuses.filter((status) => status === '1').length >= 2, 'the track was never cleared');
    for (const message of ['YELLOW IN TRACK SECTOR', 'CLEAR IN TRACK SECTOR', 'SAFETY CAR DEPLOYED', 'TRACK CLEAR']) {
      assert.ok(messages.some((m) => m.startsWith(message)), `race control never said ${message}`);
    }
    assert.deepEqual([...rainfall].sort(), ['0', '1'], 'it never rained');
    const lastLap = state.LapCount.CurrentLap;
    assert.ok(lastLap >= firstLap + 25, `the leader went from lap ${firstLap} only to ${lastLap}`);
  } finally {
    await cleanup();
  }
});
