// The log-in entry that puts the user's proxy settings back, as a package upgrade leaves it:
// a copy of the program at a path full of the characters a desktop entry must quote runs,
// is deleted while it runs (its /proc/<pid>/exe then reads "<path> (deleted)") and switches
// the proxy on; the upgrade puts a new program at the same path, and the host goes without
// putting the settings back (a crash, a power cut). GLib's own desktop entry launcher
// (`gio launch`, as the session starts log-in entries) then runs the entry: the program at
// the path puts the user's settings back and removes the entry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, waitFor } from '../support/driver.mjs';
import { startSessionBus } from '../support/session_bus.mjs';
import { IDENTIFIER, LISTENER_HOST } from '../support/product.mjs';
import { programBinary, proxySettings, setUsersOwnProxy, removeDir } from './services.mjs';

const skip = existsSync(programBinary) ? false : `${programBinary} not built`;

let bus;
let work;

before(async () => {
  if (skip) return;
  bus = await startSessionBus();
  work = mkdtempSync(path.join(os.tmpdir(), 'kestrava-upgrade-'));
});

after(() => {
  if (bus) bus.stop();
  removeDir(work);
});

test('the log-in entry of a program replaced while it ran names the path, and GLib runs the new program there', { skip }, async () => {
  const folder = path.join(work, 'Program Files "quoted" $HOME `tick` back\\slash it\'s 汉字');
  mkdirSync(folder);
  const program = path.join(folder, 'kestrava');
  copyFileSync(programBinary, program);
  const home = path.join(work, 'home');
  mkdirSync(home);
  setUsersOwnProxy(home);
  const runtimeDir = mkdtempSync(path.join(work, 'runtime-'));
  const app = await launch({
    binary: program,
    home,
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_RUNTIME_DIR: runtimeDir },
  });
  try {
    const usersOwn = proxySettings(app.paths.configHome);
    rmSync(program);
    assert.equal(readlinkSync(`/proc/${app.pid()}/exe`), `${program} (deleted)`);

    const reply = await app.eval(
      'return JSON.stringify(await window.__KESTRAVA__.core.invoke("set_system_proxy", { enable: true }))');
    assert.equal(JSON.parse(reply).proxy_enabled, true, reply);
    assert.equal(proxySettings(app.paths.configHome)[`org.gnome.system.proxy.http host`], `'${LISTENER_HOST}'`);
    const entry = path.join(app.paths.configHome, 'autostart', `${IDENTIFIER}-restore-proxy.desktop`);
    const validate = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
    assert.deepEqual({ status: validate.status, output: validate.stdout + validate.stderr }, { status: 0, output: '' },
      readFileSync(entry, 'utf8'));

    // The upgrade, then the host gone without a clean-up.
    copyFileSync(programBinary, program);
    await app.stop();

    const { KESTRAVA_TEST_DRIVER, DISPLAY, ...loginEnv } = app.environment;
    execFileSync('gio', ['launch', entry], { env: loginEnv, encoding: 'utf8' });
    await waitFor(() => !existsSync(entry), { what: 'the log-in run to remove its entry', timeout: 30000 });
    assert.deepEqual(proxySettings(app.paths.configHome), usersOwn);
  } finally {
    await app.cleanup();
  }
});
