// The built programs the Node tests run; REPLAY_BIN and LIVE_BIN override the
// default paths of the release build.
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repository = fileURLToPath(new URL('../../', import.meta.url));

export const replayBin = resolve(process.env.REPLAY_BIN ?? join(repository, 'build/release/tools/replay/replay'));
export const liveBin = resolve(process.env.LIVE_BIN ?? join(repository, 'build/release/services/live/live'));
