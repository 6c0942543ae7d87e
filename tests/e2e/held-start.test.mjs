// Sign-out while a start is still under way, in the real window: the engine is found by
// the bare-name search, through a "version" probe that this test holds until it releases
// it, so the start completes only after the user has signed out. Whatever the start
// brought up is stopped: no engine of this program runs and GNOME's proxy mode is "none".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { launch, waitFor } from '../support/driver.mjs';
import {
  skipReason, tempDir, removeDir, startSocksNode, writeDataFile, startControlPlane, privateProgram,
  engineBinary, engineProcesses, processRunning, killEngines, gsettingsGet, screenshotPath, page,
  DEMO_EMAIL, DEMO_PASSWORD, NODE_TAGS,
} from './services.mjs';

const skip = skipReason;

let work;
let home;
let nodes = [];
let controlPlane;
let app;
let configPath;
let searchDir;

before(async () => {
  if (skip) return;
  work = tempDir('kestrava-e2e-held-');
  home = tempDir('kestrava-e2e-held-home-');
  for (const tag of NODE_TAGS) nodes.push(await startSocksNode(tag));
  controlPlane = await startControlPlane(writeDataFile(work, nodes));
  const program = privateProgram(work, { engine: false });
  // "sing-box version" waits for the release file; "sing-box run ..." is the engine itself.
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
  configPath = path.join(home, '.local/share/io.kestrava.desktop/config.json');
  app = await launch({ binary: program, home, env: { PATH: `${searchDir}:/usr/bin:/bin` } });
});

after(async () => {
  if (searchDir) writeFileSync(path.join(searchDir, 'release'), '');
  if (app) await app.cleanup();
  if (configPath) killEngines(configPath);
  for (const n of nodes) await n.stop();
  if (controlPlane) await controlPlane.stop();
  removeDir(home);
  removeDir(work);
});

test('sign-out while a start is held: the engine is stopped and the proxy mode stays "none"', { skip }, async () => {
  const view = () => app.eval(page.view);
  await waitFor(async () => (await view()).login === 'flex', { what: 'the sign-in view' });
  await app.eval(page.signIn(controlPlane.base, DEMO_EMAIL, DEMO_PASSWORD));
  await waitFor(async () => (await view()).main === 'flex', { what: 'the main view', timeout: 30000 });

  await app.eval(page.click('#connectBtn'));
  await waitFor(async () => (await view()).sub === '正在启动 sing-box...', { what: 'the start under way' });
  await app.eval(page.click('button[onclick="doLogout()"]'));

  // The start now completes into a session that has ended.
  writeFileSync(path.join(searchDir, 'release'), '');
  const runs = path.join(searchDir, 'runs');
  const pid = await waitFor(async () => (existsSync(runs) ? Number(readFileSync(runs, 'utf8').trim()) : null),
    { what: 'the held start to start its engine', timeout: 20000 });
  // The page had the start's answer and stopped the engine its ended session started.
  await waitFor(async () => !processRunning(pid), { what: `engine ${pid} to be stopped`, timeout: 20000 });
  assert.deepEqual(engineProcesses(configPath), []);
  assert.equal(readFileSync(runs, 'utf8').trim().split('\n').length, 1, 'one start only');
  await waitFor(async () => (await view()).login === 'flex', { what: 'the sign-in view after sign-out' });
  assert.equal(gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode'), "'none'");
  const v = await view();
  assert.equal(v.login, 'flex');
  assert.equal(v.proxySwitch, false);
  await app.screenshot(screenshotPath('h1-signed-out-after-held-start'));
});
