// The engine failing to come up, in the real window with the engine stand-in: a
// configuration it refuses, its port taken by another program, and an engine that never
// opens its listener. Each start answers an error that names what happened; the page shows
// "启动失败" with the host's text, no engine of this program runs and the system proxy
// stays off. The steps run in order and share one program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, messageBoxes, writeDataFile, engineBinary, engineProcesses,
  processRunning, gsettingsGet, screenshotPath, page, failedStartView, DEMO_EMAIL, SELECTORS,
} from './services.mjs';
import { LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';

const skip = skipReason;
const BROKEN_EMAIL = 'broken@kestrava.test';

let client;
let app;
let configPath;
let binaries;

const view = () => app.eval(page.view);

// The demo account, and one whose document has a listener the engine refuses.
function dataFileWithBrokenAccount(dir, nodes) {
  const file = writeDataFile(dir, nodes);
  const data = JSON.parse(readFileSync(file, 'utf8'));
  const demo = data.accounts.find((a) => a.email === DEMO_EMAIL);
  const broken = JSON.parse(JSON.stringify(demo));
  broken.email = BROKEN_EMAIL;
  broken.username = 'broken';
  delete broken.subscription.inbounds[0].listen_port;
  data.accounts.push(broken);
  writeFileSync(file, JSON.stringify(data));
  return file;
}

// Connects, and returns the message box's text once the page shows the failed start.
async function failedConnect(shot) {
  await app.eval(page.click(SELECTORS.connectBtn));
  const shown = await messageBoxes(app);
  await failedStartView(app);
  assert.deepEqual(engineProcesses(configPath), []);
  const record = JSON.parse(readFileSync(path.join(path.dirname(configPath), 'engine.json'), 'utf8'));
  await waitFor(async () => !processRunning(record.pid), { what: 'the failed engine to be gone' });
  assert.notEqual(gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode'), "'manual'");
  await app.screenshot(screenshotPath(shot));
  await app.dismissDialogs();
  assert.equal(shown.length, 1);
  return shown[0].text;
}

// The engine stand-in, or an engine that never opens its listener while "hang" exists.
function placeEngine(work) {
  binaries = path.join(work, 'binaries');
  mkdirSync(binaries);
  const wrapper = path.join(binaries, 'sing-box');
  writeFileSync(wrapper, `#!/bin/sh
if [ "$1" = run ] && [ -e "${binaries}/hang" ]; then exec sleep 600; fi
exec "${engineBinary}" "$@"
`);
  chmodSync(wrapper, 0o755);
}

before(async () => {
  if (skip) return;
  client = await startClient('engine', { dataFile: dataFileWithBrokenAccount, prepare: placeEngine });
  ({ app, configPath } = client);
});

after(async () => {
  if (client) await client.stop();
});

test('a configuration the engine refuses: the start names the engine\'s exit', { skip }, async () => {
  await signIn(app, client.controlPlane.base, BROKEN_EMAIL);
  assert.equal(await failedConnect('x1-bad-configuration'),
    '无法启动 sing-box：\nsing-box ended during start-up (exit code 1)');
  await app.eval(page.click(SELECTORS.logoutBtn));
});

test('the listener\'s port taken by another program: the engine ends and the start says so', { skip }, async () => {
  const squatter = net.createServer((s) => s.destroy());
  await new Promise((resolve, reject) => {
    squatter.once('error', reject);
    squatter.listen(LISTENER_PORT, LISTENER_HOST, resolve);
  });
  try {
    await signIn(app, client.controlPlane.base, DEMO_EMAIL);
    assert.equal(await failedConnect('x2-port-taken'),
      '无法启动 sing-box：\nsing-box ended during start-up (exit code 1)');
  } finally {
    await new Promise((r) => squatter.close(r));
  }
});

test('an engine that never opens its listener is stopped and the start says so', { skip }, async () => {
  writeFileSync(path.join(binaries, 'hang'), '');
  try {
    assert.equal(await failedConnect('x3-no-listener'),
      `无法启动 sing-box：\nsing-box did not open ${LISTENER} within 2000 ms`);
  } finally {
    rmSync(path.join(binaries, 'hang'));
  }
  // The same program connects once the engine behaves.
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });
  assert.equal(engineProcesses(configPath).length, 1);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => engineProcesses(configPath).length === 0, { what: 'the engine to stop' });
});
