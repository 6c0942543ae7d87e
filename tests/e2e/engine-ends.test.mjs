// An engine killed from outside while the page shows it connected, in the real window with
// the engine stand-in: the host puts GNOME's proxy mode back to "none" and tells the page,
// with the state the end left, and the page shows it as a failed start with a message box.
// The same program connects again afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../support/driver.mjs';
import { hostModel } from '../support/host_model.mjs';
import { LISTENER } from '../support/product.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, processRunning, gsettingsGet, screenshotPath, page,
  DEMO_EMAIL, SELECTORS,
} from './services.mjs';

const skip = skipReason;

let client;
let app;
let configPath;

const view = () => app.eval(page.view);
const proxyMode = () => gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode');

async function connect() {
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });
  assert.equal(proxyMode(), "'manual'");
  const engines = engineProcesses(configPath);
  assert.equal(engines.length, 1);
  return engines[0].pid;
}

before(async () => {
  if (skip) return;
  client = await startClient('ends', { engine: true });
  ({ app, configPath } = client);
});

after(async () => {
  if (client) await client.stop();
});

test('an engine killed while connected: the page shows the failure and the proxy mode is "none"', { skip }, async () => {
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  const pid = await connect();
  // what the host tells the page, as the page's own listeners hear it
  await app.eval('window.__KESTRAVA__.events.listen((e) => { (window.__heard ||= []).push(e); })');

  process.kill(pid, 'SIGKILL');
  await waitFor(async () => !processRunning(pid), { what: `engine ${pid} to end` });
  const { v, shown } = await waitFor(async () => {
    const [now, boxes] = [await view(), await app.dialogs()];
    return now.sub === '启动失败' && boxes.length ? { v: now, shown: boxes } : null;
  }, { what: '启动失败 and a message box', timeout: 20000 });
  assert.equal(v.status, '未连接');
  assert.equal(v.sw, false);
  assert.deepEqual(shown.map((d) => d.text), ['sing-box 已意外退出，连接已断开']);
  // the event as the page tests' host model gives it: the proxy already put back
  assert.deepEqual(await app.eval('return window.__heard'), [hostModel(LISTENER, { running: true, proxy: true }).engineEnds()]);
  assert.equal(proxyMode(), "'none'");
  assert.deepEqual(engineProcesses(configPath), []);
  await app.screenshot(screenshotPath('x4-engine-ended'));
  await app.dismissDialogs();

  // The next click starts a new engine and points the proxy at it again.
  const next = await connect();
  assert.notEqual(next, pid);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).sub === '已断开', { what: '已断开' });
  await waitFor(async () => engineProcesses(configPath).length === 0, { what: 'the engine to stop' });
  assert.equal(proxyMode(), "'none'");
  assert.deepEqual(await app.dialogs(), []);
});
