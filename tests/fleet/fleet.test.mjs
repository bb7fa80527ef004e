// Three live instances joined through a three-server NATS JetStream cluster,
// behind Debian's nginx as deploy/nginx.conf has it, fed by one replay
// upstream; 300 tabs follow the event stream through nginx over HTTP/1.1 and
// HTTP/2, plain and gzip, and resume with Last-Event-ID whenever a stream
// ends. In one run:
//   1. every instance is ready and the tabs follow the feed;
//   2. the instance holding the upstream is killed: another holds it within
//      6 s, no tab sees a gap, a repeat or an "initial", and the killed
//      instance's tabs resume on the others;
//   3. one NATS server is killed: no tab sees anything of it;
//   4. every NATS server is killed for 10 s and started again on its store:
//      the instances keep answering and their streams stay open;
//   5. at the end at most one upstream connection was ever open at once, and
//      every tab holds exactly the state of a fresh one.
//
// Everything runs as child processes on loopback, configured by the test:
//   node tests/fleet/fleet.test.mjs
// REPLAY_BIN, LIVE_BIN, NGINX and NATS_SERVER override the default paths;
// FLEET_LOG_DIR=folder keeps every piece's output there.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { firstDifference } from '../browser/checks.mjs';
import { cleanup, temporaryFolder, waitFor } from '../browser/harness.mjs';
import { openSession } from '../deploy/viewer.mjs';
import { nginxMissing } from '../deploy/nginx.mjs';
import {
  allReady, describeFleet, failOver, holderHolds, saveLogs, startFleet, upstreamConnections,
} from './fleet.mjs';
import { natsBin } from './nats_cluster.mjs';
import { Observations, SseClient } from './sse_client.mjs';

const clientCount = 300;
// Each kind of tab, a quarter of the crowd each.
const kinds = [
  { kind: 'h1', gzip: false },
  { kind: 'h1', gzip: true },
  { kind: 'h2', gzip: false },
  { kind: 'h2', gzip: true },
];
// HTTP/2 tabs share connections five by five, as tabs of one browser do.
const tabsPerSession = 5;
const failoverLimitMs = 6000;
// How long the holder is watched where nothing should move the lease: more
// than the lease's age limit (a few seconds), and several renewals.
const steadyMs = 4000;
const outageMs = 10000;

const missing =
  nginxMissing || (existsSync(natsBin) ? false : `${natsBin} not found (scripts/setup installs nats-server)`);

function countBy(items, key) {
  const counts = {};
  for (const item of items) counts[key(item)] = (counts[key(item)] ?? 0) + 1;
  return counts;
}

// What the crowd has seen, for failure messages.
function describeCrowd(crowd) {
  const anomalies = crowd.flatMap((c) => c.anomalies.map((a) => ({ client: c.label, ...a })));
  return JSON.stringify({
    failures: crowd.filter((c) => c.failure).map((c) => `${c.label}: ${c.failure}`).slice(0, 3),
    streams: countBy(crowd, (c) => c.streams.length),
    endings: countBy(crowd.flatMap((c) => c.streams), (s) => s.ending ?? 'open'),
    instances: countBy(crowd, (c) => c.current?.instance),
    anomalies: countBy(anomalies, (a) => `${a.phase}: ${a.kind}`),
    first: anomalies.slice(0, 5),
  });
}

// The anomalies of the crowd in the phases given: events lost (a gap whose
// ids another tab received), repeats, "initial" events after the first, and
// ids that are missing or of another numbering.
function anomaliesIn(crowd, phases) {
  const found = [];
  for (const client of crowd) {
    const losses = client.losses();
    for (const anomaly of client.anomalies) {
      if (!phases.includes(anomaly.phase)) continue;
      // A gap whose ids no tab received is a numbering without them, not a loss.
      if (anomaly.kind === 'gap' && !losses.some((loss) => loss.detail === anomaly.detail)) continue;
      found.push({ client: client.label, ...anomaly });
    }
  }
  return found;
}

function streamsEndedIn(crowd, phases) {
  return crowd.flatMap((c) =>
    c.streams.filter((s) => phases.includes(s.endedPhase)).map((s) => ({ client: c.label, ...s })),
  );
}

