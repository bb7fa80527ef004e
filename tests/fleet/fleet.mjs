// A fleet on loopback, every piece a child process with a configuration
// written here: three nats-server processes in one JetStream cluster, the
// replay upstream playing a generated session on one shared clock (as a live
// upstream does) and counting its WebSocket connections, live instances
// joined through NATS, and Debian's nginx in front of them as
// deploy/nginx.conf has it.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { liveBin, replayBin } from '../browser/binaries.mjs';
import { Child, freePort, waitFor } from '../browser/harness.mjs';
import { generateRecording } from '../browser/live_process.mjs';
import { getText } from '../browser/relay_client.mjs';
import { fetchText, openSession } from '../deploy/viewer.mjs';
import { selfSignedCertificate, startNginx } from '../deploy/nginx.mjs';
import { NatsCluster } from './nats_cluster.mjs';

export const fleetName = 'racing';

// The replay upstream on a free loopback port: the generated session on one
// clock for every connection, held open at its end, and its connection
// counts kept in a file.
async function startReplay(work, recordingFile) {
  const portFile = join(work, 'replay.port');
  const connectionsFile = join(work, 'replay.connections.json');
  const replay = new Child('replay', replayBin, [
    'serve', '--recording', recordingFile, '--port-file', portFile, '--no-auth', '--hold',
    '--shared-clock', '--connections-file', connectionsFile,
  ], {});
  const port = await waitFor(
    () => {
      if (replay.exited) throw new Error(`the replay upstream did not start\n${replay.describe()}`);
      return existsSync(portFile) && readFileSync(portFile, 'utf8').trim();
    },
    10000,
    () => `the replay upstream wrote no port\n${replay.describe()}`,
  );
  return { replay, port, connectionsFile };
}

// The replay upstream's WebSocket connections: open now, most at once, accepted.
export function upstreamConnections(fleet) {
  return JSON.parse(readFileSync(fleet.connectionsFile, 'utf8'));
}

// Prometheus text as a list of { name, labels, value }.
export function parseMetrics(text) {
  const series = [];
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)/.exec(line);
    if (!match) continue;
    const labels = {};
    for (const pair of (match[3] ?? '').matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) {
      labels[pair[1]] = pair[2];
    }
    series.push({ name: match[1], labels, value: Number(match[4]) });
  }
  return series;
}

export class Instance {
  constructor(fleet, index) {
    this.fleet = fleet;
    this.index = index;
    this.name = `live ${index + 1}`;
    this.child = undefined;
    this.earlierLogs = []; // the output of its earlier runs
  }

  get address() {
    return `127.0.0.1:${this.port}`;
  }

  async start() {
    this.port ??= await freePort();
    this.metricsPort ??= await freePort();
    this.startedAt = Date.now();
    if (this.child) this.earlierLogs.push(this.child.output);
    this.child = new Child(`${this.name} (${this.address})`, liveBin, [], {
      cwd: this.fleet.work,
      env: {
        ...process.env,
        LIVE_ADDRESS: this.address,
        METRICS_ADDRESS: `127.0.0.1:${this.metricsPort}`,
        ORIGIN: this.fleet.origin,
        WS_URL: `ws://127.0.0.1:${this.fleet.replayPort}/signalr/connect`,
        LIVE_NATS_URL: this.fleet.nats.urls,
        LIVE_FLEET: fleetName,
        LIVE_RESUME: 'on',
        LIVE_LOG: 'info',
        NO_COLOR: '1',
      },
    });
    await waitFor(
      async () => {
        if (this.child.exited) throw new Error(`${this.name} did not start\n${this.child.describe()}`);
        return (await getText(`http://${this.address}/api/health`, 1000).catch(() => ({}))).status === 200;
      },
      15000,
      () => `${this.name} never answered /api/health\n${this.child.describe()}`,
      100,
    );
  }

  get running() {
    return this.child !== undefined && !this.child.exited;
  }

  // Ends the instance at once (SIGKILL): no stream ends properly, the lease is not given up.
  async kill() {
    this.child.process.kill('SIGKILL');
    await this.child.closed;
  }

  async ready() {
    return getText(`http://127.0.0.1:${this.metricsPort}/ready`, 2000).catch((error) => ({
      status: undefined,
      body: error.message,
    }));
  }

