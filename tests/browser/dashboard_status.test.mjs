// The demo dashboard says what its data is worth: while the relay has no
// state from its upstream it waits for the feed, however long that takes;
// with the feed flowing it is live; when nothing comes for a while (the
// upstream stopped with SIGSTOP, its connection left open) it counts the
// seconds without data, and is live again once the feed comes back. The
// page's quiet limit is shortened for the test.
//
//   node tests/browser/dashboard_status.test.mjs
// REPLAY_BIN, LIVE_BIN and CHROMIUM override the default paths.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchChromium, replayBin } from './chromium.mjs';
import { dashboardFolder, describeProblems, newProblems, openDashboard } from './dashboard_page.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from './harness.mjs';
import { generateRecording, startLive } from './live_process.mjs';
import { folderFiles, startPageServer } from './page_server.mjs';

const staleMs = 1000;

// What the page shows of its feed, read in one go.
function readStatus(page) {
  return page.evaluate(() => ({
    connection: document.getElementById('connection').textContent,
    kind: document.getElementById('connection').className,
    waitingShown: !document.getElementById('waiting').hidden,
    rows: document.querySelectorAll('#tower tbody tr').length,
    stateText: JSON.stringify(dashboard.state ?? null),
    quietMs: performance.now() - dashboard.feed.freshAt(),
  }));
}

test('the page waits for an empty feed, calls a flowing one live and a quiet one stale', { timeout: 60000 }, async () => {
  let context;
  let pageServer;
  const children = [];
  const problems = newProblems();
  const failureContext = () => [describeProblems(problems), ...children.map((child) => child.describe())].join('\n');
  try {
    const work = temporaryFolder('live-dashboard-status-');
    const { recordingFile } = await generateRecording(work, 11, 60);
    pageServer = await startPageServer(folderFiles(dashboardFolder));

    // The upstream listens but is stopped before the relay connects: the
    // relay's state stays empty, and its connection waits.
    const replayPort = await freePort();
    const replay = new Child('replay', replayBin,
      ['serve', '--recording', recordingFile, '--port', String(replayPort), '--no-auth', '--hold'], {});
    children.push(replay);
    await waitFor(() => replay.output.includes('listening on'), 10000,
      () => `the replay upstream did not start\n${replay.describe()}`);
    replay.pause();
    const livePort = await freePort();
    const liveOrigin = `http://127.0.0.1:${livePort}`;
    children.push(await startLive({
      work,
      port: livePort,
      origin: pageServer.origin,
      wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
    }));

    context = await launchChromium();
    const page = await openDashboard(context, pageServer.origin, liveOrigin, problems, { settings: { staleMs } });

    // An empty state, and quiet past the limit: still waiting, not stale.
    const empty = await waitFor(
      async () => {
        const look = await readStatus(page);
        return look.stateText === '{}' && look.quietMs > 2 * staleMs && look;
      },
      10000,
      () => `the page never held the relay's empty state\n${failureContext()}`,
    );
    assert.equal(empty.connection, 'waiting for the feed');
    assert.equal(empty.rows, 0);
    assert.ok(empty.waitingShown, 'the tower does not say that it waits');

    replay.resume();
    const flowing = await waitFor(
      async () => {
        const look = await readStatus(page);
        return look.connection === 'live' && look.rows > 0 && look;
      },
      20000,
      () => `the page never showed the feed as live\n${failureContext()}`,
    );
    assert.match(flowing.kind, /\blive\b/);
    assert.equal(flowing.waitingShown, false);

    // Nothing comes: the count starts past the limit and goes up.
    replay.pause();
    const counted = [];
    await waitFor(
      async () => {
        const look = await readStatus(page);
        const seconds = /^no data for (\d+) s$/.exec(look.connection)?.[1];
        if (seconds === undefined) return false;
        assert.match(look.kind, /\bstale\b/, 'a stale feed is marked as live');
        assert.ok(look.rows > 0, 'the tower went empty');
        // The text counts whole seconds from the page's own last news.
        const quiet = Math.floor(look.quietMs / 1000);
        assert.ok(Number(seconds) >= 1 && Math.abs(Number(seconds) - quiet) <= 1,
          `"${look.connection}" after ${look.quietMs} ms without news`);
        if (!counted.includes(seconds)) counted.push(seconds);
        return counted.length >= 2;
      },
      10000,
      () => `the page did not count the seconds without data (${counted})\n${failureContext()}`,
      100,
    );
    assert.ok(Number(counted[1]) > Number(counted[0]), `the count went ${counted}`);

    replay.resume();
    await waitFor(async () => (await readStatus(page)).connection === 'live', 10000,
      () => `the page did not come back to live\n${failureContext()}`);
    assert.deepEqual(problems.errors, [], 'the page threw');
  } finally {
    await context?.close().catch(() => {});
    await pageServer?.close();
    await cleanup();
  }
});
