// A real EventSource resumes through a cut connection. With LIVE_RESUME=on
// the page follows the relay's gzip stream through a proxy of the test's
// own; the proxy cuts the connection while events flow (both sockets
// destroyed); the browser comes back by itself after the retry delay the
// stream began with, sending the id of the last event it had, and the relay
// answers with exactly the events it missed: ids consecutive across the cut,
// none missing, none twice, and no "initial". A follower of the relay's own
// stream, beside the page, shows that events were published during the cut.
// At the end of the feed the page holds the state a fresh client starts from.
//
//   node tests/browser/resume_cut.test.mjs
// REPLAY_BIN, LIVE_BIN and CHROMIUM override the default paths.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { firstDifference } from './checks.mjs';
import { launchChromium, replayBin } from './chromium.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from './harness.mjs';
import { generateRecording, startLive } from './live_process.mjs';
import { startPageServer } from './page_server.mjs';
import { firstEvent, followStream } from './relay_client.mjs';
import { startProxy } from './tcp_proxy.mjs';
import { readAnswer } from './wire_answer.mjs';

const pageFiles = {
  '/': new URL('./page/index.html', import.meta.url),
  '/fold.mjs': new URL('../../dashboard/fold.mjs', import.meta.url),
};

// Forty seconds of feed at 20 frames a second, played four times as fast:
// 80 events a second for 10 s, through the cut and the reconnect.
const [recordingSeconds, speed] = [40, 4];
// What a stream with ids tells its client to wait before it reconnects, in ms.
const [leastRetryMs, mostRetryMs] = [1000, 5000];
// How late a reconnect may come after its delay on a busy machine.
const reconnectSlackMs = 3000;
// Updates the page has before the cut.
const updatesBeforeCut = 20;

function readPage(page) {
  return page.evaluate(() => ({
    log: feed.log,
    readyState: source.readyState,
    quietMs: performance.now() - feed.lastEventAt,
    utc: feed.state?.heartbeat?.utc,
    stateText: JSON.stringify(feed.state),
  }));
}

// "<epoch>-<sequence>" as its two parts.
function parseId(id) {
  const [, epoch, sequence] = /^(\d+)-(0|[1-9]\d*)$/.exec(id ?? '') ?? [];
  assert.ok(epoch !== undefined, `the event id ${JSON.stringify(id)} is not <epoch>-<sequence>`);
  return { epoch, sequence: Number(sequence) };
}