  async health() {
    return getText(`http://${this.address}/api/health`, 2000).catch((error) => ({
      status: undefined,
      body: error.message,
    }));
  }

  async metrics() {
    const answer = await getText(`http://127.0.0.1:${this.metricsPort}/metrics`, 2000).catch(() => undefined);
    return answer?.status === 200 ? parseMetrics(answer.body) : undefined;
  }

  // "holder" or "follower" as the instance's metrics tell it; undefined when
  // it does not answer.
  async role() {
    const series = await this.metrics();
    if (!series) return undefined;
    return roleOf(series);
  }

  // Its whole output, earlier runs first (as far as each run's tail was kept).
  log() {
    return [...this.earlierLogs, this.child?.output ?? ''].join('\n(started again)\n');
  }
}

// The role an instance's metrics give (live_fleet_holder: 1 for the holder of
// the lease, 0 for a follower); undefined when it has no such series.
export function roleOf(series) {
  const holder = series.find((s) => s.name === 'live_fleet_holder');
  if (!holder) return undefined;
  return holder.value === 1 ? 'holder' : 'follower';
}

// Starts everything; gives the fleet with its pieces. The instances are ready
// (/ready 200) and nginx answers before it returns.
export async function startFleet({ work, seed = 17, recordingSeconds = 300, instanceCount = 3 }) {
  const fleet = { work, children: [] };
  const { recordingFile } = await generateRecording(work, seed, recordingSeconds);
  fleet.certificate = await selfSignedCertificate(work);
  fleet.nats = await NatsCluster.start(work);

  const replay = await startReplay(work, recordingFile);
  fleet.replay = replay.replay;
  fleet.replayPort = replay.port;
  fleet.connectionsFile = replay.connectionsFile;

  fleet.nginxPort = await freePort();
  fleet.origin = `https://127.0.0.1:${fleet.nginxPort}`;
  fleet.instances = [];
  for (let i = 0; i < instanceCount; i++) fleet.instances.push(new Instance(fleet, i));
  await Promise.all(fleet.instances.map((instance) => instance.start()));
  await allReady(fleet, 30000);

  const prefix = join(work, 'nginx');
  mkdirSync(prefix);
  fleet.nginx = await startNginx({
    prefix,
    instancePorts: fleet.instances.map((instance) => instance.port),
    port: fleet.nginxPort,
    certificate: fleet.certificate,
  });
  fleet.probe = await reachNginx(fleet);
  return fleet;
}

// Every running instance answers /ready with 200.
export async function allReady(fleet, limitMs) {
  let last = [];
  await waitFor(
    async () => {
      const running = fleet.instances.filter((instance) => instance.running);
      last = await Promise.all(running.map(async (instance) => [instance.name, await instance.ready()]));
      const exited = fleet.instances.find((instance) => instance.child?.exited && !instance.killed);
      if (exited) throw new Error(`${exited.name} exited\n${exited.child.describe()}`);
      return last.every(([, answer]) => answer.status === 200);
    },
    limitMs,
    () => {
      const answers = JSON.stringify(last.map(([n, a]) => [n, a.status, a.body]));
      return `not every instance became ready: ${answers}\n${describeFleet(fleet)}`;
    },
    100,
  );
}

// An HTTP/2 connection to nginx once it answers /api/health.
async function reachNginx(fleet) {
  return waitFor(
    async () => {
      if (fleet.nginx.exited) throw new Error(`nginx stopped\n${fleet.nginx.describe()}\n${fleet.nginx.errorLog()}`);
      const session = openSession(fleet.origin, fleet.certificate.pem);
      const health = await fetchText(session, '/api/health', 2000).catch(() => undefined);
      if (health?.status === 200) return session;
      session.destroy();
      return false;
    },
    15000,
    () => `nginx never answered /api/health\n${fleet.nginx.errorLog()}`,
    100,
  );
}

