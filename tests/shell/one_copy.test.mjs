// One copy per user session: the real program (test build) under Xvfb, on a private D-Bus
// session bus of the test's own, and with no session bus at all (a lock and a socket in a
// private runtime folder). A later launch hands over to the running copy and ends: a plain
// one shows the running copy's window, one with --quit ends the running copy (status 0).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, launchToEnd, waitFor, defaultBinary } from '../support/driver.mjs';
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

// A later launch as a user starts the program again: the same session, display and HOME,
// nothing else shared.
const laterLaunch = (sessionEnv, home, args = []) => launchToEnd(defaultBinary, args, {
  ...process.env,
  ...sessionEnv,
  HOME: home,
  KESTRAVA_TEST_DRIVER: path.join(home, 'second.sock'),
  NO_AT_BRIDGE: '1',
});

for (const [where, sessionEnv, runtimeFiles] of sessions) {
  test(`${where}: a later launch shows the hidden window of the running copy and exits 0`, { skip }, async () => {
    app = await launch({ env: sessionEnv() });
    try {
      assert.deepEqual(readdirSync(runtimeDir).filter((f) => f.startsWith(IDENTIFIER)).sort(), runtimeFiles);
      await app.close();
      await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });

      const { code, signal, output } = await laterLaunch(sessionEnv(), app.paths.home);
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, output);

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

  test(`${where}: a later launch with --quit ends the running copy; both exit 0`, { skip }, async () => {
    app = await launch({ env: sessionEnv() });
    try {
      await app.close();
      const later = await laterLaunch(sessionEnv(), app.paths.home, ['--quit']);
      assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
      await waitFor(() => app.exited(), { what: 'the running copy to end' });
      assert.deepEqual(app.exited(), { code: 0, signal: null }, app.output());
      assert.deepEqual(programProcesses(), []);
    } finally {
      await app.cleanup();
      app = null;
    }
  });

  test(`${where}: --quit with no copy running exits 0 and starts nothing`, { skip }, async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'kestrava-home-'));
    const sockets = () => readdirSync(runtimeDir).filter((f) => f.endsWith('.socket'));
    const socketsBefore = sockets();
    try {
      const later = await laterLaunch(sessionEnv(), home, ['--quit']);
      assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
      assert.match(later.output, /no copy of the program runs/);
      assert.deepEqual(programProcesses(), []);
      // no window (its driver would have listened), no data folder, nothing left to meet
      assert.deepEqual(readdirSync(home), []);
      assert.deepEqual(sockets(), socketsBefore);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
}
