// Two live instances behind Debian's nginx, configured by deploy/nginx.conf:
// 200 browser tabs follow the event stream over HTTPS and HTTP/2, spread over
// both instances, each with its own upstream connection to one replay
// upstream. SIGTERM to one instance ends its streams properly and its tabs
// reconnect through nginx to the other within seconds; at the end every tab
// holds exactly the state a fresh tab starts from.
//
// nginx, the instances and the replay upstream run as child processes on
// loopback, nginx with a generated prefix folder (no system service):
//   node tests/deploy/load_balancer.test.mjs
// REPLAY_BIN, LIVE_BIN and NGINX override the default paths.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { replayBin } from '../browser/binaries.mjs';
import { firstDifference } from '../browser/checks.mjs';
import { Child, cleanup, freePort, temporaryFolder, waitFor } from '../browser/harness.mjs';
import { generateRecording, startLive } from '../browser/live_process.mjs';
import { getText } from '../browser/relay_client.mjs';
import { nginxMissing, selfSignedCertificate, startNginx } from './nginx.mjs';
import { Viewer, fetchText, openSession } from './viewer.mjs';

const viewerCount = 200;
// Tabs share HTTP/2 connections four by four, as tabs of one browser do.
const sessionCount = 50;
// Twenty seconds of feed at 20 messages a second, played in real time: the
// instances still relay it while the stopped one's tabs move.
const recordingSeconds = 20;
// How soon the tabs of a stopped instance must be back on the other one.
const moveLimitMs = 5000;

function countBy(items, key) {
  const counts = {};
  for (const item of items) counts[key(item)] = (counts[key(item)] ?? 0) + 1;
  return counts;
}

// The replay upstream on a free loopback port; gives the child and its port.
async function startReplay(work, recordingFile) {
  const portFile = join(work, 'replay.port');
  const replay = new Child('replay', replayBin,
    ['serve', '--recording', recordingFile, '--port-file', portFile, '--no-auth', '--hold'], {});
  const port = await waitFor(
    () => {
      if (replay.exited) throw new Error(`the replay upstream did not start\n${replay.describe()}`);
      return existsSync(portFile) && readFileSync(portFile, 'utf8').trim();
    },
    10000,
    () => `the replay upstream wrote no port\n${replay.describe()}`,
  );
  return { replay, port };
}

// An HTTP/2 connection to nginx once it answers /api/health.
async function reachNginx(origin, ca, nginx) {
  return waitFor(
    async () => {
      if (nginx.exited) throw new Error(`nginx stopped\n${nginx.describe()}\n${nginx.errorLog()}`);
      const session = openSession(origin, ca);
      const health = await fetchText(session, '/api/health', 2000).catch(() => undefined);
      if (health?.status === 200) return session;
      session.destroy();
      return false;
    },
    15000,
    () => `nginx never answered /api/health\n${nginx.errorLog()}`,
    100,
  );
}

// The dashboard's files and the API's plain routes through nginx.
async function checkRoutes(session, origin, instanceAddresses) {
  const cases = [
    { path: '/api/health', status: 200, check: (r) => assert.equal(r.body, '{"success":true}') },
    {
      path: '/',
      status: 302,
      check: (r) => assert.equal(new URL(r.headers.location, origin).href, `${origin}/?live=${origin}`),
    },
    {
      path: `/?live=${encodeURIComponent(origin)}`,
      status: 200,
      check: (r) => {
        assert.match(r.headers['content-type'], /^text\/html/);
        assert.match(r.body, /app\.mjs/);
      },
    },
    {
      path: '/app.mjs',
      status: 200,
      check: (r) => assert.match(r.headers['content-type'], /^text\/javascript/, 'a module script needs a JS type'),
    },
    { path: '/api/drivers', status: 200, check: (r) => assert.ok(JSON.parse(r.body).length > 0) },
  ];
  for (const { path, status, check } of cases) {
    const response = await fetchText(session, path);
    assert.equal(response.status, status, `GET ${path} through nginx`);
    check(response);
    if (path.startsWith('/api/')) {
      assert.ok(instanceAddresses.includes(response.headers['x-live-instance']),
        `GET ${path} was served by ${response.headers['x-live-instance']}, not an instance`);
    }
  }
}

