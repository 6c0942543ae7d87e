// The settings 开机启动 and 自动连接 in the real window with the engine stand-in and a tray on a
// session bus of the test's own: the switch writes and removes the autostart entry under the
// program's XDG_CONFIG_HOME, naming the program with --hidden; the program started as the
// entry says shows its status icon and no window, and, after a quit while connected, connects
// again to the node it was connected to; after a quit while disconnected it stays disconnected.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launch, waitFor } from '../support/driver.mjs';
import { IDENTIFIER } from '../support/product.mjs';
import { startSessionBus } from '../support/session_bus.mjs';
import { startTray, traySkip } from '../support/status_tray.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, gsettingsGet, page, DEMO_EMAIL, SELECTORS,
} from './services.mjs';

const skip = skipReason || traySkip;

let bus;
let tray;
let client;

const app = () => client.app;
const view = () => app().eval(page.view);
const entryFile = () => path.join(client.app.paths.configHome, 'autostart', `${IDENTIFIER}.desktop`);
const dataFile = (name) => path.join(client.app.paths.dataHome, IDENTIFIER, name);
const readJson = (name) => JSON.parse(readFileSync(dataFile(name), 'utf8'));
const proxyMode = () => gsettingsGet(app().paths.configHome, 'org.gnome.system.proxy', 'mode');
const switchState = (id) => app().eval(`const s = document.getElementById('${id}');
  return { checked: s.checked, aria: s.getAttribute('aria-checked'), role: s.getAttribute('role'), name: s.getAttribute('aria-label') };`);

before(async () => {
  if (skip) return;
  bus = await startSessionBus();
  tray = await startTray(bus.address);
  client = await startClient('login-start', { engine: true, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
});

after(async () => {
  try {
    if (client) await client.stop();
  } finally {
    if (tray) tray.stop();
    if (bus) bus.stop();
  }
});

// Ends the program as a log-off does (SIGTERM is the session's end to it), then starts it as
// the log-in entry says, with the same folders.
async function logOffAndOn() {
  const exec = readFileSync(entryFile(), 'utf8').split('\n').find((l) => l.startsWith('Exec='));
  assert.equal(exec, `Exec="${client.program}" --hidden`);
  process.kill(app().pid(), 'SIGTERM');
  await waitFor(() => app().exited(), { what: 'the program to end' });
  assert.deepEqual(app().exited(), { code: 0, signal: null }, app().output());
  const home = app().paths.home;
  client.app = await launch({
    binary: client.program, home, args: ['--hidden'], env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
  });
}

test('the switches 开机启动 and 自动连接 are kept, and the autostart entry exists exactly while 开机启动 is on', { skip }, async () => {
  await signIn(app(), client.controlPlane.base, DEMO_EMAIL);
  for (const [id, name] of [['startAtLoginToggle', '开机启动'], ['autoConnectToggle', '自动连接']]) {
    assert.deepEqual(await switchState(id), { checked: false, aria: 'false', role: 'switch', name });
  }
  assert.equal(existsSync(entryFile()), false);
  await app().eval(page.click('#startAtLoginToggle'));
  // the entry is made before the settings' file is written: both are waited for
  await waitFor(() => existsSync(entryFile()) && existsSync(dataFile('settings.json')), { what: 'the autostart entry and the settings' });
  assert.deepEqual(readJson('settings.json'), { start_at_login: true, auto_connect: false });
  await app().eval(page.click('#startAtLoginToggle'));
  await waitFor(() => !existsSync(entryFile()), { what: 'the autostart entry to go' });
  await app().eval(page.click('#startAtLoginToggle'));
  await app().eval(page.click('#autoConnectToggle'));
  await waitFor(() => existsSync(entryFile()) && readJson('settings.json').auto_connect, { what: 'both on' });
  for (const id of ['startAtLoginToggle', 'autoConnectToggle']) {
    assert.deepEqual((await switchState(id)).aria, 'true');
  }
});

test('started at log-in after a log-off while connected: the icon and no window, connected again to the same node', { skip }, async () => {
  await app().eval("window.selectNode('US-LA')");
  await app().eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).sub === '已连接 · US-LA', { what: '已连接 · US-LA', timeout: 20000 });
  await logOffAndOn();
  assert.deepEqual(readJson('last-session.json'), { connected: true, node: 'US-LA' });
  assert.equal((await app().window()).visible, false);
  const item = await tray.itemOf(app().pid());
  assert.ok(item);
  await waitFor(async () => (await view()).sub === '已连接 · US-LA', { what: 'connected again', timeout: 30000 });
  assert.equal((await app().window()).visible, false);
  assert.equal(engineProcesses(client.configPath).length, 1);
  assert.equal(proxyMode(), "'manual'");
});

test('started at log-in after a quit while disconnected: it stays disconnected', { skip }, async () => {
  await app().eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).sub === '已断开', { what: '已断开' });
  await logOffAndOn();
  assert.deepEqual(readJson('last-session.json'), { connected: false, node: '' });
  await waitFor(async () => (await view()).main === 'flex', { what: 'the main view' });
  // the page has asked for its plan: the host tells it only once, and told no node
  assert.deepEqual(await app().eval('return window.__KESTRAVA__.core.commands.startup_plan()'),
    { at_login: true, resume_node: null });
  assert.equal((await view()).status, '未连接');
  assert.deepEqual(engineProcesses(client.configPath), []);
  // 开机启动 off: the entry goes
  await app().eval(page.click('#startAtLoginToggle'));
  await waitFor(() => !existsSync(entryFile()), { what: 'the autostart entry to go' });
});
