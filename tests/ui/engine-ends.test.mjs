// An engine that ends by itself while the page shows it connected (it crashed, or was killed
// from outside): the host's `status` then reports it no longer running. While connected the
// page asks now and then, through the queue of host work; an ended engine shows as a failed
// start, with a message box, and the system proxy is switched off. The check's timer is held
// by the harness and fired by the test, so "now and then" is whenever the test says. The host
// also says when its engine has ended (a host event), and the page then asks at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, shown, waitStatus, statusView as display, CP, useBrowser } from './harness.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();

const ENDED = 'sing-box 已意外退出，连接已断开';
const FAILED = { status: '未连接 / 启动失败', btn: '连接', kv: '—' };
const CONNECTED = { status: '已连接 / 已连接 · auto', btn: '断开', kv: LISTENER };

const cmds = async (p, from) =>
  (await p.calls()).slice(from).map(({ cmd, args }) =>
    cmd === 'set_system_proxy' ? `set_system_proxy(${args.enable})` : cmd);
const engineEnds = (p) => p.page.evaluate(() => { window.__host.running = false; });
// A turn of the page's event loop, so that what a fired timer starts has been sent.
const turn = (p) => p.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

async function ready(opts = {}) {
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto' }), ...opts });
  await until(p.page, () => window.__calls.length >= 1);
  return p;
}

async function connected(opts) {
  const p = await ready(opts);
  await waitStatus(p, '未连接');
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · auto');
  return p;
}

// Fires the held timers until the page has sent `count` more host calls.
async function check(p, count = 1) {
  const from = (await p.calls()).length;
  await p.fireTimers();
  await until(p.page, (n) => window.__calls.length >= n, from + count);
  return from;
}

const ends = [
  {
    name: 'with the proxy on: status, then the proxy off',
    open: () => connected(),
    sent: ['status', 'set_system_proxy(false)'],
    shown: { ...FAILED, sw: false },
    host: { running: false, proxy: false },
  },
  {
    name: 'with the proxy switched off by the user: status only',
    open: async () => {
      const p = await connected();
      await p.page.click('.switch');
      await until(p.page, () => window.__calls.length === 4 && !document.getElementById('sysProxyToggle').checked);
      return p;
    },
    sent: ['status'],
    shown: { ...FAILED, sw: false },
    host: { running: false, proxy: false },
  },
  {
    name: 'and the proxy cannot be switched off: the switch goes on showing it on',
    open: () => connected({ host: { set_system_proxy: [{}, { reject: 'denied' }] } }),
    sent: ['status', 'set_system_proxy(false)'],
    shown: { ...FAILED, sw: true },
    host: { running: false, proxy: true },
  },
  {
    name: 'left running by an earlier load of the page',
    open: async () => {
      const p = await ready({ hostState: { running: true, proxy: true } });
      await waitStatus(p, '已连接 · auto');
      return p;
    },
    sent: ['status', 'set_system_proxy(false)'],
    shown: { ...FAILED, sw: false },
    host: { running: false, proxy: false },
  },
];
for (const c of ends) {
  test(`the engine ends ${c.name}; shown as a failed start, and the next click starts again`, async () => {
    const p = await c.open();
    await engineEnds(p);
    const from = await check(p, c.sent.length);
    await until(p.page, () => window.__alerts.length === 1);
    assert.deepEqual(await cmds(p, from), c.sent);
    assert.deepEqual(await p.alerts(), [ENDED]);
    assert.deepEqual(await display(p), c.shown);
    assert.deepEqual(await p.host(), c.host);
    // nothing more is asked of the host once the page knows the engine ended
    await p.fireTimers();
    await turn(p);
    assert.deepEqual(await cmds(p, from), c.sent);
    await p.page.click('#connectBtn');
    await waitStatus(p, '已连接 · auto');
    assert.equal((await cmds(p, from))[c.sent.length], 'start_singbox');
    await p.close();
  });
}

// The host's word that its engine ended: it has put the proxy back itself before it speaks.
const ENGINE_ENDED = { name: 'engine-ended' };
const told = [
  {
    name: 'while connected: status at once, shown as a failed start',
    open: () => connected(),
    ends: (p) => p.page.evaluate(() => Object.assign(window.__host, { running: false, proxy: false })),
    sent: ['status'],
    shown: { ...FAILED, sw: false },
    alerts: [ENDED],
    // the check is not armed again for an engine the page knows ended
    later: [],
  },
  {
    name: 'late, for an engine already replaced by a running one: status, and nothing changes',
    open: () => connected(),
    ends: () => {},
    sent: ['status'],
    shown: { ...CONNECTED, sw: true },
    alerts: [],
    later: ['status'],
  },
  {
    name: 'while not connected: nothing is asked',
    open: async () => {
      const p = await connected();
      await p.page.click('#connectBtn');
      await waitStatus(p, '已断开');
      return p;
    },
    ends: () => {},
    sent: [],
    shown: { status: '未连接 / 已断开', btn: '连接', kv: '—', sw: false },
    alerts: [],
    later: [],
  },
];
for (const c of told) {
  test(`the host says its engine ended ${c.name}`, async () => {
    const p = await c.open();
    const from = (await p.calls()).length;
    await c.ends(p);
    await p.hostEvent(ENGINE_ENDED);
    await until(p.page, (n) => window.__calls.length >= n, from + c.sent.length);
    if (c.alerts.length) await until(p.page, () => window.__alerts.length === 1);
    await turn(p);
    assert.deepEqual(await cmds(p, from), c.sent);
    assert.deepEqual(await display(p), c.shown);
    assert.deepEqual(await p.alerts(), c.alerts);
    await p.fireTimers();
    await turn(p);
    assert.deepEqual(await cmds(p, from + c.sent.length), c.later);
    await p.close();
  });
}

