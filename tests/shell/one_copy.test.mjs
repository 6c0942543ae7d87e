// One copy per user session: the real program (test build) under Xvfb, on a private D-Bus
// session bus of the test's own, and with no session bus at all (a lock and a socket in a
// private runtime folder). A later launch hands over to the running copy and ends: a plain
// one shows the running copy's window, one with --quit ends the running copy (status 0), one
// with --hidden (a start at log-in) leaves it as it is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync } from 'node:fs';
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
    // Under a umask that keeps nothing back, the socket is still the user's alone.
    const umask = process.umask(0);
    try {
      app = await launch({ env: sessionEnv() });
    } finally {
      process.umask(umask);
    }
    try {
      assert.deepEqual(readdirSync(runtimeDir).filter((f) => f.startsWith(IDENTIFIER)).sort(), runtimeFiles);
      for (const file of runtimeFiles) {
        assert.equal(statSync(path.join(runtimeDir, file)).mode & 0o777, 0o600, file);
      }
      await app.close();
      await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });

      // a start at log-in that finds this copy running leaves it hidden
      const atLogin = await laterLaunch(sessionEnv(), app.paths.home, ['--hidden']);
      assert.deepEqual({ code: atLogin.code, signal: atLogin.signal }, { code: 0, signal: null }, atLogin.output);
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal((await app.window()).visible, false, 'still hidden after a start at log-in');
      assert.deepEqual(programProcesses(), [app.pid()]);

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

// The owners the program's name has on the bus, as `gdbus monitor` reports them: `owners`
// holds, for each new one, the arguments its process was started with (null when it was
// gone before the bus could be asked); `current` the owner now.
async function watchName(address) {
  const monitor = spawn('gdbus', ['monitor', '--address', address, '--dest', IDENTIFIER],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const watch = { owners: [], current: null, reported: false, stop: () => monitor.kill() };
  const argumentsOf = (owner) => new Promise((resolve) => {
    execFile('gdbus', ['call', '--address', address, '--dest', 'org.freedesktop.DBus',
      '--object-path', '/org/freedesktop/DBus', '--method',
      'org.freedesktop.DBus.GetConnectionUnixProcessID', owner], { encoding: 'utf8' }, (error, out) => {
      const pid = error ? null : /uint32 (\d+)/.exec(out)[1];
      try {
        resolve(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1));
      } catch {
        resolve(null);
      }
    });
  });
  let buffer = '';
  monitor.stdout.setEncoding('utf8');
  monitor.stdout.on('data', (chunk) => {
    buffer += chunk;
    let newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      const owned = / is (?:now )?owned by (\S+)/.exec(line);
      if (owned) {
        watch.current = owned[1];
        watch.owners.push(argumentsOf(owned[1]));
        watch.reported = true;
      } else if (/does not have an owner/.test(line)) {
        watch.current = null;
        watch.reported = true;
      }
    }
  });
  await waitFor(() => watch.reported, { what: 'gdbus monitor to report the name' });
  return watch;
}

