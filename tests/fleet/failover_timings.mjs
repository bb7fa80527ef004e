// The holder's failover, several times over, for the figures: the fleet of
// fleet.test.mjs with a smaller crowd; each round kills the instance that
// holds the upstream (SIGKILL), measures the time until another one has
// subscribed upstream, and until the killed instance's tabs have their next
// event on another instance, and whether the new holder keeps the lease for
// the next 4 s, then starts the killed one again. Not run by
// ctest:
//   node tests/fleet/failover_timings.mjs [ROUNDS] [TABS]
// (5 rounds and 60 tabs by default; REPLAY_BIN, LIVE_BIN, NGINX,
// NATS_SERVER and FLEET_LOG_DIR as for the test.)
import { cleanup, temporaryFolder, waitFor } from '../browser/harness.mjs';
import { openSession } from '../deploy/viewer.mjs';
import {
  allReady, backInNginx, describeFleet, failOver, holderHolds, saveLogs, startFleet, upstreamConnections,
} from './fleet.mjs';
import { Observations, SseClient } from './sse_client.mjs';

const rounds = Number(process.argv[2] ?? 5);
const tabCount = Number(process.argv[3] ?? 60);

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const work = temporaryFolder('live-failover-');
const sessions = [];
const crowd = [];
let fleet;
let failed = false;
try {
  fleet = await startFleet({ work, recordingSeconds: 60 + rounds * 40 });
  const observations = new Observations();
  for (let i = 0; i < tabCount; i++) {
    const h2 = i % 2 === 1;
    if (h2 && sessions.length * 5 <= crowd.filter((c) => c.target.kind === 'h2').length) {
      sessions.push(openSession(fleet.origin, fleet.certificate.pem));
    }
    crowd.push(new SseClient(`tab ${i}`, {
      kind: h2 ? 'h2' : 'h1', gzip: i % 4 >= 2, session: h2 ? sessions[sessions.length - 1] : undefined,
      host: '127.0.0.1', port: fleet.nginxPort, ca: fleet.certificate.pem, secure: true,
    }, observations, { maxStreams: 4 * rounds + 4 }));
  }
  const openedAt = Date.now();
  for (const client of crowd) client.open();
  await waitFor(() => crowd.every((c) => c.lastEventAt > openedAt), 20000, 'the tabs did not start');

  const results = [];
  for (let round = 1; round <= rounds; round++) {
    observations.phase = `round ${round}`;
    const streamsBefore = new Map(crowd.map((c) => [c, c.streams.length]));
    const { killed, next, failoverMs } = await failOver(fleet, 30000);
    const killedAt = Date.now() - failoverMs;
    const moving = crowd.filter(
      (c) => c.current.instance === killed.address || c.streams.length > streamsBefore.get(c),
    );
    await waitFor(
      () => moving.every((c) => c.streams.length > streamsBefore.get(c) && c.current.firstEventAt),
      30000,
      () => `round ${round}: the killed instance's tabs did not come back: ` +
        JSON.stringify(moving.filter((c) => !(c.streams.length > streamsBefore.get(c) && c.current.firstEventAt))
          .slice(0, 3).map((c) => ({ tab: c.label, failure: c.failure, streams: c.streams.slice(-3) }))),
    );
    const backMs = moving.map((c) => c.current.firstEventAt - killedAt);
    // Whether the new holder kept the lease for the next seconds.
    const kept = await holderHolds(fleet, 4000, 'after the failover').then(() => 'yes', (error) => error.message);
    const anomalies = crowd.flatMap((c) => c.anomalies.filter((a) => a.phase === observations.phase));
    results.push({
      round,
      killed: killed.name,
      next: next.name,
      failoverMs,
      tabsMoved: moving.length,
      backP50Ms: moving.length ? percentile(backMs, 50) : '-',
      backMaxMs: moving.length ? Math.max(...backMs) : '-',
      anomalies: anomalies.length,
      leaseKept: kept,
    });
    console.log(JSON.stringify(results[results.length - 1]));
    killed.killed = false;
    await killed.start();
    await allReady(fleet, 30000);
    // nginx counts the killed instance out until a request to it completes
    // after its fail_timeout: with two instances out, the next round's tabs
    // would find none.
    await backInNginx(fleet, killed);
  }
  const times = results.map((r) => r.failoverMs);
  console.log(`failover (kill to the new holder's upstream subscription), ${rounds} rounds: ` +
    `${times.join(', ')} ms; min ${Math.min(...times)}, median ${percentile(times, 50)}, max ${Math.max(...times)}`);
  console.log(`upstream connections: ${JSON.stringify(upstreamConnections(fleet))}`);
  console.table(results);
} catch (error) {
  failed = true;
  console.error(error.message);
  if (fleet) console.error(describeFleet(fleet));
} finally {
  if (fleet && process.env.FLEET_LOG_DIR) saveLogs(fleet, process.env.FLEET_LOG_DIR);
  for (const client of crowd) client.stop();
  for (const session of sessions) session.destroy();
  fleet?.probe?.destroy();
  await cleanup();
}
process.exit(failed ? 1 : 0);
