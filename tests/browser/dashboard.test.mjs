// The demo dashboard in a real headless browser: served from an origin the
// relay allows, it follows the relay fed by the replay of a generated race,
// and its timing tower shows the positions of the state it folded, live and
// at the end, with the drivers of "/api/drivers"; flags, the lap count, the
// weather and race control's messages follow the feed; when the relay
// restarts, the page says so and starts over from the fresh state. A phone
// follows it too: every column is in view or can be scrolled into it. A
// screenshot of the settled page on a desktop and on a phone is left in the
// build folder.
//
//   node tests/browser/dashboard.test.mjs
// REPLAY_BIN, LIVE_BIN and CHROMIUM override the default paths,
// DASHBOARD_SCREENSHOT and DASHBOARD_PHONE_SCREENSHOT the screenshots'
// (default: dashboard.png and dashboard-phone.png here).
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { test } from 'node:test';

import { firstDifference } from './checks.mjs';
import { launchChromium, replayBin } from './chromium.mjs';
import { dashboardFolder, describeProblems, newProblems, openDashboard } from './dashboard_page.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from './harness.mjs';
import { layoutProblems } from './layout.mjs';
import { generateRecording, startLive } from './live_process.mjs';
import { folderFiles, startPageServer } from './page_server.mjs';
import { firstEvent, getText } from './relay_client.mjs';
import { shownTopics } from '../../dashboard/view.mjs';

const screenshotPath = resolve(process.env.DASHBOARD_SCREENSHOT ?? 'dashboard.png');
const phoneScreenshotPath = resolve(process.env.DASHBOARD_PHONE_SCREENSHOT ?? 'dashboard-phone.png');

// The two windows the page is made for. On the phone the tower shows these
// columns first and the others when scrolled sideways; on the desktop all.
const desktop = { width: 1440, height: 900 };
const phone = { width: 390, height: 844 };
const phoneFirstView = ['pos', 'driver', 'gap', 'tyre'];
const allColumns = ['pos', 'no', 'driver', 'gap', 'interval', 'last', 'sector', 'tyre', 'pits'];

// The recording ends and the feed stays quiet: the page would soon say so
// (the status test checks that). Here it shows the settled race as live.
const settings = { staleMs: 60000 };

// 24 seconds of race at 20 frames a second, played twice as fast: the first
// yellow flag, pit stops and overtakes all come within it.
const recordingSeconds = 24;
const speed = 2;

// What the page shows for each track status code.
const trackTexts = { 1: 'Green', 2: 'Yellow', 4: 'Safety car', 6: 'Virtual safety car', 7: 'VSC ending' };

// The page at one moment: what it shows and the state it folded, read in one
// go, between two events.
function readPage(page) {
  return page.evaluate(() => {
    const text = (root, selector) => root.querySelector(selector)?.textContent ?? '';
    return {
      rows: [...document.querySelectorAll('#tower tbody tr')].map((tr) => ({
        number: text(tr, '.no'),
        position: text(tr, '.pos'),
        tla: text(tr, '.tla'),
        status: text(tr, '.badge'),
        gap: text(tr, '.gap'),
        interval: text(tr, '.interval'),
        lastLap: text(tr, '.last'),
        compound: text(tr, '.compound'),
        age: text(tr, '.age'),
      })),
      track: text(document, '#track'),
      laps: text(document, '#laps'),
      connection: text(document, '#connection'),
      statusLine: text(document, '#status-line'),
      received: dashboard.feed.received,
      weather: text(document, '#weather'),
      message: text(document, '#messages li .what'),
      initials: dashboard.initials,
      updates: dashboard.updates,
      quietMs: performance.now() - dashboard.lastEventAt,
      stateText: JSON.stringify(dashboard.state ?? null),
    };
  });
}

// The racing numbers in the order of their positions in the state.
function positionOrder(state) {
  const lines = state?.timingData?.lines ?? {};
  return Object.keys(lines).sort((a, b) => Number(lines[a].position) - Number(lines[b].position));
}

// The tower against the state it was drawn from: same drivers, same order,
// and each row's columns as the state has them.
function checkTower(seen, context) {
  const state = JSON.parse(seen.stateText);
  const lines = state.timingData.lines;
  const positions = Object.values(lines).map((line) => Number(line.position)).sort((a, b) => a - b);
  assert.deepEqual(positions, [...Array(positions.length).keys()].map((i) => i + 1),
    `${context}: the state's positions are not 1 to ${positions.length}`);
  assert.deepEqual(seen.rows.map((row) => row.number), positionOrder(state),
    `${context}: the tower's order differs from the positions in the state`);
  for (const row of seen.rows) {
    const line = lines[row.number];
    assert.equal(row.position, line.position, `${context}: car ${row.number}'s position`);
    assert.equal(row.gap, line.gapToLeader, `${context}: car ${row.number}'s gap`);
    assert.equal(row.interval, line.intervalToPositionAhead.value, `${context}: car ${row.number}'s interval`);
    assert.equal(row.lastLap, line.lastLapTime.value, `${context}: car ${row.number}'s last lap`);
    const stints = state.timingAppData.lines[row.number].stints;
    const stint = stints[stints.length - 1];
    assert.equal(row.compound, stint.compound?.[0] ?? '', `${context}: car ${row.number}'s tyre`);
    assert.equal(row.age, String(stint.totalLaps), `${context}: car ${row.number}'s tyre age`);
  }
  return state;
}