// --quit started again and again, two at a time, while the program starts: a --quit never
// takes the program's place (the name on the bus, the lock), so the start always becomes the
// running copy (the name's one owner, or the copy that listens on the socket), shows its
// window, and a later launch reaches it. The quits stop as soon as the start holds its place,
// those under way killed; one that reached the start in that moment ends it, as asked.
const QUIT_ROUNDS = 4;
for (const [where, sessionEnv] of sessions) {
  test(`${where}: --quit started again and again while the program starts never takes its place`, { skip }, async () => {
    const quitHome = mkdtempSync(path.join(os.tmpdir(), 'kestrava-home-'));
    const socketPath = path.join(runtimeDir, `${IDENTIFIER}.socket`);
    const onBus = sessionEnv().DBUS_SESSION_BUS_ADDRESS === busAddress;
    const name = onBus ? await watchName(busAddress) : null;
    let survived = 0;
    try {
      for (let round = 0; round < QUIT_ROUNDS; round++) {
        // What an earlier copy, killed, left behind.
        rmSync(socketPath, { force: true });
        const home = mkdtempSync(path.join(os.tmpdir(), 'kestrava-home-'));
        let storming = true;
        const quits = [];
        const underWay = new Set();
        const quitOnce = () => new Promise((resolve) => {
          const quit = spawn(defaultBinary, ['--quit'], {
            env: { ...process.env, ...sessionEnv(), HOME: quitHome, NO_AT_BRIDGE: '1' },
            stdio: ['ignore', 'pipe', 'pipe'],
          });
          underWay.add(quit);
          let output = '';
          quit.stdout.on('data', (d) => { output += d; });
          quit.stderr.on('data', (d) => { output += d; });
          quit.once('exit', (code, signal) => {
            underWay.delete(quit);
            resolve({ code, signal, output, stopped: quit.stoppedByTest === true });
          });
        });
        const storm = async () => {
          while (storming) quits.push(await quitOnce());
        };
        const storms = [storm(), storm()];
        let settled = null;
        const started = launch({ env: sessionEnv(), home }).then(
          (running) => { settled = { app: running }; },
          (error) => { settled = { error }; });
        const holdsPlace = () => (onBus ? name.current !== null : existsSync(socketPath));
        await waitFor(() => settled || holdsPlace(), { timeout: 30000, interval: 5, what: 'the start to take its place' });
        // The quits still under way are stopped: one that reached the start once it ran would
        // end it, as asked.
        storming = false;
        for (const quit of underWay) {
          quit.stoppedByTest = true;
          quit.kill('SIGKILL');
        }
        await Promise.all([...storms, started]);
        for (const quit of quits.filter((q) => !q.stopped)) {
          assert.deepEqual({ code: quit.code, signal: quit.signal }, { code: 0, signal: null }, quit.output);
        }
        if (onBus) {
          assert.deepEqual(await Promise.all(name.owners), Array(round + 1).fill([]),
            'each owner of the name was a plain start of the program');
        } else {
          assert.ok(existsSync(socketPath), 'the start listens for later launches');
        }
        app = settled.app || null;
        try {
          if (app && app.alive()) {
            survived += 1;
            assert.equal((await app.window()).visible, true);
            await app.close();
            const later = await laterLaunch(sessionEnv(), quitHome);
            assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
            await waitFor(async () => (await app.window()).visible, { what: 'the window shown by a later launch' });
          } else if (app) {
            await waitFor(() => app.exited(), { what: 'the quit copy to end' });
            assert.deepEqual(app.exited(), { code: 0, signal: null }, app.output());
          } else {
            // Ended by a --quit before it was ready for the driver: it ends by itself.
            assert.match(settled.error.message, /program ended at start \(\{"code":0,"signal":null\}\)|driver connection closed/);
            await waitFor(() => programProcesses().length === 0, { what: 'the quit copy to end' });
          }
        } finally {
          if (app) await app.cleanup();
          app = null;
          rmSync(home, { recursive: true, force: true });
        }
      }
      console.log(`# ${where}: ${survived} of ${QUIT_ROUNDS} starts outlived the quits`);
      assert.ok(survived > 0, 'some start outlived the quits');
    } finally {
      if (name) name.stop();
      rmSync(quitHome, { recursive: true, force: true });
    }
  });
}

// Without a session bus, a runtime folder that is not the user's alone is not used: the
// program runs as a copy of its own, says why, and leaves no lock or socket there.
const unsafeFolders = [
  ['open to others (mode 0755)', (dir) => chmodSync(dir, 0o755), /has mode 0755, not 0700/],
  ['of another user', (dir) => chownSync(dir, 4242, 4242), /belongs to user 4242, not to this user/],
];
for (const [what, spoil, told] of unsafeFolders) {
  test(`without a session bus: a runtime folder ${what} is refused`, { skip }, async () => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'kestrava-runtime-'));
    spoil(folder);
    try {
      app = await launch({
        env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(folder, 'no-bus')}`, XDG_RUNTIME_DIR: folder },
      });
      assert.match(app.output(), /cannot keep one copy of the program without a session bus: the runtime folder/);
      assert.match(app.output(), told);
      assert.equal((await app.window()).visible, true);
      assert.deepEqual(readdirSync(folder), []);
    } finally {
      if (app) await app.cleanup();
      app = null;
      rmSync(folder, { recursive: true, force: true });
    }
  });
}