test('a browser cut off mid-stream comes back with its last id and gets exactly the events it missed',
  { timeout: 60000 }, async () => {
    let context;
    let pageServer;
    let proxy;
    let witness;
    const children = [];
    const problems = [];
    const failureContext = () =>
      [`page errors: ${problems.join('; ') || 'none'}`,
        `proxied requests: ${proxy?.requests().map((c) => JSON.stringify(c.requestHead.split('\r\n')[0])).join(', ')}`,
        ...children.map((child) => child.describe())].join('\n');
    try {
      const work = temporaryFolder('live-resume-cut-');
      const { recordingFile, finalUtc } = await generateRecording(work, 17, recordingSeconds);
      pageServer = await startPageServer(pageFiles);
      context = await launchChromium();

      // The relay starts before its upstream, so that the whole feed plays
      // while the page follows it.
      const replayPort = await freePort();
      const livePort = await freePort();
      const liveOrigin = `http://127.0.0.1:${livePort}`;
      children.push(await startLive({
        work,
        port: livePort,
        origin: pageServer.origin,
        wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
        env: { LIVE_RESUME: 'on' },
      }));
      proxy = await startProxy(livePort);
      witness = await followStream(`${liveOrigin}/api/sse`);

      const page = await context.newPage();
      page.on('pageerror', (error) => problems.push(error.message));
      await page.goto(`${pageServer.origin}/?live=${encodeURIComponent(proxy.origin)}`, { timeout: 15000 });
      await waitFor(async () => (await readPage(page)).log.some((entry) => entry.kind === 'initial'), 10000,
        () => `the page received no "initial"\n${failureContext()}`);

      const replay = new Child('replay', replayBin,
        ['serve', '--recording', recordingFile, '--port', String(replayPort), '--no-auth', '--hold',
          '--speed', String(speed)], {});
      children.push(replay);

      // Events flow: the cut.
      await waitFor(async () => (await readPage(page)).log.filter((entry) => entry.kind === 'update').length
        >= updatesBeforeCut, 15000, () => `the page received no updates\n${failureContext()}`);
      const [first] = proxy.requests();
      first.cut();

      const resumed = await waitFor(async () => {
        const seen = await readPage(page);
        const error = seen.log.findIndex((entry) => entry.kind === 'error');
        return error >= 0 && seen.log.slice(error).some((entry) => entry.kind === 'update') && seen;
      }, mostRetryMs + reconnectSlackMs + 5000, () => `the page never resumed after the cut\n${failureContext()}`);
      const cutIndex = resumed.log.findIndex((entry) => entry.kind === 'error');
      assert.equal(resumed.log[cutIndex].readyState, 0, 'the browser gave the stream up instead of reconnecting');
      const lastBefore = resumed.log.slice(0, cutIndex).findLast((entry) => entry.id !== undefined);

      // The browser's second request: after the delay the first stream set,
      // with the last id the page had.
      const attempts = proxy.requests();
      assert.equal(attempts.length, 2, `${attempts.length} requests came through the proxy`);
      const [, second] = attempts;
      assert.equal(second.header('last-event-id'), lastBefore.id, 'the reconnect did not send the last id the page had');
      const [, retry] = /^retry: (\d+)\n\n/.exec(readAnswer(first.answer).body) ?? [];
      assert.ok(retry !== undefined, 'the first stream did not start with a retry field');
      const retryMs = Number(retry);
      assert.ok(retryMs >= leastRetryMs && retryMs <= mostRetryMs, `retry: ${retry}`);
      const waitedMs = second.openedAt - first.cutAt;
      assert.ok(waitedMs >= retryMs - 20 && waitedMs <= retryMs + reconnectSlackMs,
        `the browser came back ${Math.round(waitedMs)} ms after the cut, with retry: ${retry}`);
      assert.match(readAnswer(second.answer).body, /^retry: \d+\n\n/, 'the resumed stream did not start with a retry field');

      // Events were published while the page was away: the witness had them.
      const missed = witness.events.filter((event) => event.at > first.cutAt && event.at < second.openedAt);
      assert.ok(missed.length > 0, 'no event was published between the cut and the reconnect');

      // The feed ends: settled, the page holds the last heartbeat and has
      // been quiet for a moment, and nothing came while a fresh client read.
      const settled = await waitFor(async () => {
        const before = await readPage(page);
        if (before.utc !== finalUtc || before.quietMs < 500) return false;
        const fresh = await firstEvent(`${liveOrigin}/api/sse`);
        const after = await readPage(page);
        return after.log.length === before.log.length && { seen: after, fresh };
      }, 30000, () => `the page never settled on the recording's last heartbeat ${finalUtc}\n${failureContext()}`, 100);
      const { seen, fresh } = settled;
      assert.deepEqual(problems, [], 'the page threw');
      assert.equal(seen.readyState, 1, 'the resumed stream is not OPEN');
      assert.equal(proxy.requests().length, 2, 'the browser reconnected more than once');

      // One open before the cut and one after; every event with an id, the
      // ids consecutive across the cut; no "initial" after it.
      const kinds = seen.log.map((entry) => entry.kind);
      assert.deepEqual(kinds.filter((kind) => kind === 'open' || kind === 'error'), ['open', 'error', 'open']);
      const isEvent = (entry) => entry.kind === 'initial' || entry.kind === 'update';
      const events = seen.log.filter(isEvent);
      // The log only grows: the first event after the cut is at the same place in every read.
      const firstResumed = seen.log.slice(0, cutIndex).filter(isEvent).length;
      const ids = events.map((event) => parseId(event.id));
      assert.ok(ids.every(({ epoch }) => epoch === ids[0].epoch), 'the ids change their epoch');
      ids.forEach(({ sequence }, i) => {
        if (i === 0) return;
        assert.equal(sequence, ids[i - 1].sequence + 1,
          `event ${i} (${events[i].kind} ${events[i].id}) follows ${events[i - 1].id}: ` +
            `${sequence > ids[i - 1].sequence + 1 ? 'a gap' : 'a repeat'}` +
            `${i === firstResumed ? ' at the reconnect' : ''}`);
      });
      const afterCut = seen.log.slice(cutIndex);
      assert.ok(!afterCut.some((entry) => entry.kind === 'initial'), 'the resumed stream brought an "initial"');
      const afterIds = afterCut.filter((entry) => entry.id !== undefined).map((entry) => parseId(entry.id).sequence);
      for (const event of missed) {
        assert.ok(afterIds.includes(parseId(event.id).sequence), `the page never had the missed event ${event.id}`);
      }

      // Its folded state is the one a fresh client starts from.
      assert.equal(fresh.name, 'initial', 'a fresh stream did not start with an "initial"');
      const difference = firstDifference(JSON.parse(seen.stateText), fresh.data);
      assert.equal(difference, undefined, `the page's state differs from a fresh "initial" at ${difference}`);
    } finally {
      witness?.close();
      await context?.close().catch(() => {});
      await proxy?.close();
      await pageServer?.close();
      await cleanup();
    }
  });
