// One copy per user session: the real program (test build) under Xvfb, on a private D-Bus
// session bus of the test's own. A later launch hands over to the running copy and ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { launch, waitFor, defaultBinary } from '../support/driver.mjs';

const skip = existsSync(defaultBinary) ? false : `${defaultBinary} not built`;

let bus;
let busAddress;
let app;

// A session bus of the test's own, so that no other program's copy answers for the name.
function startBus() {
  return new Promise((resolve, reject) => {
    const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    daemon.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ daemon, address: out.trim() });
    });
    daemon.once('error', reject);
  });
}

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
  ({ daemon: bus, address: busAddress } = await startBus());
  app = await launch({ env: { DBUS_SESSION_BUS_ADDRESS: busAddress } });
});

after(async () => {
  if (app) await app.cleanup();
  if (bus) bus.kill();
});

test('a later launch shows the hidden window of the running copy and exits 0', { skip }, async () => {
  await app.close();
  await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });

  // Started as a user starts it again: the same session bus and display, nothing else shared.
  const second = spawn(defaultBinary, [], {
    env: {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: busAddress,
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
});