// nginx's passive health checks take an instance that failed back only once
// a request to it has completed after fail_timeout (10 s); until then it
// gets one request per fail_timeout, and an event stream never completes.
// Short requests through nginx bring it back: waits until one was served by
// the instance.
export async function backInNginx(fleet, instance, limitMs = 30000) {
  await waitFor(
    async () => {
      const answer = await fetchText(fleet.probe, '/api/health', 2000).catch(() => undefined);
      const tried = String(answer?.headers?.['x-live-instance'] ?? '').split(',');
      return answer?.status === 200 && tried[tried.length - 1].trim() === instance.address;
    },
    limitMs,
    () => `nginx did not send requests to ${instance.name} again\n${fleet.nginx.errorLog()}`,
    200,
  );
}

// The instance that holds the upstream, as the metrics say; fails unless
// exactly one running instance says so.
export async function holderOf(fleet) {
  const running = fleet.instances.filter((instance) => instance.running);
  const roles = await Promise.all(running.map((instance) => instance.role()));
  const holders = running.filter((_, i) => roles[i] === 'holder');
  return { holders, roles: running.map((instance, i) => `${instance.name}: ${roles[i]}`) };
}

export async function waitForOneHolder(fleet, limitMs) {
  let seen;
  return waitFor(
    async () => {
      seen = await holderOf(fleet);
      return seen.holders.length === 1 && seen.holders[0];
    },
    limitMs,
    () => `no single holder: ${JSON.stringify(seen?.roles)}\n${describeFleet(fleet)}`,
    50,
  );
}

// Kills the holder and waits until another instance holds the upstream: the
// replay upstream has accepted a new connection and has it open. Gives the
// killed and the new holder, and the time from the kill to the new holder's
// subscription.
export async function failOver(fleet, limitMs) {
  const holder = await waitForOneHolder(fleet, 10000);
  const before = upstreamConnections(fleet);
  const killedAt = Date.now();
  holder.killed = true;
  await holder.kill();
  const subscribedAt = await waitFor(
    () => {
      const now = upstreamConnections(fleet);
      return now.accepted > before.accepted && now.open >= 1 && Date.now();
    },
    limitMs,
    () =>
      `no instance took the upstream over within ${limitMs} ms: ` +
      `${JSON.stringify(upstreamConnections(fleet))}\n${describeFleet(fleet)}`,
    10,
  );
  const next = await waitForOneHolder(fleet, 5000);
  return { killed: holder, next, failoverMs: subscribedAt - killedAt };
}

// For ms, the holder stays the one it is now and the upstream has accepted
// no connection beyond `accepted` (by default the count now): nothing takes
// the lease from a healthy holder. Throws with what changed.
export async function holderHolds(fleet, ms, what, accepted = upstreamConnections(fleet).accepted) {
  const holder = await waitForOneHolder(fleet, 5000);
  const until = Date.now() + ms;
  for (;;) {
    const now = upstreamConnections(fleet);
    const { holders, roles } = await holderOf(fleet);
    if (now.accepted !== accepted || holders.length !== 1 || holders[0] !== holder) {
      throw new Error(`${what}: the upstream had accepted ${accepted} connections, now ` +
        `${JSON.stringify(now)}; ${holder.name} held it, now ${JSON.stringify(roles)}`);
    }
    if (Date.now() >= until) return holder;
    await delay(100);
  }
}

export function describeFleet(fleet) {
  return [
    ...fleet.instances.map((instance) => instance.child?.describe() ?? `${instance.name} not started`),
    fleet.replay?.describe() ?? '',
    fleet.nats?.describe() ?? '',
    `nginx's error log:\n${fleet.nginx?.errorLog() ?? ''}`,
  ].join('\n');
}

// Writes every piece's output into folder (made if missing): one file per
// instance, the replay upstream, each NATS server and nginx's error log.
export function saveLogs(fleet, folder) {
  mkdirSync(folder, { recursive: true });
  for (const instance of fleet.instances ?? []) {
    writeFileSync(join(folder, `live-${instance.index + 1}.log`), instance.log());
  }
  if (fleet.replay) writeFileSync(join(folder, 'replay.log'), fleet.replay.output);
  for (const server of fleet.nats?.servers ?? []) {
    writeFileSync(join(folder, `nats-${server.name}.log`), server.child?.output ?? '');
  }
  const nginxLog = join(fleet.work, 'nginx', 'error.log');
  if (existsSync(nginxLog)) writeFileSync(join(folder, 'nginx-error.log'), readFileSync(nginxLog));
}
