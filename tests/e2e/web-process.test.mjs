// The web view's process killed while the page shows a connection, in the real window with
// the engine stand-in: the page is loaded again, asks the host, and shows the engine that the
// host still runs. Killed again and again, the page is loaded again three times in a minute;
// the next time the user is told that the window's page keeps failing, and the program quits
// as any quit does once the box is closed.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, webProcesses } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, processRunning, proxySettings, setUsersOwnProxy,
  messageBoxes, screenshotPath, page, assertQuitCleanly, DEMO_EMAIL, SELECTORS,
} from './services.mjs';

const skip = skipReason;

let client = null;
let engine;

after(async () => {
  if (client) await client.stop();
  if (engine && processRunning(engine)) process.kill(engine, 'SIGKILL');
});

// A signed-in program (started with `options` for startClient), connected; returns it with
// the proxy settings as they were before it connected. Its engine's pid is `engine`.
async function connected(name, options = {}) {
  client = await startClient(name, { engine: true, ...options });
  const { app } = client;
  const before = proxySettings(app.paths.configHome);
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await app.eval(page.view)).status === '已连接', { what: '已连接', timeout: 20000 });
  assert.notDeepEqual(proxySettings(app.paths.configHome), before, 'the proxy points at the engine');
  [engine] = engineProcesses(client.configPath).map((e) => e.pid);
  assert.ok(engine, 'the engine runs');
  return { app, before };
}

async function finish() {
  await client.stop();
  client = null;
}

// Kills the page's web process; resolves once a page has been loaded again and shows the
// connection.
async function killPageProcess(app) {
  await app.eval('window.__before = true');
  const [web] = webProcesses(app.pid());
  assert.ok(web, 'the web process is a child of the program');
  process.kill(web, 'SIGKILL');
  return waitFor(async () => {
    try {
      if (await app.eval('return window.__before !== undefined')) return null;
      const now = await app.eval(page.view);
      return now.status === '已连接' ? now : null;
    } catch {
      return null; // no page while its process is gone
    }
  }, { what: 'the page loaded again, showing 已连接', timeout: 30000 });
}

test('the web process killed while connected: the page comes back showing the connection', { skip }, async () => {
  const { app } = await connected('webproc');
  try {
    const shown = await killPageProcess(app);
    assert.equal(shown.main, 'flex');
    assert.deepEqual(engineProcesses(client.configPath).map((e) => e.pid), [engine]);
    await app.screenshot(screenshotPath('x5-web-process-ended'));

    // The page loaded again works the host as before: disconnect ends the engine.
    await app.eval(page.click(SELECTORS.connectBtn));
    await waitFor(async () => (await app.eval(page.view)).status === '未连接', { what: '未连接', timeout: 20000 });
    await waitFor(() => !processRunning(engine), { what: 'the engine to end' });
  } finally {
    await finish();
  }
});

test('the web process killed again and again: three reloads, then a box, then the program quits (engine gone, proxy back, status 0)', { skip }, async () => {
  const { app, before } = await connected('webproc-keeps-failing', {
    prepare: (work, home) => setUsersOwnProxy(home),
  });
  try {
    for (let reload = 1; reload <= 3; reload++) await killPageProcess(app);
    const [web] = webProcesses(app.pid());
    process.kill(web, 'SIGKILL');
    assert.deepEqual(await messageBoxes(app), [
      { title: 'Kestrava', text: 'Kestrava will quit: the page in its window keeps failing.', modal: false },
    ]);
    // The program waits for the user, its engine still running.
    assert.equal(app.alive(), true);
    assert.equal(processRunning(engine), true);

    await app.dismissDialogs();
    await assertQuitCleanly(app, {
      engine, configPath: client.configPath, settings: before, timeout: 20000,
    });
  } finally {
    await finish();
  }
});