test('while the engine runs each check asks status once and changes nothing', async () => {
  const p = await connected();
  for (let i = 0; i < 3; i++) {
    const from = await check(p);
    await turn(p);
    assert.deepEqual(await cmds(p, from), ['status']);
    assert.deepEqual(await display(p), { ...CONNECTED, sw: true });
  }
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

test('a check that the host fails goes to the console; the next one finds the ended engine', async () => {
  const p = await connected({ host: { status: [{}, { reject: 'bridge busy' }] } });
  const warned = p.page.waitForEvent('console', (m) => m.type() === 'warning' && m.text().includes('bridge busy'));
  const from = await check(p);
  await warned;
  assert.deepEqual(await display(p), { ...CONNECTED, sw: true });
  await engineEnds(p);
  await check(p, 2);
  await waitStatus(p, '启动失败');
  assert.deepEqual(await cmds(p, from), ['status', 'status', 'set_system_proxy(false)']);
  await p.close();
});

// The page is not connected in any of these: firing every held timer asks the host nothing.
const quiet = [
  { name: 'at start-up without an engine', open: async () => { const p = await ready(); await waitStatus(p, '未连接'); return p; } },
  {
    name: 'after a stop',
    open: async () => {
      const p = await connected();
      await p.page.click('#connectBtn');
      await waitStatus(p, '已断开');
      return p;
    },
  },
  {
    name: 'after a failed start',
    open: async () => {
      const p = await ready({ host: { start_singbox: [{ reject: 'sing-box ended during start-up (exit code 1)' }] } });
      await waitStatus(p, '未连接');
      await p.page.click('#connectBtn');
      await waitStatus(p, '启动失败');
      return p;
    },
  },
  {
    name: 'after a sign-out while connected',
    open: async () => {
      const p = await connected();
      await p.page.click('text=退出');
      await shown(p, 'login');
      return p;
    },
  },
];
for (const c of quiet) {
  test(`no check ${c.name}`, async () => {
    const p = await c.open();
    const from = (await p.calls()).length;
    await engineEnds(p);
    await p.fireTimers();
    await turn(p);
    await p.fireTimers();
    await turn(p);
    assert.deepEqual(await cmds(p, from), []);
    await p.close();
  });
}

test('no check while other host work is in flight; the check comes round once it is done', async () => {
  const p = await connected({ host: { set_system_proxy: [{}, { hold: 'switch' }] } });
  await p.page.click('.switch');
  await until(p.page, () => window.__held().length === 1);
  const from = (await p.calls()).length;
  await engineEnds(p);
  await p.fireTimers();
  await turn(p);
  assert.deepEqual(await cmds(p, from), [], 'the switch-off is still waiting for its answer');
  await p.release('switch');
  await until(p.page, () => !document.getElementById('sysProxyToggle').checked);
  await check(p);
  await waitStatus(p, '启动失败');
  assert.deepEqual(await cmds(p, from), ['status']);
  await p.close();
});

test('a click on 断开 while a check waits for its answer is sent after it', async () => {
  const p = await connected({ host: { status: [{}, { hold: 'check' }] } });
  const from = await check(p);
  await p.page.click('#connectBtn');
  await turn(p);
  assert.deepEqual(await cmds(p, from), ['status']);
  await p.release('check');
  await waitStatus(p, '已断开');
  assert.deepEqual(await cmds(p, from), ['status', 'stop_singbox', 'set_system_proxy(false)']);
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

test('sign-out while a check waits and the engine has ended: no message box, the proxy is off', async () => {
  const p = await connected({ host: { status: [{}, { hold: 'check' }] } });
  const from = await check(p);
  await engineEnds(p);
  await p.page.click('text=退出');
  await p.release('check');
  await shown(p, 'login');
  assert.deepEqual(await cmds(p, from), ['status', 'set_system_proxy(false)']);
  assert.deepEqual(await p.host(), { running: false, proxy: false });
  assert.deepEqual(await p.alerts(), []);
  assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
  await p.close();
});