// Every tab has received an event since `since` (a Date.now() value).
async function crowdFollows(crowd, since, limitMs, what) {
  await waitFor(
    () => {
      const failed = crowd.find((c) => c.failure);
      if (failed) throw new Error(`${failed.label} failed: ${failed.failure}`);
      return crowd.every((c) => c.lastEventAt > since);
    },
    limitMs,
    () => `${what}: not every tab received an event\n${describeCrowd(crowd)}`,
  );
}

// Per phase: how long it lasted, the upstream connections accepted in it, and
// the longest any tab waited for an event that came in it.
function phaseReport(phases, crowd) {
  const lines = ['phase                 seconds  upstream connections  longest silence of a tab (ms)'];
  for (const [i, { phase, at, accepted }] of phases.entries()) {
    const end = phases[i + 1] ?? { at: Date.now(), accepted: undefined };
    const silence = Math.max(0, ...crowd.map((c) => c.longestSilence[phase] ?? 0));
    const opened = end.accepted === undefined ? '' : String(end.accepted - accepted);
    const seconds = ((end.at - at) / 1000).toFixed(1);
    lines.push(`${phase.padEnd(22)}${seconds.padStart(7)}  ${opened.padStart(20)}  ${String(silence).padStart(29)}`);
  }
  return lines.join('\n');
}