const name = 'two instances behind nginx: 200 tabs share one feed, and a stopped instance hands its tabs over';
test(name, { timeout: 90000, skip: nginxMissing }, async () => {
  const children = [];
  const sessions = [];
  const crowd = [];
  let nginx;
  const failureContext = () =>
    [...children.map((child) => child.describe()), `nginx's error log:\n${nginx?.errorLog() ?? ''}`].join('\n');
  try {
    const work = temporaryFolder('live-deploy-');
    const { recordingFile, finalUtc } = await generateRecording(work, 11, recordingSeconds);
    const certificate = await selfSignedCertificate(work);

    const { replay, port: replayPort } = await startReplay(work, recordingFile);
    children.push(replay);

    const nginxPort = await freePort();
    const origin = `https://127.0.0.1:${nginxPort}`;
    const instancePorts = [await freePort(), await freePort()];
    const instanceAddresses = instancePorts.map((port) => `127.0.0.1:${port}`);
    const instances = await Promise.all(
      instancePorts.map((port, i) =>
        startLive({
          work,
          port,
          origin,
          wsUrl: `ws://127.0.0.1:${replayPort}/signalr/connect`,
          name: `live ${i + 1} (${instanceAddresses[i]})`,
        }),
      ),
    );
    children.push(...instances);
    // Both hold the upstream's state before any tab comes.
    await waitFor(
      async () => {
        const answers = await Promise.all(
          instanceAddresses.map((a) => getText(`http://${a}/api/drivers`).catch(() => ({}))),
        );
        return answers.every((answer) => answer.status === 200);
      },
      15000,
      () => `the instances got no state from the replay upstream\n${failureContext()}`,
      100,
    );

    const prefix = join(work, 'nginx');
    mkdirSync(prefix);
    nginx = await startNginx({ prefix, instancePorts, port: nginxPort, certificate });
    children.push(nginx);
    const probe = await reachNginx(origin, certificate.pem, nginx);
    sessions.push(probe);
    await checkRoutes(probe, origin, instanceAddresses);

    for (let i = 0; i < sessionCount; i++) sessions.push(openSession(origin, certificate.pem));
    for (let i = 0; i < viewerCount; i++) crowd.push(new Viewer(sessions[1 + (i % sessionCount)]));
    for (const viewer of crowd) viewer.open();

    const describeCrowd = () =>
      JSON.stringify({
        failures: crowd.filter((v) => v.failure).map((v) => v.failure).slice(0, 3),
        streams: countBy(crowd, (v) => v.streams.length),
        endings: countBy(crowd.flatMap((v) => v.streams), (s) => s.ending ?? 'open'),
        instances: countBy(crowd, (v) => v.current.instance),
      });
    const crowdFailure = () => crowd.find((v) => v.failure)?.failure;

    // Every tab follows the feed on its first stream.
    await waitFor(
      () => {
        if (crowdFailure()) throw new Error(`a tab failed: ${crowdFailure()}`);
        return crowd.every((v) => v.streams[0].updates > 0);
      },
      20000,
      () => `not every tab received an update\n${describeCrowd()}\n${failureContext()}`,
    );
    for (const viewer of crowd) {
      const first = viewer.streams[0];
      assert.equal(first.ending, undefined, `a first stream ended early: ${first.ending}`);
      assert.equal(first.encoding, 'gzip', 'the event stream reached the tab uncompressed');
    }
    const spread = countBy(crowd, (v) => v.streams[0].instance);
    for (const address of instanceAddresses) {
      assert.ok((spread[address] ?? 0) >= viewerCount / 4,
        `nginx did not spread the streams over the instances: ${JSON.stringify(spread)}`);
    }

    // One instance stops while the feed still plays.
    const [stopped, kept] = instances;
    const [stoppedAddress, keptAddress] = instanceAddresses;
    const moving = crowd.filter((v) => v.streams[0].instance === stoppedAddress);
    const staying = crowd.filter((v) => v.streams[0].instance === keptAddress);
    const stoppedAt = Date.now();
    stopped.process.kill('SIGTERM');
    const moved = (v) => v.streams.length > 1 && v.current.instance === keptAddress && v.current.initials > 0;
    await waitFor(
      () => moving.every(moved),
      moveLimitMs * 2,
      () => `the stopped instance's tabs did not move\n${describeCrowd()}\n${failureContext()}`,
    );
    const moveMs = Math.max(...moving.map((v) => v.current.firstEventAt - stoppedAt));
    assert.ok(moveMs < moveLimitMs, `the last tab was back ${moveMs} ms after SIGTERM`);
    await Promise.race([stopped.closed, delay(8000, undefined, { ref: false })]);
    assert.deepEqual(stopped.exited, { code: 0, signal: null },
      `the stopped instance did not exit cleanly\n${stopped.describe()}`);
    for (const viewer of moving) {
      assert.equal(viewer.streams[0].ending, 'clean',
        'a stream of the stopped instance did not end properly (END_STREAM after the gzip trailer)');
    }
    assert.ok(kept.exited === null, `the other instance stopped\n${kept.describe()}`);

    // The recording plays to its end; every tab is quiet on its last heartbeat.
    await waitFor(
      () => {
        if (crowdFailure()) throw new Error(`a tab failed: ${crowdFailure()}`);
        const now = Date.now();
        return crowd.every((v) => v.state?.heartbeat?.utc === finalUtc && now - v.lastEventAt > 500);
      },
      recordingSeconds * 1000 + 20000,
      () => `the tabs never settled on the recording's last heartbeat ${finalUtc}\n${describeCrowd()}`,
      100,
    );

    const fresh = new Viewer(probe);
    crowd.push(fresh);
    fresh.open();
    await waitFor(() => fresh.current.initials > 0, 5000, 'a fresh tab received no "initial" event');
    fresh.stop();
    for (const [i, viewer] of crowd.entries()) {
      const difference = firstDifference(viewer.state, fresh.state);
      assert.equal(difference, undefined,
        `tab ${i} (streams: ${JSON.stringify(viewer.streams)}) differs from a fresh tab at ${difference}`);
    }
    for (const viewer of moving) {
      assert.ok(viewer.current.updates > 0, 'a moved tab received no update from the other instance');
      assert.ok(viewer.streams.slice(1, -1).every((s) => s.ending === 'clean'),
        `a moved tab's streams ended so: ${JSON.stringify(viewer.streams.map((s) => s.ending))}`);
    }
    for (const viewer of staying) {
      assert.equal(viewer.streams.length, 1, `a tab of the other instance reconnected: ${viewer.streams[0].ending}`);
    }
    console.log(`spread ${JSON.stringify(spread)}; ${moving.length} tabs moved, the last ${moveMs} ms after SIGTERM`);
  } finally {
    for (const viewer of crowd) viewer.stop();
    for (const session of sessions) session.destroy();
    await cleanup();
  }
});
