// The program killed while connected and started again, in the real window with the engine
// stand-in, over GNOME proxy settings of the user's own (a manual proxy and an ignore list):
// with its engine killed too, the new start puts the user's settings back and the page shows
// the connection off; with the engine left running, the new start takes it over, the page
// shows it connected, and "断开" stops it and puts the user's settings back.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { childrenOf, waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, processRunning, portInUse, screenshotPath,
  page, DEMO_EMAIL, SELECTORS, proxySettings as proxySettingsIn, setUsersOwnProxy, PROXY_SCHEMA,
} from './services.mjs';
import { LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';

const skip = skipReason;

let client;
let app;
let usersOwn; // every recorded key as `gsettings get` shows it, before the first connection
const engines = [];

const view = () => app.eval(page.view);
const proxySettings = () => proxySettingsIn(app.paths.configHome);

// The page's status card once it has settled on `status` ("已连接" or "未连接").
const shown = (status) => waitFor(async () => {
  const now = await view();
  return now.main === 'flex' && now.status === status ? now : null;
}, { what: status, timeout: 20000 });

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free for the test`);
  client = await startClient('restart', { engine: true, prepare: (work, home) => setUsersOwnProxy(home) });
  ({ app } = client);
  usersOwn = proxySettings();
  assert.equal(usersOwn[`${PROXY_SCHEMA} mode`], "'manual'");
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
});

after(async () => {
  if (client) await client.stop();
  for (const pid of engines) if (processRunning(pid)) process.kill(pid, 'SIGKILL');
});

const CASES = [
  {
    name: 'the host and its engine killed: the next start puts the user\'s settings back and shows 未连接',
    shot: 'r1-restarted-after-both-killed',
    killEngine: true,
    async afterRestart() {
      // Put back before the page could ask anything.
      assert.deepEqual(proxySettings(), usersOwn);
      const v = await shown('未连接');
      assert.equal(v.sw, false);
      const status = await app.eval(`return await window.__KESTRAVA__.core.invoke('status')`);
      assert.equal(status.running, false);
      assert.equal(status.proxy_enabled, false);
    },
  },
  {
    name: 'only the host killed: the next start shows the engine connected; 断开 stops it and puts the user\'s settings back',
    shot: 'r2-restarted-engine-taken-over',
    killEngine: false,
    async afterRestart(engine) {
      const v = await shown('已连接');
      assert.equal(v.sw, true);
      assert.equal(v.kv, LISTENER);
      assert.equal(processRunning(engine), true);
      assert.equal(proxySettings()[`${PROXY_SCHEMA} mode`], "'manual'");
      assert.equal(proxySettings()[`${PROXY_SCHEMA}.http host`], `'${LISTENER_HOST}'`);

      await app.eval(page.click(SELECTORS.connectBtn));
      await shown('未连接');
      await waitFor(() => !processRunning(engine), { what: 'the earlier engine to end' });
      assert.deepEqual(engineProcesses(client.configPath), []);
      assert.deepEqual(proxySettings(), usersOwn);
      assert.equal((await view()).sw, false);
    },
  },
];

for (const c of CASES) {
  test(c.name, { skip }, async () => {
    await app.eval(page.click(SELECTORS.connectBtn));
    await shown('已连接');
    const [engine] = engineProcesses(client.configPath).map((e) => e.pid);
    assert.ok(engine, 'the engine runs');
    engines.push(engine);
    assert.equal(proxySettings()[`${PROXY_SCHEMA}.http host`], `'${LISTENER_HOST}'`);

    // SIGKILL, as a forced quit does. The engine outlives the host; the web view's helpers
    // end by themselves, and what they store is on disk once they have.
    const helpers = childrenOf(app.pid()).filter((pid) => pid !== engine);
    process.kill(app.pid(), 'SIGKILL');
    await waitFor(() => !helpers.some(processRunning), { what: "the web view's helpers to end" });
    if (c.killEngine) {
      process.kill(engine, 'SIGKILL');
      await waitFor(() => !processRunning(engine), { what: 'the engine to end' });
    }
    await app.restart();
    await c.afterRestart(engine);
    await app.screenshot(screenshotPath(c.shot));
  });
}
