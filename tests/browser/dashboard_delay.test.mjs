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

      context = await launchChromium();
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
      const [, delay, ago, remaining] = notice.exec(held.notice) ?? [];
      assert.deepEqual([delay, ago], ['60', '60'], `the notice reads "${held.notice}"`);
      assert.ok(Number(remaining) > 50 && Number(remaining) <= 60, `the notice reads "${held.notice}"`);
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

      // Longer: 10 s. Nothing held is due for about 5 s: nothing new shows, and the
      // page says how long it waits.
      await page.selectOption('#delay', '10');
      const waiting = await readDelay(page);
      // The oldest held event came less than 5 s ago: at most 6 s, rounded up.
      assert.match(waiting.notice, /^delayed by 10 s: showing the feed from 10 s ago in [1-6] s$/);
      assert.ok(waiting.held >= flowing.held, `${waiting.held} events held after ${flowing.held}`);
      for (let look = 0; look < 5; look++) {
        const later = await readDelay(page);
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