const name = 'a fleet of three behind nginx on three NATS servers: the holder, a server and all servers fail';
test(name, { timeout: 175000, skip: missing }, async () => {
  const sessions = [];
  const crowd = [];
  const fresh = [];
  let fleet;
  const observations = new Observations();
  // Each phase with the time it began and the upstream connections accepted by then.
  const phases = [];
  const enter = (phase) => {
    observations.phase = phase;
    phases.push({ phase, at: Date.now(), accepted: upstreamConnections(fleet).accepted });
  };
  const context = () => (fleet ? `${phaseReport(phases, crowd)}\n${describeFleet(fleet)}` : '');
  try {
    const work = temporaryFolder('live-fleet-');
    fleet = await startFleet({ work });
    const streams = await fleet.nats.streams();
    assert.ok(streams.length > 0, 'the fleet made no JetStream stream');
    for (const stream of streams) {
      assert.equal(stream.replicas, 3, `the stream ${stream.name} has ${stream.replicas} replicas, not 3`);
    }

    // 1. Every tab follows the feed through nginx.
    enter('follow');
    const nginxTarget = { host: '127.0.0.1', port: fleet.nginxPort, ca: fleet.certificate.pem, secure: true };
    for (let i = 0; i < clientCount; i++) {
      const kind = kinds[i % kinds.length];
      let session;
      if (kind.kind === 'h2') {
        const h2Index = crowd.filter((c) => c.target.kind === 'h2').length;
        if (h2Index % tabsPerSession === 0) sessions.push(openSession(fleet.origin, fleet.certificate.pem));
        session = sessions[sessions.length - 1];
      }
      const label = `tab ${i} (${kind.kind}${kind.gzip ? ', gzip' : ''})`;
      crowd.push(new SseClient(label, { ...nginxTarget, ...kind, session }, observations));
    }
    const openedAt = Date.now();
    for (const client of crowd) client.open();
    await crowdFollows(crowd, openedAt, 20000, 'the first streams');
    await waitFor(() => crowd.every((c) => c.streams[0].updates > 0), 10000,
      () => `not every tab received an update\n${describeCrowd(crowd)}`);
    for (const client of crowd) {
      const first = client.streams[0];
      assert.equal(first.ending, undefined, `${client.label}: its first stream ended: ${first.ending}`);
      assert.equal(first.firstEvent, 'initial', `${client.label}: its first event was ${first.firstEvent}`);
      assert.equal(first.protocol, client.target.kind === 'h2' ? 'HTTP/2' : 'HTTP/1.1', client.label);
      assert.equal(first.encoding, client.target.gzip ? 'gzip' : undefined,
        `${client.label}: the stream came with content-encoding ${first.encoding}`);
    }
    const addresses = fleet.instances.map((instance) => instance.address);
    const spread = countBy(crowd, (c) => c.streams[0].instance);
    for (const address of addresses) {
      assert.ok((spread[address] ?? 0) >= clientCount / 6,
        `nginx did not spread the streams over the instances: ${JSON.stringify(spread)}`);
    }
    await holderHolds(fleet, steadyMs, 'while the tabs follow the feed', phases[0].accepted);
    assert.deepEqual(anomaliesIn(crowd, ['follow']), [], 'the tabs saw anomalies while following the feed');

    // 2. The holder is killed; another instance takes the upstream over.
    enter('holder killed');
    const { killed, next, failoverMs } = await failOver(fleet, 20000);
    const killedAt = Date.now() - failoverMs;
    console.log(`failover: ${next.name} held the upstream ${failoverMs} ms after ${killed.name} was killed`);
    assert.ok(failoverMs <= failoverLimitMs, `the upstream was taken over ${failoverMs} ms after the kill`);
    const moving = crowd.filter((c) => c.streams[0].instance === killed.address);
    const staying = crowd.filter((c) => c.streams[0].instance !== killed.address);
    await waitFor(
      () => moving.every((c) => c.streams.length > 1 && c.current.instance !== killed.address && c.current.updates > 0),
      20000,
      () => `the killed instance's tabs did not resume elsewhere\n${describeCrowd(crowd)}\n${context()}`,
    );
    // The feed goes on through the new holder for every tab, and the new
    // holder keeps the lease.
    const takenOverAt = killedAt + failoverMs;
    await crowdFollows(crowd, takenOverAt + 500, 15000, 'after the failover');
    await holderHolds(fleet, steadyMs, `after the failover to ${next.name}`, phases[1].accepted + 1);
    assert.deepEqual(anomaliesIn(crowd, ['holder killed']), [],
      `the tabs saw anomalies around the failover\n${describeCrowd(crowd)}`);
    for (const client of staying) {
      assert.equal(client.streams.length, 1,
        `${client.label} on a surviving instance lost its stream: ${client.streams[0].ending}`);
    }
    for (const client of moving) {
      for (const stream of client.streams.slice(1)) {
        assert.ok(stream.sentLastEventId, `${client.label} came back without a Last-Event-ID`);
        if (stream.firstEvent) {
          assert.equal(stream.firstEvent, 'update', `${client.label} resumed with ${stream.firstEvent}`);
        }
      }
    }
    console.log(`${moving.length} tabs moved from ${killed.name}: ` +
      JSON.stringify(countBy(moving, (c) => c.current.instance)));

    // The killed instance comes back as a follower, from the fleet's snapshot and stream.
    enter('rejoin');
    killed.killed = false;
    await killed.start();
    await allReady(fleet, 20000);
    await holderHolds(fleet, steadyMs, `while ${killed.name} joins again`, phases[2].accepted);

    // 3. One NATS server is killed: the leader of the fleet's stream when it is known.
    enter('nats server killed');
    const feedStream = streams.find((stream) => !stream.name.startsWith('KV_')) ?? streams[0];
    const leader = (await fleet.nats.streamLeader(feedStream.name)) ?? fleet.nats.servers[0];
    const serverKilledAt = Date.now();
    await fleet.nats.kill(leader);
    await crowdFollows(crowd, serverKilledAt + 3000, 20000, `after nats-server ${leader.name} was killed`);
    assert.deepEqual(anomaliesIn(crowd, ['nats server killed']), [],
      `the tabs saw nats-server ${leader.name} go\n${describeCrowd(crowd)}`);
    assert.deepEqual(streamsEndedIn(crowd, ['nats server killed']).map((s) => `${s.client}: ${s.ending}`), [],
      'streams ended when one NATS server was killed');
    const stall = Math.max(0, ...crowd.map((c) => c.longestSilence['nats server killed'] ?? 0));
    console.log(`nats-server ${leader.name} (the stream's leader) killed: no tab saw a loss, a repeat, ` +
      `an "initial" or an error; the longest wait for an event was ${stall} ms`);
    await fleet.nats.restart(leader);
    await fleet.nats.ready(30000);

    // 4. Every NATS server is down for 10 s, then started again on its store.
    enter('nats down');
    const outageAt = Date.now();
    await fleet.nats.killAll();
    const answers = [];
    while (Date.now() - outageAt < outageMs) {
      for (const instance of fleet.instances) {
        const [health, ready] = await Promise.all([instance.health(), instance.ready()]);
        answers.push({ instance: instance.name, health: health.status, ready: `${ready.status} ${ready.body.trim()}` });
      }
      await delay(500);
    }
    enter('nats back');
    for (const server of fleet.nats.servers) await fleet.nats.restart(server);
    const restartedAt = Date.now();
    await fleet.nats.ready(60000);
    console.log(`NATS back ${Date.now() - restartedAt} ms after its restart; during the outage /ready said ` +
      JSON.stringify(countBy(answers, (a) => `${a.instance}: ${a.ready}`)));
    assert.deepEqual(answers.filter((a) => a.health !== 200), [], '/api/health did not answer 200 during the outage');
    assert.deepEqual(streamsEndedIn(crowd, ['nats down']).map((s) => `${s.client}: ${s.ending}`), [],
      'streams ended while NATS was down');
    await crowdFollows(crowd, restartedAt, 45000, 'after NATS came back');
    await allReady(fleet, 30000);
    const outageAnomalies = anomaliesIn(crowd, ['nats down', 'nats back']);
    console.log(`around the outage: ${JSON.stringify(countBy(outageAnomalies, (a) => a.kind))}`);
    // The servers kept their stores: the stream and its numbering go on.
    const renumbered = outageAnomalies.filter((a) => a.kind === 'numbering');
    assert.deepEqual(renumbered.slice(0, 3), [],
      `${renumbered.length} tabs saw the event ids start another numbering after NATS came back`);

    // 5. The feed stops and settles; every tab holds a fresh tab's state.
    enter('settle');
    fleet.replay.process.kill('SIGUSR1');
    let settledId;
    await waitFor(
      () => {
        const ids = new Set(crowd.map((c) => c.lastEventId));
        const quiet = crowd.every((c) => Date.now() - c.lastEventAt > 1500);
        settledId = ids.size === 1 ? [...ids][0] : undefined;
        return quiet && settledId !== undefined;
      },
      30000,
      () => `the tabs never settled on one last event\n${describeCrowd(crowd)}`,
      100,
    );
    for (const instance of fleet.instances) {
      const client = new SseClient(`fresh tab on ${instance.name}`,
        { kind: 'h1', gzip: false, host: '127.0.0.1', port: instance.port, secure: false }, observations);
      fresh.push(client);
      client.open();
    }
    await waitFor(() => fresh.every((c) => c.lastEventId === settledId), 15000,
      () => `the fresh tabs did not start at ${settledId}: ${JSON.stringify(fresh.map((c) => c.lastEventId))}`);
    for (const client of fresh) {
      assert.equal(client.streams[0].firstEvent, 'initial');
      assert.equal(firstDifference(client.state, fresh[0].state), undefined,
        `${client.label} differs from ${fresh[0].label}`);
    }
    for (const client of crowd) {
      const difference = firstDifference(client.state, fresh[0].state);
      assert.equal(difference, undefined, `${client.label} differs from a fresh tab at ${difference}\n` +
        JSON.stringify(client.streams));
    }
    console.log(phaseReport(phases, crowd));
    const connections = upstreamConnections(fleet);
    console.log(`upstream connections: ${JSON.stringify(connections)}`);
    assert.ok(connections.most <= 1, `${connections.most} upstream connections were open at once`);
    assert.deepEqual(anomaliesIn(crowd, ['follow', 'holder killed', 'rejoin', 'nats server killed', 'settle']), [],
      `the tabs saw anomalies\n${describeCrowd(crowd)}`);
    console.log(`${crowd.length} tabs: ${JSON.stringify(countBy(crowd, (c) => c.streams.length))} streams each, ` +
      `${crowd.reduce((n, c) => n + c.events, 0)} events in all`);
  } catch (error) {
    error.message += `\n${context()}`;
    throw error;
  } finally {
    if (fleet && process.env.FLEET_LOG_DIR) saveLogs(fleet, process.env.FLEET_LOG_DIR);
    for (const client of [...crowd, ...fresh]) client.stop();
    for (const session of sessions) session.destroy();
    fleet?.probe?.destroy();
    await cleanup();
  }
});
