// The whole client in its real window (test build, WebKitGTK under Xvfb) against the
// control-plane stand-in, the engine stand-in and three SOCKS node servers: sign-in,
// connect, change of node, the system-proxy switch, disconnect, hide, a killed process
// started again, and sign-out. The steps run in order and share one program and its folders.
// A screenshot of each step goes to test-output/e2e/.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, startTargetServer, engineProcesses, processRunning, gsettingsGet,
  fetchThroughHttpProxy, fetchThroughSocks, portInUse, screenshotPath, page, DEMO_EMAIL, DEMO_PASSWORD,
  NODE_TAGS, SELECTORS, rowOf,
} from './services.mjs';
import { LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';

const skip = skipReason;
const PROXY = 'org.gnome.system.proxy';

let client; // the program copy, its HOME, the node servers and the control plane
let nodes = [];
let controlPlane;
let target;
let app;
let configPath;
let engine; // the engine process seen last: {pid, ppid, argv}

const shot = (name) => app.screenshot(screenshotPath(name));
const view = () => app.eval(page.view);
const proxyKey = (key, schema = PROXY) => gsettingsGet(app.paths.configHome, schema, key);

function onlyEngine() {
  const found = engineProcesses(configPath);
  return found.length === 1 ? found[0] : null;
}

// The node server that carried a connection to the target, from the servers' logs.
function carriedBy() {
  const line = `CONNECT 127.0.0.1:${target.port}`;
  return nodes.filter((n) => n.log().includes(line)).map((n) => n.tag);
}

function clearNodeLogs() {
  for (const n of nodes) n.mark = n.log().length;
}

function carriedSinceMark() {
  const line = `CONNECT 127.0.0.1:${target.port}`;
  return nodes.filter((n) => n.log().slice(n.mark || 0).includes(line)).map((n) => n.tag);
}

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free for the journey`);
  target = await startTargetServer();
  client = await startClient('journey', { engine: true });
  ({ app, configPath, controlPlane, nodes } = client);
});

after(async () => {
  // The engine outlives the host by design: the ones this journey started are ended too.
  if (client) await client.stop();
  if (engine && processRunning(engine.pid)) process.kill(engine.pid, 'SIGKILL');
  if (target) await target.close();
});

test('first start shows the sign-in view; a wrong password shows the service detail', { skip }, async () => {
  const first = await waitFor(async () => {
    const v = await view();
    return v.login === 'flex' ? v : null;
  }, { what: 'the sign-in view' });
  assert.equal(first.main, 'none');
  await shot('01-sign-in');

  await app.eval(page.signIn(controlPlane.base, DEMO_EMAIL, 'not-the-password'));
  const refused = await waitFor(async () => {
    const v = await view();
    return !v.busy && v.loginErr ? v : null;
  }, { what: 'the refusal', timeout: 30000 });
  // The service's own `detail`, not a generic "HTTP 401".
  assert.equal(refused.loginErr, 'Incorrect email or password');
  assert.equal(refused.login, 'flex');
  await shot('02-wrong-password');
});

test('the demo account signs in: main view with the user name and the node list', { skip }, async () => {
  await app.eval(page.signIn(controlPlane.base, DEMO_EMAIL, DEMO_PASSWORD));
  const main = await waitFor(async () => {
    const v = await view();
    return v.main === 'flex' ? v : null;
  }, { what: 'the main view', timeout: 30000 });
  assert.equal(main.user, 'demo');
  assert.deepEqual(main.nodes, ['auto', ...NODE_TAGS]);
  assert.equal(main.selected, 'auto');
  assert.equal(main.status, '未连接');
  await shot('03-main-view');
});

test('connect with the automatic node: engine child, config, GNOME proxy, traffic', { skip }, async () => {
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });
  engine = await waitFor(() => onlyEngine(), { what: 'the engine process' });

  assert.equal(engine.ppid, app.pid(), 'the engine is a child of the host');
  assert.deepEqual(engine.argv.slice(1), ['run', '-c', configPath]);
  assert.equal(path.basename(engine.argv[0]), 'sing-box');
  assert.equal(path.dirname(engine.argv[0]).endsWith('binaries'), true);

  const config = JSON.parse(readFileSync(configPath, 'utf8'));
  assert.equal(config.route.final, 'auto');
  assert.deepEqual(config.outbounds.map((o) => o.tag), ['auto', ...NODE_TAGS, 'direct', 'block', 'dns-out']);
  assert.deepEqual(config.outbounds.slice(1, 4).map((o) => o.server_port), nodes.map((n) => n.port));

  assert.equal(proxyKey('mode'), "'manual'");
  for (const schema of [`${PROXY}.http`, `${PROXY}.https`, `${PROXY}.socks`]) {
    assert.equal(proxyKey('host', schema), `'${LISTENER_HOST}'`, schema);
    assert.equal(proxyKey('port', schema), String(LISTENER_PORT), schema);
  }

  const v = await view();
  assert.equal(v.sub, '已连接 · auto');
  assert.equal(v.sw, true);
  assert.equal(v.kv, LISTENER);

  const url = `http://127.0.0.1:${target.port}/via-http`;
  const reply = await waitFor(() => fetchThroughHttpProxy(url).catch(() => null), { what: 'the engine listener' });
  assert.deepEqual(reply, { status: 200, body: 'target says hello' });
  assert.equal(await fetchThroughSocks(`http://127.0.0.1:${target.port}/via-socks`), 'target says hello');
  // The stand-in's automatic node uses its first member.
  assert.deepEqual(carriedBy(), ['JP-Tokyo']);
  await shot('04-connected');
});

