// The whole client in its real window (test build, WebKitGTK under Xvfb) worked with the keyboard
// alone: X key events sent by xdotool to the focused window, never a click or a script's click.
// Sign-in, a search, a walk through a long list to its far end, the choice of a node with
// Enter, connect, the system-proxy switch, disconnect and sign-out. The steps run in order and
// share one program and its folders.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, writeDataFile, engineProcesses, processRunning, gsettingsGet, portInUse,
  screenshotPath, page, DEMO_EMAIL, DEMO_PASSWORD, NODE_TAGS,
} from './services.mjs';
import { LISTENER, LISTENER_PORT } from '../support/product.mjs';

const xdotool = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const skip = skipReason || (!xdotool && 'xdotool is not installed');

// Nodes after the demo account's own, so that the list is long enough to be drawn in part:
// they point at the discard port and are never chosen.
const EXTRA = 3000;

function longDataFile(dir, nodes) {
  const file = writeDataFile(dir, nodes);
  const data = JSON.parse(readFileSync(file, 'utf8'));
  const outbounds = data.accounts[0].subscription.outbounds;
  const at = outbounds.findIndex((o) => o.type === 'direct');
  const extra = Array.from({ length: EXTRA }, (_, i) => ({
    type: 'socks', tag: `DE-far-${i}`, server: '127.0.0.1', server_port: 9,
  }));
  outbounds.splice(at < 0 ? outbounds.length : at, 0, ...extra);
  writeFileSync(file, JSON.stringify(data));
  return file;
}

let client;
let app;
let engine;

const focused = () => app.eval('return document.activeElement?.id || document.activeElement?.textContent || ""');
const keyState = () => app.eval(`
  const list = document.getElementById('nodeList');
  const at = document.getElementById(list.getAttribute('aria-activedescendant') || '-');
  const box = list.getBoundingClientRect();
  const row = at && at.getBoundingClientRect();
  return {
    focused: document.activeElement?.id || '',
    count: document.getElementById('nodeCount').textContent,
    at: at && { tag: at.dataset.tag, pos: Number(at.getAttribute('aria-posinset')), size: Number(at.getAttribute('aria-setsize')),
      inView: row.top >= box.top - 0.5 && row.bottom <= box.bottom + 0.5 },
    made: list.querySelectorAll('.node-row').length,
    selected: [...list.querySelectorAll('[role=option][aria-selected=true]')].map((r) => r.dataset.tag),
  };`);

// X key events to the program's window, as a keyboard sends them.
function keys(...names) {
  for (const name of names) execFileSync('xdotool', ['key', '--clearmodifiers', name]);
}
function type(text) {
  execFileSync('xdotool', ['type', '--delay', '20', text]);
}

// Presses Tab (or Shift+Tab) until the element `want` (an id, or a button's text) has the
// focus; gives back what had it on the way.
async function tabTo(want, back = false) {
  const passed = [];
  for (let i = 0; i < 12; i++) {
    const before = await focused();
    keys(back ? 'shift+Tab' : 'Tab');
    const now = await waitFor(async () => {
      const f = await focused();
      return f !== before ? f : null;
    }, { what: `the focus to move from ${before}` });
    passed.push(now);
    if (now === want) return passed;
  }
  throw new Error(`${want} not reached: ${passed.join(' ')}`);
}

