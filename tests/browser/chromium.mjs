// Debian's Chromium, headless, driven by playwright-core, which is told never
// to fetch a browser of its own.
import { temporaryFolder } from './harness.mjs';

export { liveBin, replayBin } from './binaries.mjs';

const { chromium } = await import('playwright-core').catch((error) => {
  throw new Error(`playwright-core is missing in tests/browser (scripts/setup runs npm ci): ${error.message}`);
});

// CHROMIUM overrides the path of Debian's Chromium.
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
