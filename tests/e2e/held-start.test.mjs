// Sign-out while a start is still under way, in the real window: the engine is found by
// the bare-name search, through a "version" probe that this test holds until it releases
// it, so the start completes only after the user has signed out. Whatever the start
// brought up is stopped: no engine of this program runs and GNOME's proxy mode is "none".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, engineBinary, engineProcesses, processRunning, gsettingsGet,
  screenshotPath, page, DEMO_EMAIL, SELECTORS,
} from './services.mjs';

const skip = skipReason;

let client;
let app;
let configPath;
let searchDir;

// Found by the bare-name search: "sing-box version" waits for the release file; "sing-box
// run ..." is the engine itself.
function placeHeldEngine(work) {
  searchDir = path.join(work, 'search');
  mkdirSync(searchDir);
  const wrapper = path.join(searchDir, 'sing-box');
  writeFileSync(wrapper, `#!/bin/sh
if [ "$1" = version ]; then
  while [ ! -e "${searchDir}/release" ]; do sleep 0.05; done
  exit 0
fi
echo $$ >> "${searchDir}/runs"
exec "${engineBinary}" "$@"
`);
  chmodSync(wrapper, 0o755);
  return { PATH: `${searchDir}:/usr/bin:/bin` };
}

before(async () => {
  if (skip) return;
  client = await startClient('held', { prepare: placeHeldEngine });
  ({ app, configPath } = client);
});

after(async () => {
  if (searchDir && existsSync(searchDir)) writeFileSync(path.join(searchDir, 'release'), '');
  if (client) await client.stop();
});

test('sign-out while a start is held: the engine is stopped and the proxy mode stays "none"', { skip }, async () => {
  const view = () => app.eval(page.view);
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);

  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).sub === '正在启动 sing-box...', { what: 'the start under way' });
  await app.eval(page.click(SELECTORS.logoutBtn));

  // The start now completes into a session that has ended.
  writeFileSync(path.join(searchDir, 'release'), '');
  const runs = path.join(searchDir, 'runs');
  const pid = await waitFor(async () => (existsSync(runs) ? Number(readFileSync(runs, 'utf8').trim()) : null),
    { what: 'the held start to start its engine', timeout: 20000 });
  // The page had the start's answer and stopped the engine its ended session started.
  await waitFor(async () => !processRunning(pid), { what: `engine ${pid} to be stopped`, timeout: 20000 });
  assert.deepEqual(engineProcesses(configPath), []);
  assert.equal(readFileSync(runs, 'utf8').trim().split('\n').length, 1, 'one start only');
  // The configuration holds every node's credentials: nothing is left for the next person.
  await waitFor(async () => !existsSync(configPath), { what: 'config.json to be removed' });
  await waitFor(async () => (await view()).login === 'flex', { what: 'the sign-in view after sign-out' });
  assert.equal(gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode'), "'none'");
  const v = await view();
  assert.equal(v.login, 'flex');
  assert.equal(v.sw, false);
  await app.screenshot(screenshotPath('h1-signed-out-after-held-start'));
});
