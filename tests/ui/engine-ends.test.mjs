// An engine that ends by itself while the page shows it connected (it crashed, or was killed
// from outside): the host puts the system proxy back and says so at once (a host event with
// the state it is left in), and its `status` reports the engine no longer running. While
// connected the page also asks now and then, through the queue of host work, for an end that
// it did not hear of. An ended engine shows as a failed start, with a message box, and a proxy
// that the host still has on is switched off. The check's timer is held by the harness and
// fired by the test, so "now and then" is whenever the test says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, shown, waitStatus, statusView as display, CP, useBrowser } from './harness.mjs';
import { rowOf } from '../support/page_reader.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();

const ENDED = 'sing-box 已意外退出，连接已断开';
const FAILED = { status: '未连接 / 启动失败', btn: '连接', kv: '—' };
const CONNECTED = { status: '已连接 / 已连接 · auto', btn: '断开', kv: LISTENER };
const STOPPED = { status: '未连接 / 已断开', btn: '连接', kv: '—', sw: false };

const cmds = async (p, from) =>
  (await p.calls()).slice(from).map(({ cmd, args }) =>
    cmd === 'set_system_proxy' ? `set_system_proxy(${args.enable})` : cmd);
// The engine ends while no page hears of it (the check has to find it); `putBack: false` is a
// host whose putting back of the proxy failed.
const endsUnheard = (p, how = {}) => p.engineEnds({ told: false, ...how });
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
    name: 'with the proxy on, which the host has put back: status only',
    open: () => connected(),
    sent: ['status'],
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
    name: 'with the proxy on, which the host could not put back: status, then the proxy off',
    open: () => connected(),
    how: { putBack: false },
    sent: ['status', 'set_system_proxy(false)'],
    shown: { ...FAILED, sw: false },
    host: { running: false, proxy: false },
  },
  {
    name: 'and the proxy cannot be switched off: the switch goes on showing it on',
    open: () => connected({ host: { set_system_proxy: [{}, { reject: 'denied' }] } }),
    how: { putBack: false },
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
    sent: ['status'],
    shown: { ...FAILED, sw: false },
    host: { running: false, proxy: false },
  },
];
for (const c of ends) {
  test(`the engine ends unheard ${c.name}; the check shows a failed start, and the next click starts again`, async () => {
    const p = await c.open();
    await endsUnheard(p, c.how);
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

// The host's word that its engine ended, with the state it is left in: it has put the proxy
// back itself before it speaks. The page takes that state and asks nothing for it.

// Connected; then `begin` starts host work whose call of `command` is held until the engine
// has ended and the page has been told.
const EARLIER_CALLS = { start_singbox: 1, stop_singbox: 0, status: 1 };
const underWay = (command, begin) => ({
  open: async () => {
    const p = await connected({ host: { [command]: [...Array(EARLIER_CALLS[command]).fill({}), { hold: 'work' }] } });
    await begin(p);
    await until(p.page, () => window.__held().length === 1);
    return p;
  },
  act: async (p) => {
    await p.engineEnds();
    await p.release('work');
  },
});
const told = [
  {
    name: 'while connected: nothing is asked, shown as a failed start',
    open: () => connected(),
    act: (p) => p.engineEnds(),
    sent: [],
    shown: { ...FAILED, sw: false },
    alerts: [ENDED],
    host: { running: false, proxy: false },
    // the check is not armed again for an engine the page knows ended
    later: [],
  },
  {
    name: 'while connected, with the proxy that the host could not put back: the page switches it off',
    open: () => connected(),
    act: (p) => p.engineEnds({ putBack: false }),
    sent: ['set_system_proxy(false)'],
    shown: { ...FAILED, sw: false },
    alerts: [ENDED],
    host: { running: false, proxy: false },
    later: [],
  },
  {
    name: 'while a restart for another node is under way: the new engine shows connected',
    ...underWay('start_singbox', (p) => p.page.click(rowOf('US-Seattle'))),
    sub: '已连接 · US-Seattle',
    // the start's answer, after the word, finds the proxy put back
    sent: ['set_system_proxy(true)'],
    shown: { status: '已连接 / 已连接 · US-Seattle', btn: '断开', kv: LISTENER, sw: true },
    alerts: [],
    host: { running: true, proxy: true },
    later: ['status'],
  },
  {
    name: 'while a stop is under way: shown as the stop, and the proxy left to the host',
    ...underWay('stop_singbox', (p) => p.page.click('#connectBtn')),
    sub: '已断开',
    sent: [],
    shown: STOPPED,
    alerts: [],
    host: { running: false, proxy: false },
    later: [],
  },
  {
    name: 'while a check waits for its answer: one message box',
    ...underWay('status', (p) => p.fireTimers()),
    sent: [],
    shown: { ...FAILED, sw: false },
    alerts: [ENDED],
    host: { running: false, proxy: false },
    later: [],
  },
  {
    name: 'while not connected: nothing is asked and nothing changes',
    open: async () => {
      const p = await connected();
      await p.page.click('#connectBtn');
      await waitStatus(p, '已断开');
      return p;
    },
    act: (p) => p.engineEnds(),
    sent: [],
    shown: STOPPED,
    alerts: [],
    host: { running: false, proxy: false },
    later: [],
  },
  {
    name: 'without the state: left to the check',
    open: () => connected(),
    act: (p) => p.hostEvent({ name: 'engine-ended' }),
    sent: [],
    shown: { ...CONNECTED, sw: true },
    alerts: [],
    host: { running: true, proxy: true },
    later: ['status'],
  },
];
for (const c of told) {
  test(`the host says its engine ended ${c.name}`, async () => {
    const p = await c.open();
    const from = (await p.calls()).length;
    await c.act(p);
    await until(p.page, (n) => window.__calls.length >= n, from + c.sent.length);
    if (c.sub) await waitStatus(p, c.sub);
    if (c.alerts.length) await until(p.page, () => window.__alerts.length === 1);
    await turn(p);
    assert.deepEqual(await cmds(p, from), c.sent);
    assert.deepEqual(await display(p), c.shown);
    assert.deepEqual(await p.alerts(), c.alerts);
    assert.deepEqual(await p.host(), c.host);
    const now = (await p.calls()).length;
    await p.fireTimers();
    await turn(p);
    assert.deepEqual(await cmds(p, now), c.later);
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
  await endsUnheard(p);
  await check(p);
  await waitStatus(p, '启动失败');
  assert.deepEqual(await cmds(p, from), ['status', 'status']);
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
    await endsUnheard(p);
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
  await endsUnheard(p);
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

const signOuts = [
  { name: 'the host has put the proxy back', how: {}, sent: ['status'] },
  { name: 'the host could not put the proxy back', how: { putBack: false }, sent: ['status', 'set_system_proxy(false)'] },
];
for (const c of signOuts) {
  test(`sign-out while a check waits and the engine has ended, ${c.name}: no message box, the proxy is off`, async () => {
    const p = await connected({ host: { status: [{}, { hold: 'check' }] } });
    const from = await check(p);
    await endsUnheard(p, c.how);
    await p.page.click('text=退出');
    await p.release('check');
    await shown(p, 'login');
    assert.deepEqual(await cmds(p, from), c.sent);
    assert.deepEqual(await p.host(), { running: false, proxy: false });
    assert.deepEqual(await p.alerts(), []);
    assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
    await p.close();
  });
}

// The host's word about the user's proxy settings (a record of them found damaged and kept
// aside while it put them back) comes with the engine's end, or with the answer of a switch:
// the page shows it in a message box, once, beside what it shows anyway.
test('the host\'s notice about the proxy settings shows with the engine\'s end or a switch\'s answer', async () => {
  const notice = '代理设置记录已损坏：已关闭系统代理，原记录另存为 proxy-before.damaged.txt';
  const state = { running: false, proxy_enabled: false, local_socks: null, local_http: null, notice };

  const ended = await connected();
  await ended.hostEvent({ name: 'engine-ended', state });
  await until(ended.page, () => window.__alerts.length === 2);
  assert.deepEqual(await ended.alerts(), [notice, ENDED]);
  assert.deepEqual(await display(ended), { ...FAILED, sw: false });
  await ended.close();

  const switched = await connected({ host: { set_system_proxy: [{}, { reply: { ...state, running: true } }] } });
  await switched.page.click('.switch');
  await until(switched.page, () => window.__alerts.length === 1);
  assert.deepEqual(await switched.alerts(), [notice]);
  assert.deepEqual(await display(switched), { ...CONNECTED, sw: false });
  await switched.close();
});

// The host starts an ended engine again by itself: the page shows it being restarted and holds
// its check meanwhile (the gap is not the end), then shows it connected and checks again; a stop
// during the restart ends the wait, and the next connection is checked as before.
test('an engine the host starts again: shown restarting, then connected; a stop meanwhile ends the wait', async () => {
  for (const how of ['restarted', 'stopped meanwhile']) {
    const p = await connected();
    assert.deepEqual(await p.timers(), [3000], how);
    await p.hostEvent({ name: 'engine-restarting', attempt: 1, reason: 'signal 9' });
    await waitStatus(p, '引擎已退出，正在重启（第 1 次）');
    assert.deepEqual(await p.timers(), [], 'no check while the host restarts');
    if (how === 'restarted') {
      await p.hostEvent({
        name: 'engine-restarted',
        state: { running: true, proxy_enabled: true, local_socks: LISTENER, local_http: LISTENER },
      });
      await waitStatus(p, '已连接 · auto');
    } else {
      await p.page.click('#connectBtn');
      await waitStatus(p, '已断开');
      await p.page.click('#connectBtn');
      await waitStatus(p, '已连接 · auto');
    }
    assert.deepEqual(await p.timers(), [3000], `checked again (${how})`);
    assert.deepEqual(await p.alerts(), [], how);
    await p.close();
  }
});
