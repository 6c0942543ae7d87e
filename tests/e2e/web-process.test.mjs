// The web view's process killed while the page shows a connection, in the real window with
// the engine stand-in: the page is loaded again, asks the host, and shows the engine that the
// host still runs.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, webProcesses } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, processRunning, screenshotPath, page,
  DEMO_EMAIL, SELECTORS,
} from './services.mjs';

const skip = skipReason;

let client;
let app;
let engine;

const view = () => app.eval(page.view);

before(async () => {
  if (skip) return;
  client = await startClient('webproc', { engine: true });
  ({ app } = client);
});

after(async () => {
  if (client) await client.stop();
  if (engine && processRunning(engine)) process.kill(engine, 'SIGKILL');
});

test('the web process killed while connected: the page comes back showing the connection', { skip }, async () => {
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });
  [engine] = engineProcesses(client.configPath).map((e) => e.pid);
  assert.ok(engine, 'the engine runs');

  await app.eval('window.__before = true');
  const [web] = webProcesses(app.pid());
  process.kill(web, 'SIGKILL');
  const shown = await waitFor(async () => {
    try {
      if (await app.eval('return window.__before !== undefined')) return null;
      const now = await view();
      return now.status === '已连接' ? now : null;
    } catch {
      return null; // no page while its process is gone
    }
  }, { what: 'the page loaded again, showing 已连接', timeout: 30000 });
  assert.equal(shown.main, 'flex');
  assert.deepEqual(engineProcesses(client.configPath).map((e) => e.pid), [engine]);
  await app.screenshot(screenshotPath('x5-web-process-ended'));

  // The page loaded again works the host as before: disconnect ends the engine.
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '未连接', { what: '未连接', timeout: 20000 });
  await waitFor(() => !processRunning(engine), { what: 'the engine to end' });
});
