// An engine killed from outside while the page shows it connected, in the real window with
// the engine stand-in: the page learns of the end from the host's status, shows it as a
// failed start with a message box, and GNOME's proxy mode goes back to "none". The same
// program connects again afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, waitFor } from '../support/driver.mjs';
import {
  skipReason, tempDir, removeDir, startSocksNode, writeDataFile, startControlPlane, privateProgram,
  engineProcesses, processRunning, killEngines, gsettingsGet, screenshotPath, page,
  DEMO_EMAIL, DEMO_PASSWORD, NODE_TAGS,
} from './services.mjs';

const skip = skipReason;

let work;
let home;
let nodes = [];
let controlPlane;
let app;
let configPath;

const view = () => app.eval(page.view);
const proxyMode = () => gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode');

async function connect() {
  await app.eval(page.click('#connectBtn'));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });
  assert.equal(proxyMode(), "'manual'");
  const engines = engineProcesses(configPath);
  assert.equal(engines.length, 1);
  return engines[0].pid;
}

before(async () => {
  if (skip) return;
  work = tempDir('kestrava-e2e-ends-');
  home = tempDir('kestrava-e2e-ends-home-');
  for (const tag of NODE_TAGS) nodes.push(await startSocksNode(tag));
  controlPlane = await startControlPlane(writeDataFile(work, nodes));
  const program = privateProgram(work, { engine: true });
  configPath = path.join(home, '.local/share/io.kestrava.desktop/config.json');
  app = await launch({ binary: program, home });
});

after(async () => {
  if (app) await app.cleanup();
  if (configPath) killEngines(configPath);
  for (const n of nodes) await n.stop();
  if (controlPlane) await controlPlane.stop();
  removeDir(home);
  removeDir(work);
});

test('an engine killed while connected: the page shows the failure and the proxy mode is "none"', { skip }, async () => {
  await waitFor(async () => (await view()).login === 'flex', { what: 'the sign-in view' });
  await app.eval(page.signIn(controlPlane.base, DEMO_EMAIL, DEMO_PASSWORD));
  await waitFor(async () => (await view()).main === 'flex', { what: 'the main view', timeout: 30000 });
  const pid = await connect();

  process.kill(pid, 'SIGKILL');
  await waitFor(async () => !processRunning(pid), { what: `engine ${pid} to end` });
  // the page asks the host every few seconds while connected
  const { v, shown } = await waitFor(async () => {
    const [now, boxes] = [await view(), await app.dialogs()];
    return now.sub === '启动失败' && boxes.length ? { v: now, shown: boxes } : null;
  }, { what: '启动失败 and a message box', timeout: 20000 });
  assert.equal(v.status, '未连接');
  assert.equal(v.proxySwitch, false);
  assert.deepEqual(shown.map((d) => d.text), ['sing-box 已意外退出，连接已断开']);
  assert.equal(proxyMode(), "'none'");
  assert.deepEqual(engineProcesses(configPath), []);
  await app.screenshot(screenshotPath('x4-engine-ended'));
  await app.dismissDialogs();

  // The next click starts a new engine and points the proxy at it again.
  const next = await connect();
  assert.notEqual(next, pid);
  await app.eval(page.click('#connectBtn'));
  await waitFor(async () => (await view()).sub === '已断开', { what: '已断开' });
  await waitFor(async () => engineProcesses(configPath).length === 0, { what: 'the engine to stop' });
  assert.equal(proxyMode(), "'none'");
  assert.deepEqual(await app.dialogs(), []);
});