const until = (what, fn, timeout = 15000) => waitFor(fn, { what, timeout });

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free`);
  client = await startClient('keyboard', { engine: true, dataFile: longDataFile });
  app = client.app;
  const [win] = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(app.pid())], { encoding: 'utf8' })
    .trim().split('\n');
  execFileSync('xdotool', ['windowfocus', '--sync', win]);
});

after(async () => {
  if (client) await client.stop();
  if (engine && processRunning(engine.pid)) process.kill(engine.pid, 'SIGKILL');
});

test('keyboard only: sign in with Tab, typing and Enter', { skip }, async () => {
  await until('the sign-in view', async () => (await app.eval(page.view)).login === 'flex');
  assert.deepEqual(await tabTo('apiBase'), ['apiBase']);
  type(client.controlPlane.base);
  keys('Tab');
  type(DEMO_EMAIL);
  keys('Tab');
  type(DEMO_PASSWORD);
  assert.deepEqual(await tabTo('loginBtn'), ['loginBtn']);
  keys('Return');
  await until('the main view', async () => (await app.eval(page.view)).main === 'flex', 30000);
  const total = NODE_TAGS.length + 1 + EXTRA;
  await until('the count line', async () => (await keyState()).count === `显示 ${total} / ${total}`);
});

test('keyboard only: "/" searches, Down and Enter choose what it shows, Escape shows all again', { skip }, async () => {
  const total = NODE_TAGS.length + 1 + EXTRA;
  keys('slash');
  await until('the search field', async () => (await focused()) === 'nodeSearch');
  type('singapore');
  await until('one row shown', async () => (await keyState()).count === `显示 1 / ${total}`);
  keys('Down');
  let s = await until('the list', async () => {
    const now = await keyState();
    return now.focused === 'nodeList' ? now : null;
  });
  assert.deepEqual(s.at, { tag: 'SG-Singapore', pos: 1, size: 1, inView: true });
  keys('Return');
  await until('the choice', async () => (await keyState()).selected[0] === 'SG-Singapore');
  keys('ctrl+f');
  await until('the search field', async () => (await focused()) === 'nodeSearch');
  keys('Escape');
  await until('every row', async () => (await keyState()).count === `显示 ${total} / ${total}`);
  await app.screenshot(screenshotPath('k1-search-cleared'));
});

test('keyboard only: End, Page Up and arrows walk rows never drawn; Enter chooses, as a click does', { skip }, async () => {
  const total = NODE_TAGS.length + 1 + EXTRA;
  keys('Down');
  await until('the list', async () => (await focused()) === 'nodeList');
  const walk = [['End', total], ['Prior', null], ['Up', null], ['Home', 1], ['Next', null], ['End', total], ['Up', total - 1]];
  let last = 0;
  for (const [key, pos] of walk) {
    keys(key);
    const s = await until(`the row after ${key}`, async () => {
      const now = await keyState();
      return now.at && now.at.pos !== last ? now : null;
    });
    assert.ok(s.at.inView, `${key}: the keyboard's row is in view`);
    assert.ok(s.made < 100, `${key}: ${s.made} rows made`);
    assert.equal(s.at.size, total);
    if (pos !== null) assert.equal(s.at.pos, pos, key);
    last = s.at.pos;
  }
  await app.screenshot(screenshotPath('k2-far-row'));
  keys('Return');
  const far = `DE-far-${EXTRA - 2}`;
  const s = await until('the far row chosen', async () => {
    const now = await keyState();
    return now.selected[0] === far ? now : null;
  });
  assert.deepEqual(s.selected, [far]);
  // back to a node that carries traffic, for the connection
  keys('ctrl+f');
  type('SG-');
  await until('one row shown', async () => (await keyState()).count.startsWith('显示 1 /'));
  keys('Down', 'space');
  await until('the choice', async () => (await keyState()).selected[0] === 'SG-Singapore');
});

test('keyboard only: connect, switch the proxy off and on, disconnect, sign out', { skip }, async () => {
  const proxyMode = () => gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode');
  assert.deepEqual(await tabTo('connectBtn', true), ['nodeSearch', '🔄 刷新订阅', 'sortBtn', 'measureBtn', 'connectBtn']);
  keys('Return');
  await until('已连接', async () => (await app.eval(page.view)).sub === '已连接 · SG-Singapore', 20000);
  engine = engineProcesses(client.configPath)[0];
  assert.equal(proxyMode(), "'manual'");
  assert.deepEqual(await tabTo('sysProxyToggle'), ['measureBtn', 'sortBtn', '🔄 刷新订阅', 'nodeSearch', 'nodeList', 'sysProxyToggle']);
  keys('space');
  await until('the proxy off', async () => (await app.eval(page.view)).sw === false && proxyMode() === "'none'");
  assert.equal(await app.eval("return document.getElementById('sysProxyToggle').getAttribute('aria-checked')"), 'false');
  keys('space');
  await until('the proxy on', async () => (await app.eval(page.view)).sw === true && proxyMode() === "'manual'");
  await app.screenshot(screenshotPath('k3-connected'));
  await tabTo('connectBtn', true);
  keys('Return');
  await until('已断开', async () => (await app.eval(page.view)).sub === '已断开', 20000);
  assert.equal(proxyMode(), "'none'");
  await tabTo('退出', true);
  keys('Return');
  await until('the sign-in view', async () => (await app.eval(page.view)).login === 'flex');
});
