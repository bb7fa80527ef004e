// The dashboard's delay on the relay fed by a generated race: ?delay=60
// holds the feed back and the page says for how long; the control in the
// header changes the delay and the page's address without a reload; a
// shorter delay shows what is due at once, a longer one keeps what is held;
// at the end of the feed the page holds exactly the relay's state.
//
//   node tests/browser/dashboard_delay.test.mjs
// REPLAY_BIN, LIVE_BIN and CHROMIUM override the default paths.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { firstDifference } from './checks.mjs';
import { launchChromium, replayBin } from './chromium.mjs';
import { dashboardFolder, describeProblems, newProblems, openDashboard } from './dashboard_page.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from './harness.mjs';
import { generateRecording, startLive } from './live_process.mjs';
import { folderFiles, startPageServer } from './page_server.mjs';
import { firstEvent } from './relay_client.mjs';
import { shownTopics } from '../../dashboard/view.mjs';

// The page at one moment, with its own clock.
function readDelay(page) {
  return page.evaluate(() => {
    const notice = document.getElementById('notice');
    return {
      now: performance.now(),
      notice: notice.hidden ? '' : notice.textContent,
      connection: document.getElementById('connection').textContent,
      control: document.getElementById('delay').value,
      search: location.search,
      marker: window.testMarker,
      rows: document.querySelectorAll('#tower tbody tr').length,
      shown: dashboard.initials + dashboard.updates,
      held: dashboard.feed.held,
      received: dashboard.feed.received,
      nextDue: dashboard.feed.nextReleaseAt() ?? null,
      lastEventAt: dashboard.lastEventAt ?? null,
      heartbeat: dashboard.state?.heartbeat?.utc ?? '',
      stateText: JSON.stringify(dashboard.state ?? null),
    };
  });
}

const notice = /^delayed by (\d+) s: showing the feed from (\d+) s ago in (\d+) s$/;

// The notice of a look while a delay of `delay` seconds runs. Its wait, in
// whole seconds rounded up (1 at least), was worked out at some moment from
// statusFrom up to the look, when the oldest held event was due at dueFrom
// or later, and no later than look.nextDue (the due time only moves on).
function assertNotice(look, delay, { dueFrom, statusFrom }) {
  const [, shownDelay, ago, wait] = notice.exec(look.notice) ?? [];
  assert.deepEqual([shownDelay, ago], [delay, delay], `the notice reads "${look.notice}"`);
  const seconds = (ms) => Math.max(1, Math.ceil(ms / 1000));
  const [least, most] = [seconds(dueFrom - look.now), seconds(look.nextDue - statusFrom)];
  assert.ok(Number(wait) >= least && Number(wait) <= most,
    `the notice reads "${look.notice}", not ${least} to ${most} s: ` +
      `${look.nextDue - look.now} ms before the oldest held event is due`);
}

