// Three nats-server processes on loopback in one cluster with JetStream, each
// with its store folder under the test's temporary folder, configured by
// files this module writes. A server can be killed and started again on the
// same ports and store, or all of them at once.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Child, freePort, waitFor } from '../browser/harness.mjs';
import { getText } from '../browser/relay_client.mjs';

export const natsBin = process.env.NATS_SERVER ?? '/usr/sbin/nats-server';

// A state snapshot is one message: well above the generated session's state.
const maxPayload = '8MB';

function configText({ name, clientPort, clusterPort, monitorPort, storeDir, routes }) {
  return `server_name: "${name}"
listen: "127.0.0.1:${clientPort}"
http: "127.0.0.1:${monitorPort}"
max_payload: ${maxPayload}
jetstream {
  store_dir: "${storeDir}"
  max_memory_store: 64MB
  max_file_store: 1GB
}
cluster {
  name: "fleet-test"
  listen: "127.0.0.1:${clusterPort}"
  routes: [${routes.map((port) => `"nats-route://127.0.0.1:${port}"`).join(', ')}]
}
`;
}

// GET on a server's monitoring port: its JSON, or undefined when it does not answer.
async function monitor(server, path) {
  const answer = await getText(`http://127.0.0.1:${server.monitorPort}${path}`, 1000).catch(() => undefined);
  if (answer?.status !== 200) return undefined;
  try {
    return JSON.parse(answer.body);
  } catch {
    return undefined;
  }
}

export class NatsCluster {
  constructor(servers) {
    this.servers = servers;
  }

  // Writes the configurations of `count` servers into folder/nats and starts
  // them; resolves once the cluster is whole (see ready()).
  static async start(folder, count = 3) {
    const servers = [];
    for (let i = 0; i < count; i++) {
      servers.push({
        name: `n${i + 1}`,
        clientPort: await freePort(),
        clusterPort: await freePort(),
        monitorPort: await freePort(),
        child: undefined,
      });
    }
    for (const server of servers) {
      const home = join(folder, 'nats', server.name);
      server.storeDir = join(home, 'store');
      mkdirSync(server.storeDir, { recursive: true });
      server.config = join(home, 'server.conf');
      const routes = servers.filter((other) => other !== server).map((other) => other.clusterPort);
      writeFileSync(server.config, configText({ ...server, routes }));
    }
    const cluster = new NatsCluster(servers);
    for (const server of servers) cluster.startServer(server);
    await cluster.ready();
    return cluster;
  }

  // nats://127.0.0.1:port of every server, comma-separated, as LIVE_NATS_URL takes them.
  get urls() {
    return this.servers.map((server) => `nats://127.0.0.1:${server.clientPort}`).join(',');
  }

  startServer(server) {
    server.child = new Child(`nats-server ${server.name}`, natsBin, ['-c', server.config], {});
  }

  // Ends a server at once (SIGKILL): no goodbye to its clients or routes.
  async kill(server) {
    server.child.process.kill('SIGKILL');
    await server.child.closed;
  }

  async killAll() {
    await Promise.all(this.servers.filter((server) => !server.child.exited).map((server) => this.kill(server)));
  }

  // Starts a killed server again with the same ports and store.
  async restart(server) {
    if (!server.child.exited) throw new Error(`${server.name} is still running`);
    this.startServer(server);
  }

  // The servers that are running answer health checks (JetStream included),
  // see every other running server through a route, and agree on a leader of
  // JetStream's meta group.
  async ready(limitMs = 30000) {
    await waitFor(
      async () => {
        const running = this.servers.filter((server) => !server.child.exited);
        // A server that exited without being killed is a failure, not a wait.
        const failed = this.servers.find((server) => server.child.exited && server.child.exited.signal !== 'SIGKILL');
        if (failed) throw new Error(`nats-server ${failed.name} exited\n${failed.child.describe()}`);
        for (const server of running) {
          const health = await getText(`http://127.0.0.1:${server.monitorPort}/healthz`, 1000).catch(() => undefined);
          if (health?.status !== 200) return false;
          const routes = await monitor(server, '/routez');
          const peers = new Set((routes?.routes ?? []).map((route) => route.remote_id));
          if (peers.size < running.length - 1) return false;
          const js = await monitor(server, '/jsz');
          if (!js?.meta_cluster?.leader) return false;
        }
        return true;
      },
      limitMs,
      () => `the NATS cluster did not come together\n${this.describe()}`,
      100,
    );
  }

  // The server that leads the JetStream stream named `stream`, if any reports one.
  async streamLeader(stream) {
    for (const server of this.servers) {
      if (server.child.exited) continue;
      const js = await monitor(server, '/jsz?accounts=true&streams=true&config=true');
      for (const account of js?.account_details ?? []) {
        for (const detail of account.stream_detail ?? []) {
          if (detail.name === stream && detail.cluster?.leader) {
            return this.servers.find((s) => s.name === detail.cluster.leader);
          }
        }
      }
    }
    return undefined;
  }

  // The streams the cluster holds (a key-value bucket is one named KV_<bucket>),
  // with their replica counts and leaders.
  async streams() {
    for (const server of this.servers) {
      if (server.child.exited) continue;
      const js = await monitor(server, '/jsz?accounts=true&streams=true&config=true');
      if (!js) continue;
      const found = [];
      for (const account of js.account_details ?? []) {
        for (const detail of account.stream_detail ?? []) {
          const replicas = detail.config?.num_replicas ?? (detail.cluster?.replicas?.length ?? 0) + 1;
          found.push({ name: detail.name, replicas, leader: detail.cluster?.leader });
        }
      }
      return found;
    }
    return [];
  }

  describe() {
    return this.servers.map((server) => server.child?.describe() ?? `${server.name} not started`).join('\n');
  }
}
