// The status icon of the real program (test build, with the engine stand-in) under Xvfb, on a
// private D-Bus session bus whose notification area is the test's own: the item the program
// registers, its menu as a tray reads it over dbusmenu (with the speed while connected), the
// icons it names, the window shown from it, and "退出" chosen while connected.
//
// Connecting uses the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import { IDENTIFIER } from '../support/product.mjs';
import { startSessionBus } from '../support/session_bus.mjs';
import { startTray, traySkip } from '../support/status_tray.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, processRunning, gsettingsGet, page, DEMO_EMAIL,
  SELECTORS, PROXY_SCHEMA, startStreamer, tunnelThroughListener,
} from '../e2e/services.mjs';

const skip = skipReason || traySkip;

let bus;
let tray;
let client;
let app;
let item;

const proxyMode = () => gsettingsGet(app.paths.configHome, PROXY_SCHEMA, 'mode');
const view = () => app.eval(page.view);

// The entries a tray shows, without the separators.
async function menu() {
  const { menu: entries } = await tray.read(item);
  return entries.filter((e) => e.visible && e.type !== 'separator')
    .map(({ id, label, enabled }) => ({ id, label, enabled }));
}

const entry = async (label) => (await menu()).find((e) => e.label === label);

// The image the item names, and how ImageMagick classes it (grey or in colour).
function icon(read) {
  const file = path.join(read.icon_theme_path, `${read.icon_name}.png`);
  const type = execFileSync('identify', ['-format', '%[type]', file], { encoding: 'utf8' });
  return { bytes: readFileSync(file), grey: type.startsWith('Grayscale') };
}

before(async () => {
  if (skip) return;
  bus = await startSessionBus();
  tray = await startTray(bus.address);
  client = await startClient('tray', { engine: true, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  ({ app } = client);
  item = await tray.itemOf(app.pid());
});

after(async () => {
  if (client) await client.stop();
  if (tray) tray.stop();
  if (bus) bus.stop();
});

test('the program registers its item: the product, its menu "未连接", "显示窗口", "退出", a grey icon', { skip }, async () => {
  const read = await waitFor(async () => {
    const now = await tray.read(item);
    return now.menu.some((e) => e.visible && e.label === '未连接') ? now : null;
  }, { what: 'the state line 未连接' });
  assert.equal(read.id, IDENTIFIER);
  assert.equal(read.title, (await app.window()).title);
  assert.equal(read.status, 'Active');
  assert.deepEqual((await menu()).map(({ label, enabled }) => ({ label, enabled })), [
    { label: '未连接', enabled: false },
    { label: '显示窗口', enabled: true },
    { label: '退出', enabled: true },
  ]);
  assert.equal(icon(read).grey, true);
});

// A tray opens the menu on a plain click (the item answers no Activate); a middle click is
// the item's secondary activation.
const showings = [
  ['"显示窗口" chosen', async () => tray.click(item, (await entry('显示窗口')).id)],
  ['a middle click on the icon', () => tray.secondaryActivate(item)],
];

for (const [how, act] of showings) {
  test(`${how} shows the hidden window`, { skip }, async () => {
    await app.close();
    await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });
    await act();
    await waitFor(async () => (await app.window()).visible, { what: 'the window shown' });
  });
}

test('connected: the state line names the node and the speed, and the icon is in colour', { skip }, async () => {
  const idle = icon(await tray.read(item));
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  const { selected } = await view();
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });

  // the node first; the speed follows once the engine's first second is read
  const line = `已连接 · ${selected}`;
  const stateLine = async () => (await menu())[0]?.label ?? '';
  await waitFor(async () => (await stateLine()).startsWith(line), { what: `the state line "${line}"` });
  assert.deepEqual((await menu()).slice(1).map(({ label }) => label), ['显示窗口', '退出']);
  const read = await tray.read(item);
  assert.equal(read.icon_description, read.menu.find((e) => e.visible && e.type !== 'separator').label);
  const connected = icon(read);
  assert.equal(connected.grey, false);
  assert.notDeepEqual(connected.bytes, idle.bytes);

  // bytes carried through the listener: the line reads the download speed in megabytes
  const streamer = await startStreamer();
  const tunnel = await tunnelThroughListener(streamer.port);
  try {
    tunnel.resume();
    const speedLine = new RegExp(`^${line} · ↓\\d+(\\.\\d)? MB/s ↑\\d+(\\.\\d)? (B|KB|MB)/s$`);
    await waitFor(async () => speedLine.test(await stateLine()), { what: 'the speed on the state line', timeout: 10000 });
  } finally {
    tunnel.destroy();
    await streamer.close();
  }
});

test('"退出" while connected: the engine ends, the proxy is back, the program exits 0', { skip }, async () => {
  const [engine] = engineProcesses(client.configPath).map((e) => e.pid);
  assert.ok(engine, 'an engine runs');
  assert.equal(proxyMode(), "'manual'");

  await tray.click(item, (await entry('退出')).id);
  const ended = await waitFor(() => app.exited(), { what: 'the program to end', timeout: 20000 });
  assert.deepEqual(ended, { code: 0, signal: null }, `the program's output:\n${app.output()}`);
  assert.equal(processRunning(engine), false);
  assert.equal(proxyMode(), "'none'");
  await tray.gone(item);
});
