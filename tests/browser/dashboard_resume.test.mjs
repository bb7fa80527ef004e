// The dashboard across breaks of a stream whose events carry ids: the
// browser reconnects by itself and sends the last id it saw. A stream that
// resumes brings only the missed updates, and the page folds them into the
// state it kept (the cars that moved meanwhile are marked); a stream that
// starts afresh brings an "initial", which replaces the state. Meanwhile the
// page says it is reconnecting, then when it reconnected. The stream is the
// test's own, so that each break and answer comes on cue.
//
//   node tests/browser/dashboard_resume.test.mjs
// CHROMIUM overrides the default path.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchChromium } from './chromium.mjs';
import { dashboardFolder, describeProblems, newProblems, openDashboard } from './dashboard_page.mjs';
import { waitFor, cleanup } from './harness.mjs';
import { folderFiles, startPageServer } from './page_server.mjs';
import { startScriptedFeed } from './scripted_feed.mjs';

const driver = (number, tla) => ({ racingNumber: number, tla, teamColour: '3671C6' });
const line = (position) => ({ position, gapToLeader: '', intervalToPositionAhead: { value: '' } });

const firstState = {
  driverList: { 1: driver('1', 'ONE'), 4: driver('4', 'FOR') },
  timingData: { lines: { 1: line('1'), 4: line('2') } },
  lapCount: { currentLap: 1, totalLaps: 50 },
};
const freshState = {
  driverList: { 7: driver('7', 'SEV') },
  timingData: { lines: { 7: line('1') } },
  lapCount: { currentLap: 30, totalLaps: 50 },
};

function readPage(page) {
  return page.evaluate(() => ({
    connection: document.getElementById('connection').textContent,
    laps: document.getElementById('laps').textContent,
    rows: [...document.querySelectorAll('#tower tbody tr')].map((tr) => `${tr.dataset.number}${tr.className ? ` ${tr.className}` : ''}`),
    initials: dashboard.initials,
    updates: dashboard.updates,
    state: dashboard.state,
  }));
}

test('the page keeps its state through a resumed stream, and takes a fresh one whole', { timeout: 60000 }, async () => {
  let context;
  let pageServer;
  let feed;
  const problems = newProblems();
  try {
    pageServer = await startPageServer(folderFiles(dashboardFolder));
    feed = await startScriptedFeed(pageServer.origin);
    const failureContext = () => `${describeProblems(problems)}\nother requests: ${feed.others.join('; ') || 'none'}`;
    context = await launchChromium();
    // Moves stay marked for the whole test.
    const page = await openDashboard(context, pageServer.origin, feed.origin, problems,
      { settings: { moveMarkMs: 600000 } });
    const look = (check, what) => waitFor(async () => {
      const seen = await readPage(page);
      return check(seen) && seen;
    }, 10000, () => `${what}\n${failureContext()}`);

    const first = await feed.next();
    assert.equal(first.lastEventId, '');
    first.open();
    first.retry(100);
    first.send('initial', firstState, 'run-1');
    first.send('update', { lapCount: { currentLap: 2 } }, 'run-2');
    await look((seen) => seen.laps === 'Lap 2 / 50', 'the first stream was not shown');

    // A break: the browser comes back with the last id, and waits for the
    // answer, which the page shows.
    first.end();
    const second = await feed.next();
    assert.equal(second.lastEventId, 'run-2');
    await look((seen) => seen.connection === 'reconnecting…', 'the page did not say it was reconnecting');
    second.open();
    second.send('update', { timingData: { lines: { 1: { position: '2' }, 4: { position: '1' } } } }, 'run-3');
    const resumed = await look((seen) => seen.rows[0]?.startsWith('4'), 'the missed update was not shown');
    assert.match(resumed.connection, /^live · reconnected at \d\d:\d\d:\d\d$/);
    assert.deepEqual(resumed.rows, ['4 gained', '1 lost'], 'the moves made during the break');
    assert.deepEqual([resumed.initials, resumed.updates, resumed.laps], [1, 2, 'Lap 2 / 50']);
    assert.deepEqual(resumed.state.timingData.lines, { 1: line('2'), 4: line('1') });

    // Another break; the history no longer covers it: a fresh "initial".
    second.end();
    const third = await feed.next();
    assert.equal(third.lastEventId, 'run-3');
    third.open();
    third.send('initial', freshState, 'run-50');
    const fresh = await look((seen) => seen.initials === 2, 'the fresh state was not shown');
    assert.deepEqual(fresh.state, freshState);
    assert.deepEqual([fresh.rows, fresh.laps], [['7'], 'Lap 30 / 50']);
    assert.match(fresh.connection, /^live · reconnected at \d\d:\d\d:\d\d$/);

    // The browser asked for nothing else (no preflight for the id, no icon).
    assert.deepEqual(feed.others, []);
    assert.deepEqual(problems.errors, [], 'the page threw');
    third.end();
  } finally {
    await context?.close().catch(() => {});
    await feed?.close();
    await pageServer?.close();
    await cleanup();
  }
});