test('the page holds the feed back for the delay chosen, and changes it without losing events', { timeout: 90000 },
  async () => {
    let context;
    let pageServer;
    const children = [];
    const problems = newProblems();
    const failureContext = () => [describeProblems(problems), ...children.map((child) => child.describe())].join('\n');
    try {
      const work = temporaryFolder('live-dashboard-delay-');
      // 20 s of feed at twice the speed: it runs well past the changes below.
      const { recordingFile, finalUtc } = await generateRecording(work, 5, 40);
      pageServer = await startPageServer(folderFiles(dashboardFolder));
      // The browser first: the feed plays from the relay's connection on, and
      // a launch slowed by a busy machine must not use it up.
      context = await launchChromium();
      const replayPort = await freePort();
      children.push(new Child('replay', replayBin,
        ['serve', '--recording', recordingFile, '--port', String(replayPort), '--no-auth', '--hold', '--speed', '2'],
        {}));
      const livePort = await freePort();
      const liveOrigin = `http://127.0.0.1:${livePort}`;
      children.push(await startLive({
        work,
        port: livePort,
        origin: pageServer.origin,
        wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
      }));

      // The feed ends held quiet: here the page is not to call that stale.
      const page = await openDashboard(context, pageServer.origin, liveOrigin, problems,
        { query: { delay: '60' }, settings: { staleMs: 600000 } });
      const search = `?${new URLSearchParams({ live: liveOrigin, delay: '60' })}`;
      await page.evaluate(() => {
        window.testMarker = 'this page';
      });

      // A minute's delay: events arrive and are held, and the page says so.
      const held = await waitFor(
        async () => {
          const look = await readDelay(page);
          return look.held > 0 && look;
        },
        10000,
        () => `the page received no event\n${failureContext()}`,
      );
      // Counted down from the first event's arrival (nothing is due for a
      // minute, so the oldest held event is the first).
      assertNotice(held, '60', { dueFrom: held.nextDue, statusFrom: held.nextDue - 60000 });
      assert.deepEqual([held.rows, held.shown, held.connection, held.control, held.search],
        [0, 0, 'live', '60', search]);

      // Shorter: 5 s. What arrived in the last 5 s stays held, the rest shows
      // at once or when it is due, never earlier.
      const firstDue = held.nextDue - 60000 + 5000;
      await page.selectOption('#delay', '5');
      const showing = await waitFor(
        async () => {
          const look = await readDelay(page);
          assert.ok(look.shown === 0 || look.now >= firstDue - 1,
            `an event showed at ${look.now}, before it was due at ${firstDue}`);
          return look.rows > 0 && look;
        },
        10000,
        () => `the page showed nothing under the shorter delay\n${failureContext()}`,
      );
      assert.equal(showing.notice, '', 'the delay has run, and the notice stays');
      assert.equal(showing.search, `?${new URLSearchParams({ live: liveOrigin })}&delay=5`);
      assert.equal(showing.marker, 'this page', 'the page was loaded again');
      const flowing = await waitFor(
        async () => {
          const look = await readDelay(page);
          return look.held > 10 && look.shown > showing.shown && look;
        },
        10000,
        () => `the page does not follow the feed 5 s behind it\n${failureContext()}`,
      );

      // Longer: 10 s. What is held stays held 5 s more: nothing new shows
      // until the oldest held event is due, and the page says how long it
      // waits. (How many events are held at a given moment depends on how
      // they happened to arrive in the last 5 s; what must hold is that none
      // is lost and none shows early.)
      await page.selectOption('#delay', '10');
      const waiting = await readDelay(page);
      assert.equal(waiting.held + waiting.shown, waiting.received, 'events went missing as the delay grew');
      assert.ok(waiting.shown >= flowing.shown, `${waiting.shown} events shown after ${flowing.shown}`);
      assert.ok(waiting.nextDue >= flowing.nextDue + 5000,
        `the oldest held event is due at ${waiting.nextDue}, not 5 s later than ${flowing.nextDue}`);
      assertNotice(waiting, '10', { dueFrom: flowing.nextDue + 5000, statusFrom: flowing.now });
      for (let look = 0; look < 5; look++) {
        const later = await readDelay(page);
        if (later.now >= waiting.nextDue) break; // due now: the page may show it
        assert.equal(later.shown, waiting.shown, 'an event showed before its longer delay');
        assert.ok(later.held >= waiting.held, 'held events went missing');
      }

      // None: everything held shows at once.
      await page.selectOption('#delay', '0');
      const caughtUp = await readDelay(page);
      assert.equal(caughtUp.held, 0);
      assert.equal(caughtUp.shown, caughtUp.received);
      assert.deepEqual([caughtUp.notice, caughtUp.control, caughtUp.marker], ['', '0', 'this page']);
      assert.equal(caughtUp.search, `?${new URLSearchParams({ live: liveOrigin })}`);

      // The feed ends: the page holds exactly what a fresh stream starts from.
      const { settled, fresh } = await waitFor(
        async () => {
          const look = await readDelay(page);
          if (look.heartbeat !== finalUtc || look.held > 0 || look.now - look.lastEventAt < 500) return false;
          // Nothing may arrive while the relay is read.
          const first = await firstEvent(`${liveOrigin}/api/sse?topics=${shownTopics.join(',')}`);
          return (await readDelay(page)).received === look.received && { settled: look, fresh: first };
        },
        60000,
        () => `the page never settled on the recording's last heartbeat\n${failureContext()}`,
        200,
      );
      const difference = firstDifference(JSON.parse(settled.stateText), fresh.data);
      assert.equal(difference, undefined, `the page's state differs from a fresh "initial" at ${difference}`);
      assert.deepEqual(problems.errors, [], 'the page threw');
    } finally {
      await context?.close().catch(() => {});
      await pageServer?.close();
      await cleanup();
    }
  });
