// A real headless browser follows the relay's gzip event stream from a page of
// an allowed origin, folds every event into its own copy of the live state,
// and ends with exactly the state that a fresh connection starts from.
//
// The built replay upstream and relay run as child processes on loopback:
//   node tests/browser/event_stream.test.mjs
// REPLAY_BIN, LIVE_BIN and CHROMIUM override the default paths.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { firstDifference } from './checks.mjs';
import { launchChromium, replayBin } from './chromium.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from './harness.mjs';
import { generateRecording, startLive } from './live_process.mjs';
import { startPageServer } from './page_server.mjs';
import { driversOf } from '../../dashboard/fold.mjs';
import { firstEvent, getText } from './relay_client.mjs';

// The test page and the dashboard's own fold, which it uses.
const pageFiles = {
  '/': new URL('./page/index.html', import.meta.url),
  '/fold.mjs': new URL('../../dashboard/fold.mjs', import.meta.url),
};

// Eight seconds of feed at 20 frames a second, played four times as fast.
const recordingSeconds = 8;
const speed = 4;

// What the page has seen so far (the state as JSON text, to keep numbers as
// the page holds them).
function readFeed(page) {
  return page.evaluate(() => ({
    opened: feed.opened,
    errors: feed.errors,
    initialSizes: feed.initialSizes,
    updates: feed.updates,
    quietMs: performance.now() - feed.lastEventAt,
    utc: feed.state?.heartbeat?.utc,
    stateText: JSON.stringify(feed.state),
  }));
}

// Opens the page of pageOrigin on the relay at liveOrigin; problems lists the
// page's uncaught errors and console errors, for failure messages.
async function openDashboard(context, pageOrigin, liveOrigin, problems) {
  const page = await context.newPage();
  const streams = [];
  page.on('response', (response) => {
    if (new URL(response.url()).pathname === '/api/sse') streams.push(response);
  });
  page.on('pageerror', (error) => problems.push(`${pageOrigin}: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`${pageOrigin} console: ${message.text()}`);
  });
  await page.goto(`${pageOrigin}/?live=${encodeURIComponent(liveOrigin)}`, { timeout: 15000 });
  await page.waitForFunction(() => window.feed !== undefined, null, { timeout: 5000 });
  return { page, streams };
}

const name = 'a browser folds the gzip event stream into the state a fresh connection starts from';
test(name, { timeout: 90000 }, async () => {
  let context;
  const pageServers = [];
  const children = [];
  const problems = [];
  const failureContext = () =>
    [`page problems: ${problems.join('; ') || 'none'}`, ...children.map((child) => child.describe())].join('\n');
  try {
    const work = temporaryFolder('live-browser-');
    const { recordingFile, finalUtc } = await generateRecording(work, 7, recordingSeconds);

    const allowed = await startPageServer(pageFiles);
    const refused = await startPageServer(pageFiles);
    pageServers.push(allowed, refused);

    // The relay starts first and keeps retrying an upstream that is not there
    // yet, so the page connects while the live state is still empty.
    const replayPort = await freePort();
    const livePort = await freePort();
    const liveOrigin = `http://127.0.0.1:${livePort}`;
    children.push(
      await startLive({
        work,
        port: livePort,
        origin: allowed.origin,
        wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
      }),
    );

    context = await launchChromium();

    const dashboard = await openDashboard(context, allowed.origin, liveOrigin, problems);
    await waitFor(
      async () => (await readFeed(dashboard.page)).initialSizes.length === 1,
      10000,
      () => `the page of an allowed origin received no "initial" event\n${failureContext()}`,
    );

    // A page from an origin that is not in ORIGIN: the browser refuses it the stream.
    const stranger = await openDashboard(context, refused.origin, liveOrigin, []);
    const refusedFeed = await waitFor(
      async () => {
        const seen = await readFeed(stranger.page);
        return seen.errors > 0 && seen;
      },
      10000,
      'the page of an origin outside ORIGIN never saw its stream fail',
    );
    assert.equal(refusedFeed.opened, false, 'the browser opened the stream for an origin outside ORIGIN');
    assert.deepEqual(refusedFeed.initialSizes, [], 'a page of an origin outside ORIGIN received events');
    await stranger.page.close();

    const replay = new Child('replay', replayBin,
      ['serve', '--recording', recordingFile, '--port', String(replayPort), '--no-auth', '--hold',
        '--speed', String(speed)], {});
    children.push(replay);

    // Settled: the page shows the last heartbeat of the recording, has been
    // quiet for a moment, and nothing arrived while the relay was read.
    const settled = await waitFor(
      async () => {
        if (replay.exited) throw new Error(`the replay upstream stopped\n${replay.describe()}`);
        const before = await readFeed(dashboard.page);
        if (before.utc !== finalUtc || before.quietMs < 500) return false;
        const fresh = await firstEvent(`${liveOrigin}/api/sse`);
        const drivers = await getText(`${liveOrigin}/api/drivers`);
        const after = await readFeed(dashboard.page);
        const unchanged =
          after.updates === before.updates && after.initialSizes.length === before.initialSizes.length;
        return unchanged && { seen: after, fresh, drivers };
      },
      30000,
      () => `the page never settled on the recording's last heartbeat ${finalUtc}\n${failureContext()}`,
      100,
    );

    const { seen, fresh, drivers } = settled;
    assert.equal(seen.initialSizes[0], 0, 'the first "initial" event before the upstream answered was not {}');
    assert.equal(seen.initialSizes.length, 2,
      `the page got ${seen.initialSizes.length} "initial" events, not the empty one and the upstream's: ` +
        `the relay reconnected or fell behind\n${failureContext()}`);
    assert.ok(seen.updates > 0, 'the page received no "update" event');

    const pageState = JSON.parse(seen.stateText);
    assert.equal(fresh.name, 'initial', 'a fresh stream did not start with an "initial" event');
    const freshState = JSON.parse(JSON.stringify(fresh.data));
    const difference = firstDifference(pageState, freshState);
    assert.equal(difference, undefined,
      `after ${seen.updates} updates the page's state differs from a fresh "initial" at ${difference}`);

    assert.equal(drivers.status, 200, `/api/drivers answered ${drivers.status}`);
    const driverArray = JSON.parse(drivers.body);
    const expectedDrivers = driversOf(pageState.driverList);
    assert.ok(expectedDrivers.length > 0, 'the page holds no driver list');
    const driversDifference = firstDifference(driverArray, expectedDrivers);
    assert.equal(driversDifference, undefined,
      `/api/drivers differs from the page's driver list at ${driversDifference}`);

    // The browser's own view of the stream's response.
    assert.equal(dashboard.streams.length, 1, 'the page opened the stream more than once');
    const response = dashboard.streams[0];
    const headers = await response.allHeaders();
    const requestHeaders = await response.request().allHeaders();
    assert.match(requestHeaders['accept-encoding'] ?? '', /gzip/, 'the browser did not offer gzip');
    assert.equal(response.status(), 200);
    assert.equal(headers['content-type'], 'text/event-stream');
    assert.equal(headers['content-encoding'], 'gzip', 'the stream reached the browser uncompressed');
    assert.equal(headers['access-control-allow-origin'], allowed.origin);
  } finally {
    await context?.close().catch(() => {});
    await Promise.all(pageServers.map((server) => server.close()));
    await cleanup();
  }
});
