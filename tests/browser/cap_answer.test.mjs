// A real EventSource past the relay's connection limit: the relay answers its
// stream with nothing but a retry field, the stream ends, and the browser
// keeps reconnecting by itself (it gives up for good on any other answer),
// each time after the delay it was told; once the connection that held the
// one slot leaves, the next attempt is served and brings the "initial". Each
// limit, the whole relay's and the one per address, on a relay of its own.
// The page reaches the relay through a proxy of the test's own, which keeps
// the bytes each attempt carried and when.
//
//   node tests/browser/cap_answer.test.mjs
// REPLAY_BIN, LIVE_BIN and CHROMIUM override the default paths.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchChromium, replayBin } from './chromium.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from './harness.mjs';
import { generateRecording, startLive } from './live_process.mjs';
import { startPageServer } from './page_server.mjs';
import { followStream, getText } from './relay_client.mjs';
import { startProxy } from './tcp_proxy.mjs';
import { readAnswer } from './wire_answer.mjs';

const pageFiles = {
  '/': new URL('./page/index.html', import.meta.url),
  '/fold.mjs': new URL('../../dashboard/fold.mjs', import.meta.url),
};

const limits = [
  { name: 'the relay', env: { LIVE_MAX_CONNECTIONS: '1' } },
  { name: 'one address', env: { LIVE_MAX_CONNECTIONS_PER_ADDRESS: '1' } },
];

// What the relay tells a refused stream to wait, in ms, in steps of 10.
const [leastRetryMs, mostRetryMs] = [2000, 10000];
// How late a reconnect may come after its delay on a busy machine; it is
// never early.
const reconnectSlackMs = 3000;

function readPage(page) {
  return page.evaluate(() => ({
    log: feed.log,
    readyState: source.readyState,
    initialSizes: feed.initialSizes,
    updates: feed.updates,
  }));
}

async function openConnections(metricsOrigin) {
  const { body } = await getText(`${metricsOrigin}/metrics`);
  const value = /^live_connections_open (\S+)$/m.exec(body)?.[1];
  assert.ok(value !== undefined, 'the metrics have no live_connections_open');
  return Number(value);
}

