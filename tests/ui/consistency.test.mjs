// After overlapping clicks and late replies the page must show what the host does, and a
// sign-out must leave nothing running and nothing of the session stored. Each case below is
// one way this went wrong, reproduced with replies held and released by the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  happyControlPlane, signedIn, signIn, until, shown, waitStatus, rows, statusView, reply, CP, useBrowser,
} from './harness.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();

const cmds = async (p, from = 0) =>
  (await p.calls()).slice(from).map(({ cmd, args }) =>
    cmd === 'start_singbox' ? `start_singbox(${JSON.parse(args.req.config_json).route.final})`
      : cmd === 'set_system_proxy' ? `set_system_proxy(${args.enable})` : cmd);

// A control-plane reply that waits until the test opens its gate.
function gated(answer) {
  let open;
  const gate = new Promise((r) => { open = r; });
  return { handler: async (req) => { await gate; return answer(req); }, open: () => open() };
}

async function ready(storage = {}, opts = {}) {
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto', ...storage }), ...opts });
  await until(p.page, () => window.__calls.length >= 1);
  await waitStatus(p, '未连接');
  return p;
}

async function display(p) {
  return {
    ...(await statusView(p)),
    marked: (await rows(p.page)).filter((r) => r.cls.split(' ').includes('selected')).map((r) => r.tag),
  };
}

// The main view with "连接" clicked and the host's answer to the start held as 'start'.
async function starting() {
  const p = await ready({}, { host: { start_singbox: [{ hold: 'start' }] } });
  await p.page.click('#connectBtn');
  await until(p.page, () => window.__calls.length === 2);
  return p;
}

test('sign-out while the engine starts: the late start is stopped and the proxy never switched on', async () => {
  const p = await starting();
  await p.page.click('text=退出');
  await p.release('start');
  await shown(p, 'login');
  assert.deepEqual(await cmds(p), ['status', 'start_singbox(auto)', 'stop_singbox']);
  assert.deepEqual(await p.host(), { running: false, proxy: false });
  assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
  // the next session starts clean
  await signIn(p);
  await shown(p, 'main');
  assert.deepEqual(await display(p), { status: '未连接 / 未连接', btn: '连接', kv: '—', sw: false, marked: ['auto'] });
  await p.close();
});

test('sign-out while the subscription refreshes: the late document is neither stored nor inherited', async () => {
  const doc = gated(() => reply.json(200, { outbounds: [{ type: 'vless', tag: 'OLD-node', server: 'o' }] }));
  let docCalls = 0;
  const cp = happyControlPlane();
  cp['GET /sub/tok123'] = (req) => (++docCalls === 1 ? doc.handler(req) : reply.json(503, ''));
  const p = await ready({}, { cp });
  await p.page.click('text=🔄 刷新订阅');
  while (!p.cpLog.some((r) => r.path === '/sub/tok123')) await p.page.waitForTimeout(5);
  await p.page.click('text=退出');
  await shown(p, 'login');
  const read = await p.page.evaluate(() => window.__bodiesRead);
  doc.open();
  await until(p.page, (n) => window.__bodiesRead > n, read);
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
  assert.deepEqual(await p.alerts(), []);
  // the next account's own fetch fails: it sees no nodes and no choice of the previous user
  await signIn(p);
  await until(p.page, () => window.__alerts.length === 1);
  const st = await p.storage();
  assert.equal(st['ks.subConfig'], undefined);
  assert.equal(st['ks.selectedTag'], undefined);
  await p.page.reload();
  await shown(p, 'main');
  assert.equal(await p.text('#nodeList'), '未订阅 · 点击「刷新订阅」');
  await p.close();
});

test('a node clicked while the engine starts: the engine is restarted with that node', async () => {
  const p = await starting();
  await p.page.click('.node-row[data-tag="JP-Tokyo-01"]');
  await p.release('start');
  await waitStatus(p, '已连接 · JP-Tokyo-01');
  assert.deepEqual(await cmds(p, 1), ['start_singbox(auto)', 'set_system_proxy(true)', 'start_singbox(JP-Tokyo-01)']);
  assert.deepEqual(await display(p), {
    status: '已连接 / 已连接 · JP-Tokyo-01', btn: '断开', kv: LISTENER, sw: true, marked: ['JP-Tokyo-01'],
  });
  await p.close();
});

test('a failed restart on a node switch stops the engine it leaves running, and the next click starts', async () => {
  const p = await ready({}, { host: { start_singbox: [{}, { reject: 'write config.json: 拒绝访问。 (os error 5)' }] } });
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · auto');
  await p.page.click('.node-row[data-tag="JP-Tokyo-01"]');
  await until(p.page, () => window.__alerts.length === 1);
  await waitStatus(p, '启动失败');
  assert.deepEqual(await p.alerts(), ['无法启动 sing-box：\nwrite config.json: 拒绝访问。 (os error 5)']);
  assert.deepEqual(await cmds(p, 3), ['start_singbox(JP-Tokyo-01)', 'stop_singbox', 'set_system_proxy(false)']);
  assert.deepEqual(await p.host(), { running: false, proxy: false });
  assert.deepEqual(await display(p), { status: '未连接 / 启动失败', btn: '连接', kv: '—', sw: false, marked: ['JP-Tokyo-01'] });
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · JP-Tokyo-01');
  assert.deepEqual(await cmds(p, 6), ['start_singbox(JP-Tokyo-01)', 'set_system_proxy(true)']);
  await p.close();
});