const name = 'the dashboard shows the race the relay relays, live, and survives a restart of the relay';
test(name, { timeout: 110000 }, async () => {
  let context;
  let phoneContext;
  let pageServer;
  const children = [];
  const problems = newProblems();
  const failureContext = () => [describeProblems(problems), ...children.map((child) => child.describe())].join('\n');
  try {
    const work = temporaryFolder('live-dashboard-');
    const { recordingFile, finalUtc } = await generateRecording(work, 7, recordingSeconds);

    pageServer = await startPageServer(folderFiles(dashboardFolder));
    const replayPort = await freePort();
    const replay = new Child('replay', replayBin,
      ['serve', '--recording', recordingFile, '--port', String(replayPort), '--no-auth', '--hold',
        '--speed', String(speed)], {});
    children.push(replay);
    const livePort = await freePort();
    const liveOrigin = `http://127.0.0.1:${livePort}`;
    const liveOptions = {
      work,
      port: livePort,
      origin: pageServer.origin,
      wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
    };
    const live = await startLive(liveOptions);
    children.push(live);

    // The page asks for the topics it shows, and the relay's "initial" for
    // them is what the page's state must end as.
    const streamUrl = `${liveOrigin}/api/sse?topics=${shownTopics.join(',')}`;
    context = await launchChromium({ viewport: desktop });
    const streams = [];
    const pageOpenedAt = Date.now();
    const page = await openDashboard(context, pageServer.origin, liveOrigin, problems, { settings, streams });
    phoneContext = await launchChromium({ viewport: phone, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    const phonePage = await openDashboard(phoneContext, pageServer.origin, liveOrigin, problems, { settings });

    // While the race plays: the tower matches the state at every look, and the
    // page shows the order, the flags and the pit lane change.
    const orders = new Set();
    const tracks = new Set();
    const statuses = new Set();
    let looks = 0;
    const settled = await waitFor(
      async () => {
        if (replay.exited) throw new Error(`the replay upstream stopped\n${replay.describe()}`);
        const seen = await readPage(page);
        const state = JSON.parse(seen.stateText);
        if (!state?.timingData) return false;
        checkTower(seen, `look ${++looks}`);
        orders.add(seen.rows.map((row) => row.number).join(' '));
        tracks.add(seen.track);
        for (const row of seen.rows) statuses.add(row.status);
        if (state.heartbeat?.utc !== finalUtc || seen.quietMs < 500) return false;
        // Nothing may arrive while the relay is read.
        const fresh = await firstEvent(streamUrl);
        const drivers = await getText(`${liveOrigin}/api/drivers`);
        const after = await readPage(page);
        return after.updates === seen.updates && after.initials === seen.initials && { seen: after, fresh, drivers };
      },
      60000,
      () => `the page never settled on the recording's last heartbeat ${finalUtc}\n${failureContext()}`,
      200,
    );
    assert.deepEqual(streams, [streamUrl], 'the event streams the page opened');
    assert.ok(orders.size > 1, `the tower never changed its order in ${looks} looks`);
    assert.ok(tracks.has('Yellow') && tracks.has('Green'), `the flags shown were only ${[...tracks]}`);
    assert.ok(statuses.has('PIT'), 'no car was ever shown in the pit lane');

    const { seen, fresh, drivers } = settled;
    assert.ok(seen.updates > 100, `the page drew only ${seen.updates} updates`);
    const state = checkTower(seen, 'settled');
    assert.equal(fresh.name, 'initial');
    const difference = firstDifference(state, fresh.data);
    assert.equal(difference, undefined, `the page's state differs from a fresh "initial" at ${difference}`);

    assert.equal(drivers.status, 200, `/api/drivers answered ${drivers.status}`);
    const driverList = JSON.parse(drivers.body);
    assert.deepEqual(seen.rows.map((row) => row.number).sort(), driverList.map((d) => d.racingNumber).sort(),
      'the tower lists other drivers than /api/drivers');
    for (const row of seen.rows) {
      assert.equal(row.tla, driverList.find((d) => d.racingNumber === row.number).tla, `car ${row.number}'s name`);
    }

    assert.equal(seen.track, trackTexts[state.trackStatus.status]);
    assert.equal(seen.laps, `Lap ${state.lapCount.currentLap} / ${state.lapCount.totalLaps}`);
    assert.ok(seen.weather.includes(`${state.weatherData.airTemp} °C`), `weather shown: ${seen.weather}`);
    assert.ok(seen.weather.includes(`${state.weatherData.trackTemp} °C`), `weather shown: ${seen.weather}`);
    const messages = state.raceControlMessages.messages;
    assert.equal(seen.message, messages[messages.length - 1].message, 'the latest race control message');
    assert.equal(seen.connection, 'live');
    const line = /^([\d,]+) events received · ≈ ([\d.]+) (B|KB|MB) in the last minute \(uncompressed\) · relay (.+)$/
      .exec(seen.statusLine);
    assert.ok(line, `the status line reads "${seen.statusLine}"`);
    assert.equal(line[1], seen.received.toLocaleString('en-US'));
    assert.equal(line[4], liveOrigin);
    // Everything the page holds came in the events it counted; within the
    // first minute all of them are in the figure.
    if (Date.now() - pageOpenedAt < 55000) {
      const shownBytes = Number(line[2]) * { B: 1, KB: 1e3, MB: 1e6 }[line[3]];
      const stateBytes = Buffer.byteLength(seen.stateText, 'utf8');
      assert.ok(shownBytes >= 0.95 * stateBytes, `${line[2]} ${line[3]} received for a state of ${stateBytes} bytes`);
    }
    assert.ok(seen.received >= seen.updates + seen.initials, `${seen.received} events received, more shown`);
    assert.deepEqual(problems.errors, [], 'the page threw');
    assert.deepEqual(problems.http, [], 'the page asked for something that is not there');
    const icon = await page.evaluate(async () => {
      const response = await fetch(document.querySelector('link[rel=icon]').href);
      return { status: response.status, type: response.headers.get('content-type') };
    });
    assert.deepEqual(icon, { status: 200, type: 'image/svg+xml' }, 'the page\'s icon');

    // ?topics=all: the page asks for everything.
    const everything = [];
    const debugPage = await openDashboard(context, pageServer.origin, liveOrigin, problems,
      { query: { topics: 'all' }, settings, streams: everything });
    await waitFor(() => everything.length > 0, 10000, 'the page with ?topics=all opened no event stream');
    assert.deepEqual(everything, [`${liveOrigin}/api/sse`]);
    await debugPage.close();

    // The rows that moved last are marked for a moment; the picture waits for
    // the marks to go, so that it shows the settled tower.
    await page.waitForFunction(() => document.querySelector('#tower tr.gained, #tower tr.lost') === null, null,
      { timeout: 10000 });
    assert.deepEqual(await layoutProblems(page, { width: desktop.width, firstView: allColumns, titleLines: 1 }), [],
      'on the desktop');
    await page.screenshot({ path: screenshotPath });

    // The phone followed the same feed to the same end.
    const phoneSeen = await waitFor(
      async () => {
        const look = await readPage(phonePage);
        return JSON.parse(look.stateText)?.heartbeat?.utc === finalUtc && look;
      },
      10000,
      () => `the phone never showed the recording's last heartbeat\n${failureContext()}`,
    );
    checkTower(phoneSeen, 'on the phone');
    await phonePage.waitForFunction(() => document.querySelector('#tower tr.gained, #tower tr.lost') === null, null,
      { timeout: 10000 });
    assert.deepEqual(await layoutProblems(phonePage, { width: phone.width, firstView: phoneFirstView, titleLines: 2 }),
      [], 'on the phone');
    await phonePage.screenshot({ path: phoneScreenshotPath });
    await phoneContext.close();

    // The relay stops: the page says it is reconnecting. A new relay on the
    // same port: the browser reconnects by itself, the page says when, and
    // the fresh "initial" replaces the old state.
    const initialsBefore = seen.initials;
    await live.stop();
    await waitFor(async () => (await readPage(page)).connection === 'reconnecting…', 10000,
      () => `the page did not show that it lost the relay\n${failureContext()}`);
    children.push(await startLive(liveOptions));
    const again = await waitFor(
      async () => {
        const look = await readPage(page);
        const lines = JSON.parse(look.stateText)?.timingData?.lines;
        return /^live · reconnected at \d\d:\d\d:\d\d$/.test(look.connection) &&
          look.initials >= initialsBefore + 2 && lines && look;
      },
      30000,
      () => `the page did not come back with the new relay's state\n${failureContext()}`,
      100,
    );
    checkTower(again, 'after the reconnect');
    assert.deepEqual(problems.errors, [], 'the page threw');
  } finally {
    await context?.close().catch(() => {});
    await phoneContext?.close().catch(() => {});
    await pageServer?.close();
    await cleanup();
  }
});
