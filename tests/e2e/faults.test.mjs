// Faults on the way, in the real window: a subscription address that answers 404, a
// program copy without an engine, and a control plane that is down when the program starts
// again. The steps run in order and share one program and its folders; a screenshot of each
// goes to test-output/e2e/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import {
  root, skipReason, startClient, signIn, messageBoxes, engineProcesses, screenshotPath, page,
  DEMO_EMAIL, DEMO_PASSWORD, GONE_EMAIL, NODE_TAGS, SELECTORS, failedStartView,
} from './services.mjs';

const skip = skipReason;
const NOT_FOUND = 'sing-box binary not found. Drop sing-box.exe into src-host/binaries/ or install it on PATH.';

let client;
let controlPlane;
let app;
let configPath;

const shot = (name) => app.screenshot(screenshotPath(name));
const view = () => app.eval(page.view);

async function oneDialog() {
  const shown = await messageBoxes(app);
  assert.equal(shown.length, 1);
  return shown[0].text;
}

before(async () => {
  if (skip) return;
  // No binaries/ folder beside this copy, and no engine on the search path.
  client = await startClient('faults', { env: { PATH: '/usr/bin:/bin' } });
  ({ app, configPath, controlPlane } = client);
});

after(async () => {
  if (client) await client.stop();
});

test('a subscription address answering 404: message box, error line, sign-in view stays', { skip }, async () => {
  await waitFor(async () => (await view()).login === 'flex', { what: 'the sign-in view' });
  await app.eval(page.signIn(controlPlane.base, GONE_EMAIL, DEMO_PASSWORD));
  assert.equal(await oneDialog(), '订阅同步失败: 订阅拉取失败：HTTP 404');
  const v = await waitFor(async () => {
    const now = await view();
    return !now.busy && now.loginErr ? now : null;
  }, { what: 'the error line' });
  assert.equal(v.loginErr, '订阅拉取失败：HTTP 404');
  assert.equal(v.login, 'flex');
  await shot('f1-subscription-404');
  await app.dismissDialogs();
});

test('no engine found: the not-found message box and "启动失败"', { skip }, async () => {
  // An engine at the build-time fallback path of a default configuration, or one installed
  // in the system's program folders (always searched), would be found.
  for (const place of [path.join(root, 'third_party/sing-box-1.13.11-linux-amd64'), '/usr/local/bin', '/usr/bin', '/bin']) {
    assert.equal(existsSync(path.join(place, 'sing-box')), false, `${place}/sing-box exists`);
  }
  await signIn(app, controlPlane.base, DEMO_EMAIL);

  await app.eval(page.click(SELECTORS.connectBtn));
  assert.equal(await oneDialog(), '无法启动 sing-box：\n' + NOT_FOUND);
  await failedStartView(app);
  assert.equal(existsSync(configPath), false, 'nothing is written without an engine');
  assert.deepEqual(engineProcesses(configPath), []);
  await shot('f2-no-engine');
  await app.dismissDialogs();
});

test('the control plane down at start-up: the main view stays', { skip }, async () => {
  await controlPlane.stop();
  await app.restart();
  const v = await waitFor(async () => {
    const now = await view();
    return now.main === 'flex' && now.nodes.length ? now : null;
  }, { what: 'the main view' });
  // The profile check has failed by now without a reply; give the page a moment to react.
  await new Promise((r) => setTimeout(r, 1000));
  const later = await view();
  assert.equal(later.main, 'flex');
  assert.equal(later.login, 'none');
  assert.equal(v.user, 'demo');
  assert.deepEqual(later.nodes, ['auto', ...NODE_TAGS]);
  assert.equal(later.status, '未连接');
  assert.deepEqual(await app.dialogs(), []);
  await shot('f3-control-plane-down');
});