test('picking another node while connected replaces the engine and the route', { skip }, async () => {
  const old = engine;
  clearNodeLogs();
  await app.eval(page.click(rowOf('US-LA')));
  engine = await waitFor(() => {
    const now = onlyEngine();
    return now && now.pid !== old.pid ? now : null;
  }, { what: 'a new engine process' });
  assert.equal(processRunning(old.pid), false, 'the old engine is gone');
  assert.equal(engine.ppid, app.pid());
  await waitFor(async () => (await view()).sub === '已连接 · US-LA', { what: 'the new status line' });
  assert.equal(JSON.parse(readFileSync(configPath, 'utf8')).route.final, 'US-LA');

  const reply = await waitFor(
    () => fetchThroughHttpProxy(`http://127.0.0.1:${target.port}/after-switch`).catch(() => null),
    { what: 'the new engine listener' });
  assert.equal(reply.body, 'target says hello');
  assert.deepEqual(carriedSinceMark(), ['US-LA']);
  const v = await view();
  assert.equal(v.selected, 'US-LA');
  assert.equal(v.status, '已连接');
  await shot('05-other-node');
});

test('the system-proxy switch turns GNOME proxy off and on; disconnect ends the engine', { skip }, async () => {
  await app.eval(page.click(SELECTORS.proxySwitch));
  await waitFor(() => proxyKey('mode') === "'none'", { what: 'proxy mode none' });
  assert.equal((await view()).sw, false);
  assert.equal(processRunning(engine.pid), true, 'the switch leaves the engine alone');
  await shot('06-proxy-off');

  await app.eval(page.click(SELECTORS.proxySwitch));
  await waitFor(() => proxyKey('mode') === "'manual'", { what: 'proxy mode manual' });
  assert.equal((await view()).sw, true);

  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).sub === '已断开', { what: '已断开', timeout: 20000 });
  await waitFor(() => !processRunning(engine.pid), { what: 'the engine to end' });
  assert.deepEqual(engineProcesses(configPath), []);
  assert.equal(existsSync(configPath), false, 'config.json goes with its engine');
  assert.equal(proxyKey('mode'), "'none'");
  const v = await view();
  assert.equal(v.status, '未连接');
  assert.equal(v.sw, false, `the switch shows the proxy on; the program said:\n${app.output()}`);
  assert.equal(v.kv, '—');
  assert.equal(await app.eval(`return (await window.__KESTRAVA__.core.invoke('status')).running`), false);
  await shot('07-disconnected');
});

test('closing hides the window; a killed and restarted program keeps the sign-in', { skip }, async () => {
  await app.close();
  await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });
  assert.equal(app.alive(), true);
  assert.equal((await view()).main, 'flex');

  const oldPid = app.pid();
  await app.restart(); // SIGKILL, as the task manager would, then a new start
  assert.notEqual(app.pid(), oldPid);
  assert.equal(processRunning(oldPid), false);
  const v = await waitFor(async () => {
    const now = await view();
    return now.main === 'flex' && now.nodes.length ? now : null;
  }, { what: 'the main view after restart' });
  assert.equal(v.user, 'demo');
  assert.equal(v.selected, 'US-LA');
  assert.equal((await app.window()).visible, true);
  await shot('08-restarted');
});

test('sign-out leaves only the address in storage and shows it on the sign-in view', { skip }, async () => {
  await app.eval(page.click(SELECTORS.logoutBtn));
  await waitFor(async () => (await view()).login === 'flex', { what: 'the sign-in view' });
  const stored = await app.eval(`return Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]))`);
  assert.deepEqual(stored, { 'ks.apiBase': controlPlane.base });
  assert.equal(await app.eval(`return document.getElementById('apiBase').value`), controlPlane.base);
  assert.equal((await view()).main, 'none');
  await shot('09-signed-out');
});
