// The relay executable as a child process on a loopback port, ready once it
// answers /api/health.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Child, run, waitFor } from './harness.mjs';
import { liveBin, replayBin } from './binaries.mjs';
import { lastHeartbeat } from './checks.mjs';
import { getText } from './relay_client.mjs';

// Starts live in the folder work, listening on 127.0.0.1:port, fed from the
// upstream at wsUrl and allowing the origin given, with more settings in env;
// name labels its output in failure messages.
export async function startLive({ work, port, origin, wsUrl, name = 'live', env = {} }) {
  const live = new Child(name, liveBin, [], {
    cwd: work,
    env: {
      ...process.env,
      LIVE_ADDRESS: `127.0.0.1:${port}`,
      ORIGIN: origin,
      WS_URL: wsUrl,
      LIVE_LOG: 'info',
      NO_COLOR: '1',
      ...env,
    },
  });
  const address = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (live.exited) throw new Error(`the relay did not start\n${live.describe()}`);
      return (await getText(`${address}/api/health`, 1000).catch(() => ({}))).status === 200;
    },
    15000,
    () => `the relay never answered /api/health\n${live.describe()}`,
    100,
  );
  return live;
}

// Generates a race of the given seed and length into work/session.txt with
// the replay tool; gives the file and the UTC time of its last heartbeat.
export async function generateRecording(work, seed, seconds) {
  const recordingFile = join(work, 'session.txt');
  await run('replay generate', replayBin,
    ['generate', '--seed', String(seed), '--seconds', String(seconds), '--out', recordingFile], 30000);
  return { recordingFile, finalUtc: lastHeartbeat(readFileSync(recordingFile, 'utf8')) };
}
