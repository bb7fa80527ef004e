// Child processes, temporary folders, loopback ports and bounded waits for the
// browser test. Everything started here is stopped and removed by cleanup(),
// and killed outright if the test process exits without it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { constants, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const children = new Set();
const folders = new Set();

process.on('exit', () => {
  for (const child of children) child.process.kill('SIGKILL');
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
});
// Stopped from outside (a runner's time limit, Ctrl-C): exit, so the hook above runs.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(128 + constants.signals[signal]));
}

export function temporaryFolder(prefix) {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  folders.add(folder);
  return folder;
}

const outputLimit = 64 * 1024;

// A started program with the tail of its output, for failure messages.
export class Child {
  constructor(name, command, args, options) {
    this.name = name;
    this.output = '';
    this.exited = null;
    this.paused = false;
    this.process = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => {
      this.output = (this.output + chunk.toString()).slice(-outputLimit);
    };
    this.process.stdout.on('data', keep);
    this.process.stderr.on('data', keep);
    this.closed = new Promise((resolve) => {
      this.process.on('close', (code, signal) => {
        this.exited = { code, signal };
        children.delete(this);
        resolve();
      });
    });
    this.process.on('error', (error) => {
      this.output += `\n${this.name}: ${error.message}`;
    });
    children.add(this);
  }

  describe() {
    const state = this.exited ? `exited (${JSON.stringify(this.exited)})` : 'running';
    return `${this.name} ${state}; its output ends with:\n${this.output.slice(-4000)}`;
  }

  // Stops the program where it is (SIGSTOP): its sockets stay open and
  // nothing comes from them until resume().
  pause() {
    this.process.kill('SIGSTOP');
    this.paused = true;
  }

  resume() {
    this.process.kill('SIGCONT');
    this.paused = false;
  }

  async stop() {
    if (this.exited) return;
    if (this.paused) this.resume(); // a stopped process would not see SIGTERM
    this.process.kill('SIGTERM');
    const stopped = await Promise.race([this.closed.then(() => true), delay(2000, false, { ref: false })]);
    if (!stopped) {
      this.process.kill('SIGKILL');
      await this.closed;
    }
  }
}

// Runs a program to its end, within limitMs; rejects with its output when it fails.
export async function run(name, command, args, limitMs) {
  const child = new Child(name, command, args, {});
  const finished = await Promise.race([child.closed.then(() => true), delay(limitMs, false, { ref: false })]);
  if (!finished) {
    await child.stop();
    throw new Error(`${name} did not finish within ${limitMs} ms\n${child.describe()}`);
  }
  if (child.exited.code !== 0) throw new Error(`${name} failed\n${child.describe()}`);
  return child.output;
}

export async function cleanup() {
  await Promise.all([...children].map((child) => child.stop()));
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  folders.clear();
}

// A loopback port that was free a moment ago; the caller binds it soon after.
export async function freePort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Polls check() until it returns a truthy value, at most limitMs; the message
// (a string or a function giving one) explains a time-out.
export async function waitFor(check, limitMs, message, intervalMs = 50) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) {
      throw new Error(`timed out after ${limitMs} ms: ${typeof message === 'function' ? message() : message}`);
    }
    await delay(intervalMs);
  }
}