// One limit: its relay, a holder of the one slot, and a page through the proxy.
async function checkLimit(limit, { context, pageServer, recordingFile, children }) {
  const work = temporaryFolder('live-cap-answer-');
  const replayPort = await freePort();
  const replay = new Child(`replay (${limit.name})`, replayBin,
    ['serve', '--recording', recordingFile, '--port', String(replayPort), '--no-auth', '--hold'], {});
  children.push(replay);
  const [livePort, metricsPort] = [await freePort(), await freePort()];
  const liveOrigin = `http://127.0.0.1:${livePort}`;
  const metricsOrigin = `http://127.0.0.1:${metricsPort}`;
  const live = await startLive({
    work,
    port: livePort,
    origin: pageServer.origin,
    wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
    name: `live (${limit.name})`,
    env: { ...limit.env, METRICS_ADDRESS: `127.0.0.1:${metricsPort}` },
  });
  children.push(live);
  const processes = () => [replay.describe(), live.describe()].join('\n');
  // The feed flows, so that the holder's stream carries events (and the
  // relay sees at once when it leaves).
  await waitFor(async () => (await getText(`${liveOrigin}/api/drivers`)).status === 200, 10000,
    () => `the relay never had a driver list\n${processes()}`);

  // The reads above have closed their connections: the slot is free.
  await waitFor(async () => (await openConnections(metricsOrigin)) === 0, 5000,
    () => `connections stayed open on the relay\n${processes()}`);
  const holder = await followStream(`${liveOrigin}/api/sse`);
  await waitFor(() => holder.events.length > 0, 10000, 'the holder of the slot received no event');
  assert.equal(await openConnections(metricsOrigin), 1, 'the holder is not the one connection open');

  const proxy = await startProxy(livePort);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  const failureContext = () =>
    [`page errors: ${problems.join('; ') || 'none'}`,
      `attempts: ${proxy.connections.map((c) => JSON.stringify(c.answer.toString('latin1').slice(0, 120))).join(', ')}`,
      processes()].join('\n');
  try {
    await page.goto(`${pageServer.origin}/?live=${encodeURIComponent(proxy.origin)}`, { timeout: 15000 });

    // Refused: the stream opens, ends, and the browser says it reconnects.
    const refused = await waitFor(async () => {
      const seen = await readPage(page);
      return seen.log.some((entry) => entry.kind === 'error') && seen;
    }, 10000, () => `the page's stream past the limit never ended\n${failureContext()}`);
    assert.deepEqual(refused.log.map(({ kind, readyState }) => ({ kind, readyState })),
      [{ kind: 'open', readyState: undefined }, { kind: 'error', readyState: 0 }],
      'the refused stream did not open, end and leave the browser reconnecting (readyState CONNECTING)');

    // The holder leaves; the relay frees the slot within the least delay.
    holder.close();
    await waitFor(async () => (await openConnections(metricsOrigin)) === 0, leastRetryMs,
      () => `the holder's connection stayed open on the relay\n${failureContext()}`);

    // Within the longest delay (and another, should an attempt have come
    // before the slot was free), the browser is back and served.
    const served = await waitFor(async () => {
      const seen = await readPage(page);
      return seen.initialSizes.length > 0 && seen.updates > 0 && seen;
    }, 2 * (mostRetryMs + reconnectSlackMs), () => `the page was never served\n${failureContext()}`);
    assert.ok(served.initialSizes[0] > 0, 'the page\'s "initial" holds no topic');
    assert.equal(served.readyState, 1, 'the served stream is not OPEN');
    assert.ok(served.log.every((entry) => entry.readyState !== 2), 'the browser gave the stream up (CLOSED)');

    // Every attempt but the last was refused: 200, an event stream the page
    // may read, holding one retry field; the next attempt came after it.
    const attempts = proxy.requests();
    assert.ok(attempts.length >= 2, `${attempts.length} attempts reached the proxy`);
    const answers = attempts.slice(0, -1).map((attempt) => readAnswer(attempt.answer, attempt.closedAt !== undefined));
    answers.forEach((answer, i) => {
      assert.equal(answer.status, 200, `attempt ${i + 1} was answered ${answer.status}`);
      assert.equal(answer.headers['content-type'], 'text/event-stream');
      assert.equal(answer.headers['access-control-allow-origin'], pageServer.origin);
      assert.ok(answer.complete, `the answer to attempt ${i + 1} did not end`);
      const [, retry] = /^retry: (\d+)\n\n$/.exec(answer.body) ?? [];
      assert.ok(retry !== undefined, `the answer to attempt ${i + 1} holds ${JSON.stringify(answer.body)}`);
      const retryMs = Number(retry);
      assert.ok(retryMs >= leastRetryMs && retryMs <= mostRetryMs && retryMs % 10 === 0, `retry: ${retry}`);
      const waitedMs = attempts[i + 1].openedAt - attempts[i].lastAnswerAt;
      assert.ok(waitedMs >= retryMs - 20 && waitedMs <= retryMs + reconnectSlackMs,
        `attempt ${i + 2} came ${Math.round(waitedMs)} ms after an answer of retry: ${retry}`);
    });
    const accepted = readAnswer(attempts.at(-1).answer);
    assert.equal(accepted.status, 200);
    assert.match(accepted.body, /^event: initial\n/, 'the served stream does not start with its "initial"');

    // The page's account: an open and an error per refusal, then the open of
    // the served stream and its events.
    const kinds = served.log.map((entry) => entry.kind);
    assert.deepEqual(kinds.slice(0, kinds.indexOf('initial')),
      [...answers.flatMap(() => ['open', 'error']), 'open'], 'the page\'s stream did not go as the attempts did');
  } finally {
    holder.close();
    await page.close().catch(() => {});
    await proxy.close();
  }
}

test('an event stream past a connection limit comes back by itself after its retry delay, and is served once there is room',
  { timeout: 90000 }, async () => {
    let context;
    let pageServer;
    const children = [];
    try {
      const work = temporaryFolder('live-cap-answer-');
      // A minute of feed: it runs through the longest wait below.
      const { recordingFile } = await generateRecording(work, 13, 60);
      pageServer = await startPageServer(pageFiles);
      context = await launchChromium();
      const shared = { context, pageServer, recordingFile, children };
      const outcomes = await Promise.allSettled(limits.map((limit) => checkLimit(limit, shared)));
      const failures = outcomes.flatMap((outcome, i) =>
        outcome.status === 'rejected' ? [`past ${limits[i].name}'s limit: ${outcome.reason?.stack ?? outcome.reason}`] : []);
      assert.deepEqual(failures, []);
    } finally {
      await context?.close().catch(() => {});
      await pageServer?.close();
      await cleanup();
    }
  });
