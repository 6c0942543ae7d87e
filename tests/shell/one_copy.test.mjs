// One copy per user session: the real program (test build) under Xvfb, on a private D-Bus
// session bus of the test's own, and with no session bus at all (a lock and a socket in a
// private runtime folder). A later launch hands over to the running copy and ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, waitFor, defaultBinary } from '../support/driver.mjs';
import { IDENTIFIER } from '../support/product.mjs';
import { startSessionBus } from '../support/session_bus.mjs';

const skip = existsSync(defaultBinary) ? false : `${defaultBinary} not built`;

let bus;
let busAddress;
let runtimeDir;
let app;

// The processes that run the program itself (not its web view's helpers).
const programProcesses = () => readdirSync('/proc').filter((e) => /^\d+$/.test(e)).filter((pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === path.resolve(defaultBinary);
  } catch {
    return false;
  }
}).map(Number);

before(async () => {
  if (skip) return;
  bus = await startSessionBus();
  busAddress = bus.address;
  runtimeDir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-runtime-'));
});

after(async () => {
  if (app) await app.cleanup();
  if (bus) bus.stop();
  if (runtimeDir) rmSync(runtimeDir, { recursive: true, force: true });
});

// What the two launches share: the session bus, or without one the user's runtime folder,
// where the running copy keeps its lock and socket (or, on the bus, nothing).
const sessions = [
  ['on the session bus', () => ({ DBUS_SESSION_BUS_ADDRESS: busAddress, XDG_RUNTIME_DIR: runtimeDir }), []],
  ['without a session bus', () => ({
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(runtimeDir, 'no-bus')}`,
    XDG_RUNTIME_DIR: runtimeDir,
  }), [`${IDENTIFIER}.lock`, `${IDENTIFIER}.socket`]],
];

for (const [where, sessionEnv, runtimeFiles] of sessions) {
  test(`${where}: a later launch shows the hidden window of the running copy and exits 0`, { skip }, async () => {
    app = await launch({ env: sessionEnv() });
    try {
      assert.deepEqual(readdirSync(runtimeDir).filter((f) => f.startsWith(IDENTIFIER)).sort(), runtimeFiles);
      await app.close();
      await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });

      // Started as a user starts it again: the same session and display, nothing else shared.
      const second = spawn(defaultBinary, [], {
        env: {
          ...process.env,
          ...sessionEnv(),
          HOME: app.paths.home,
          KESTRAVA_TEST_DRIVER: path.join(app.paths.home, 'second.sock'),
          NO_AT_BRIDGE: '1',
        },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      second.stdout.on('data', (d) => { output += d; });
      second.stderr.on('data', (d) => { output += d; });
      let ended = null;
      second.once('exit', (code, signal) => { ended = { code, signal }; });
      try {
        await waitFor(() => ended, { timeout: 20000, what: `the later launch to end (${output})` });
      } finally {
        if (!ended) second.kill('SIGKILL');
      }
      assert.deepEqual(ended, { code: 0, signal: null }, output);

      await waitFor(async () => (await app.window()).visible, { what: 'the window shown again' });
      assert.equal(app.alive(), true);
      assert.deepEqual(programProcesses(), [app.pid()]);
      const windows = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(app.pid())],
        { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
      assert.equal(windows.length, 1, 'one visible window of the running copy');
      assert.equal(await app.eval('return typeof window.__KESTRAVA__.core.invoke'), 'function');
    } finally {
      await app.cleanup();
      app = null;
    }
  });
}