test('start-up with an engine from an earlier load and a rejected token: the sign-out stops it', async () => {
  const cp = happyControlPlane();
  cp['GET /api/v1/me/profile'] = () => reply.json(401, { detail: 'invalid token' });
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'US-Seattle' }), cp, hostState: { running: true, proxy: true } });
  await shown(p, 'login');
  assert.deepEqual(await cmds(p), ['status', 'stop_singbox', 'set_system_proxy(false)']);
  assert.deepEqual(await p.host(), { running: false, proxy: false });
  assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
  await p.close();
});

test('start-up with an engine from an earlier load and a silent control plane: the engine shows', async () => {
  const profile = gated(() => reply.json(200, {}));
  const cp = happyControlPlane();
  cp['GET /api/v1/me/profile'] = profile.handler;
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'US-Seattle' }), cp, hostState: { running: true, proxy: true } });
  await waitStatus(p, '已连接 · US-Seattle');
  assert.deepEqual(await display(p), {
    status: '已连接 / 已连接 · US-Seattle', btn: '断开', kv: LISTENER, sw: true, marked: ['US-Seattle'],
  });
  profile.open();
  await p.close();
});

test('a late 401 for the token of an ended session leaves the session begun since alone', async () => {
  const profile = gated(() => reply.json(401, { detail: 'invalid token' }));
  const cp = happyControlPlane();
  cp['GET /api/v1/me/profile'] = profile.handler;
  cp['POST /api/v1/auth/login'] = () => reply.json(200, { access_token: 'tok-new', user: { username: 'bob' } });
  const p = await ui.open({ storage: signedIn(), cp });
  await until(p.page, () => window.__calls.length === 1);
  await p.page.click('text=退出');
  await shown(p, 'login');
  await signIn(p, { email: 'bob@example.com' });
  await shown(p, 'main');
  const read = await p.page.evaluate(() => window.__bodiesRead);
  profile.open();
  await until(p.page, (n) => window.__bodiesRead > n, read);
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await p.display('mainView'), 'flex');
  assert.equal(await p.text('#userName'), 'bob');
  assert.equal((await p.storage())['ks.token'], 'tok-new');
  await p.close();
});

const doubleClicks = [
  {
    name: 'on 连接 while the engine starts sends one start',
    connected: false,
    hold: { start_singbox: [{ hold: 'op' }] },
    sent: ['start_singbox(auto)', 'set_system_proxy(true)'],
    settled: '已连接 · auto',
  },
  {
    name: 'on the button while the engine stops sends one stop',
    connected: true,
    hold: { start_singbox: [{}], stop_singbox: [{ hold: 'op' }] },
    sent: ['stop_singbox', 'set_system_proxy(false)'],
    settled: '已断开',
  },
];
for (const c of doubleClicks) {
  test(`a second click ${c.name}`, async () => {
    const p = await ready({}, { host: c.hold });
    if (c.connected) {
      await p.page.click('#connectBtn');
      await waitStatus(p, '已连接 · auto');
    }
    const from = (await p.calls()).length;
    await p.page.click('#connectBtn');
    await until(p.page, (n) => window.__held().length === 1 && window.__calls.length > n, from);
    await p.page.click('#connectBtn');
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await p.release('op');
    await waitStatus(p, c.settled);
    assert.deepEqual(await cmds(p, from), c.sent);
    await p.close();
  });
}

test('a failed document fetch on connect leaves no unhandled rejection (the refresh button does, as before)', async () => {
  const storage = signedIn({});
  delete storage['ks.subConfig'];
  let n = 0;
  const cp = happyControlPlane();
  cp['GET /api/v1/me/subscription'] = () => reply.json(500, { detail: ++n === 1 ? 'on connect' : 'on refresh' });
  const p = await ui.open({ storage, cp });
  await until(p.page, () => window.__calls.length === 1);
  await p.page.click('#connectBtn');
  await until(p.page, () => window.__alerts.length === 1);
  // rejections are reported in the order they went unhandled: the refresh's shows that
  // reporting works, and that the connect's came before it only if it went unhandled too
  await p.page.click('text=🔄 刷新订阅');
  await until(p.page, () => window.__unhandled.length >= 1);
  assert.deepEqual(await p.page.evaluate(() => window.__unhandled), ['on refresh']);
  assert.deepEqual(await p.alerts(), ['订阅同步失败: on connect', '订阅同步失败: on refresh']);
  assert.equal(await p.text('#statusSub'), '未连接');
  await p.close();
});
