// Debian's Chromium, headless, driven by playwright-core, which is told never
// to fetch a browser of its own.
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { temporaryFolder } from './harness.mjs';

const { chromium } = await import('playwright-core').catch((error) => {
  throw new Error(`playwright-core is missing in tests/browser (scripts/setup runs npm ci): ${error.message}`);
});

const repository = fileURLToPath(new URL('../../', import.meta.url));

// The built programs the browser tests run; REPLAY_BIN, LIVE_BIN and CHROMIUM
// override the default paths.
export const replayBin = resolve(process.env.REPLAY_BIN ?? join(repository, 'build/release/tools/replay/replay'));
export const liveBin = resolve(process.env.LIVE_BIN ?? join(repository, 'build/release/services/live/live'));
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Chromium must not reach for anything outside loopback: this machine has no
// other network, and refused background connections only slow it down.
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A browser with a fresh profile of its own; options go to playwright.
export function launchChromium(options = {}) {
  const profile = temporaryFolder('live-browser-profile-');
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    timeout: 30000,
    ...options,
  });
}
