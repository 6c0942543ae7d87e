// The way out and the host's watch over its engine, in the real window with the engine
// stand-in, on a private D-Bus session bus and over GNOME proxy settings of the user's own (a
// manual proxy and an ignore list): a later launch with --quit, or SIGTERM, ends a connected
// program with status 0, its engine gone and the user's settings back; an engine killed
// while the window is hidden has the settings put back by the host alone, with the page held
// still, and the page shows the connection off once the window is shown again.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchToEnd, waitFor, webProcesses } from '../support/driver.mjs';
import { startSessionBus } from '../support/session_bus.mjs';
import { hostModel } from '../support/host_model.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, proxySettings, setUsersOwnProxy,
  portInUse, removeDir, screenshotPath, page, assertQuitCleanly, DEMO_EMAIL, SELECTORS,
} from './services.mjs';
import { LISTENER, LISTENER_PORT } from '../support/product.mjs';

const skip = skipReason;

let bus;
let runtimeDir;
let client = null;

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free for the test`);
  bus = await startSessionBus();
  runtimeDir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-runtime-'));
});

after(async () => {
  if (client) await client.stop();
  if (bus) bus.stop();
  removeDir(runtimeDir);
});

// A signed-in program over the user's own settings, connected; returns its engine's pid and
// the user's settings as they were before the program switched them.
async function connected(name) {
  client = await startClient(name, {
    engine: true,
    prepare: (work, home) => setUsersOwnProxy(home),
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_RUNTIME_DIR: runtimeDir },
  });
  const { app } = client;
  const usersOwn = proxySettings(app.paths.configHome);
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await app.eval(page.view)).status === '已连接', { what: '已连接', timeout: 20000 });
  assert.notDeepEqual(proxySettings(app.paths.configHome), usersOwn, 'the proxy points at the engine');
  const [engine] = engineProcesses(client.configPath).map((e) => e.pid);
  assert.ok(engine, 'the engine runs');
  return { app, engine, usersOwn };
}

// Started again by the user, in the same session.
const launchAgain = (app, args) => launchToEnd(client.program, args, {
  ...app.environment,
  KESTRAVA_TEST_DRIVER: path.join(app.paths.home, 'later.sock'),
});

async function finish() {
  await client.stop();
  client = null;
}

const QUITS = [
  {
    name: 'a later launch with --quit',
    async quit(app) {
      const later = await launchAgain(app, ['--quit']);
      assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
    },
  },
  { name: 'SIGTERM', quit: (app) => process.kill(app.pid(), 'SIGTERM') },
];

for (const c of QUITS) {
  test(`${c.name} while connected: the engine ends, the user's settings are back, status 0`, { skip }, async () => {
    const { app, engine, usersOwn } = await connected('quit');
    try {
      await c.quit(app);
      await assertQuitCleanly(app, { engine, configPath: client.configPath, settings: usersOwn });
    } finally {
      await finish();
    }
  });
}

test('the engine killed while the window is hidden, past the bound of its restarts: the host puts the settings back; the page shows 未连接 when shown', { skip }, async () => {
  const { app, engine, usersOwn } = await connected('engine-killed');
  try {
    // What the host tells the page of its engine, as the page's own listeners hear it (the
    // page's measuring of the node it is connected through has events of its own).
    await app.eval("window.__KESTRAVA__.events.listen((e) => { if (e.name.startsWith('engine-')) (window.__heard ||= []).push(e); })");
    await app.close();
    await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });
    // The host alone: the page is held still (its web process stopped) until the settings
    // are back, so that its own check cannot be what put them back.
    const web = webProcesses(app.pid());
    assert.ok(web.length > 0, 'the page has a web process');
    for (const pid of web) process.kill(pid, 'SIGSTOP');
    try {
      // The host starts it again by itself, three times within a minute; the fourth end stands.
      let pid = engine;
      for (let attempt = 1; attempt <= 3; attempt++) {
        process.kill(pid, 'SIGKILL');
        const ended = pid;
        // Started again once it listens, as the host sees it: an engine killed before then is
        // a failed attempt, and the host tries again without saying it was started.
        pid = await waitFor(async () => {
          const engines = engineProcesses(client.configPath);
          return engines.length === 1 && engines[0].pid !== ended && await portInUse(LISTENER_PORT) ? engines[0].pid : null;
        }, { what: `the engine started again (${attempt})`, timeout: 20000, interval: 20 });
      }
      process.kill(pid, 'SIGKILL');
      await waitFor(() => {
        const now = proxySettings(app.paths.configHome);
        return JSON.stringify(now) === JSON.stringify(usersOwn);
      }, { what: "the user's settings back", timeout: 10000, interval: 50 });
    } finally {
      for (const pid of web) process.kill(pid, 'SIGCONT');
    }
    const heard = await waitFor(async () => {
      const events = await app.eval('return window.__heard');
      return events && events.length === 7 ? events : null;
    }, { what: 'the host events' });
    assert.deepEqual(heard.map((e) => e.name), [
      'engine-restarting', 'engine-restarted', 'engine-restarting', 'engine-restarted',
      'engine-restarting', 'engine-restarted', 'engine-ended',
    ]);
    // the reason: how the engine ended, after its last complaints when it made any
    const { reason, ...ended } = heard[6].state;
    assert.match(reason, /^(signal 9|[^]+ \(signal 9\))$/);
    const expected = hostModel(LISTENER, { running: true, proxy: true }).engineEnds();
    const { reason: modelReason, ...expectedState } = expected.state;
    assert.deepEqual({ ...heard[6], state: ended }, { ...expected, state: expectedState });

    const later = await launchAgain(app, []);
    assert.equal(later.code, 0, later.output);
    await waitFor(async () => (await app.window()).visible, { what: 'the window shown again' });
    const v = await waitFor(async () => {
      const now = await app.eval(page.view);
      return now.status === '未连接' ? now : null;
    }, { what: '未连接' });
    assert.equal(v.sw, false);
    assert.deepEqual(engineProcesses(client.configPath), []);
    await app.screenshot(screenshotPath('q1-engine-killed-while-hidden'));
    assert.equal(app.alive(), true);
  } finally {
    await finish();
  }
});
