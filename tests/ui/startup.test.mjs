import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, happyControlPlane, signedIn, until, shown, statusCard, waitStatus, rows, reply, CP, useBrowser,
} from './harness.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();


test('start-up: no stored sign-in shows the sign-in view and asks nothing', async () => {
  for (const storage of [{}, { 'ks.apiBase': CP }, { 'ks.token': 'tok-abc' }]) {
    const p = await ui.open({ storage });
    await shown(p, 'login');
    assert.equal(await p.display('mainView'), 'none');
    assert.equal(await p.page.inputValue('#apiBase'), storage['ks.apiBase'] || '');
    assert.deepEqual(await p.calls(), []);
    assert.equal(p.cpLog.length, 0);
    await p.close();
  }
});

test('start-up: the main view shows before the profile check answers, and the host is asked at once', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const cp = happyControlPlane();
  cp['GET /api/v1/me/profile'] = async () => { await gate; return reply.json(200, {}); };
  const p = await ui.open({ storage: signedIn(), cp });
  await shown(p, 'main');
  assert.equal(await p.text('#userName'), 'alice');
  assert.equal(await p.text('#statusSub'), '未连接');
  assert.equal((await rows(p.page)).length, 3);
  await until(p.page, () => true);
  assert.equal(p.cpLog.length, 1);
  assert.equal(p.cpLog[0].url, `${CP}/api/v1/me/profile`);
  assert.equal(p.cpLog[0].headers.authorization, 'Bearer tok-abc');
  // An engine left by an earlier load shows even while the control plane keeps silent.
  await until(p.page, () => window.__calls.length === 1);
  assert.deepEqual(await p.calls(), [{ cmd: 'status', args: null }]);
  release();
  await until(p.page, () => window.__bodiesRead === 1);
  assert.deepEqual(await p.calls(), [{ cmd: 'status', args: null }], 'the answer asks nothing more');
  await p.close();
});

const rejected = [401, 403];
for (const status of rejected) {
  test(`start-up: profile check answered ${status} signs out`, async () => {
    const cp = happyControlPlane();
    cp['GET /api/v1/me/profile'] = () => reply.json(status, { detail: 'invalid token' });
    const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto' }), cp });
    await shown(p, 'login');
    await until(p.page, () => localStorage.length === 1);
    assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
    assert.equal(await p.page.inputValue('#apiBase'), CP);
    assert.equal(await p.display('mainView'), 'none');
    assert.deepEqual(await p.calls(), [{ cmd: 'status', args: null }], 'no engine at the host, nothing to stop');
    assert.deepEqual(await p.alerts(), []);
    await p.close();
  });
}

const otherFailures = [
  { name: '500', profile: () => reply.json(500, { detail: 'boom' }) },
  { name: 'no response', profile: () => 'abort' },
  { name: '404 without detail', profile: () => reply.json(404, '') },
];
for (const c of otherFailures) {
  test(`start-up: profile check failing otherwise (${c.name}) keeps the main view`, async () => {
    const cp = happyControlPlane();
    cp['GET /api/v1/me/profile'] = c.profile;
    const p = await ui.open({ storage: signedIn(), cp });
    await until(p.page, () => window.__calls.length === 1);
    assert.equal(await p.display('mainView'), 'flex');
    assert.equal((await p.storage())['ks.token'], 'tok-abc');
    assert.deepEqual(await p.alerts(), []);
    await p.close();
  });
}

const hostStatus = [
  {
    name: 'engine running with a chosen node',
    storage: { 'ks.selectedTag': 'US-Seattle' },
    reply: { running: true, proxy_enabled: true, local_socks: LISTENER, local_http: LISTENER },
    want: { status: '已连接', sub: '已连接 · US-Seattle', dot: 'dot connected', btn: '断开', btnCls: 'connect-btn connected', kv: LISTENER, sw: true },
  },
  {
    name: 'engine running, proxy off',
    storage: { 'ks.selectedTag': 'JP-Tokyo-01' },
    reply: { running: true, proxy_enabled: false, local_socks: LISTENER, local_http: LISTENER },
    want: { status: '已连接', sub: '已连接 · JP-Tokyo-01', dot: 'dot connected', btn: '断开', btnCls: 'connect-btn connected', kv: LISTENER, sw: false },
  },
  {
    name: 'engine running: the SOCKS row names the listener the host reports',
    storage: { 'ks.selectedTag': 'JP-Tokyo-01' },
    reply: { running: true, proxy_enabled: true, local_socks: '[::1]:1080', local_http: '[::1]:1080' },
    want: { status: '已连接', sub: '已连接 · JP-Tokyo-01', dot: 'dot connected', btn: '断开', btnCls: 'connect-btn connected', kv: '[::1]:1080', sw: true },
  },
  {
    name: 'no engine, proxy on',
    storage: {},
    reply: { running: false, proxy_enabled: true, local_socks: null, local_http: null },
    want: { status: '未连接', sub: '未连接', dot: 'dot', btn: '连接', btnCls: 'connect-btn', kv: '—', sw: true },
  },
  {
    name: 'status fails',
    storage: {},
    reject: 'bridge gone',
    want: { status: '未连接', sub: '未连接', dot: 'dot', btn: '连接', btnCls: 'connect-btn', kv: '—', sw: false },
  },
];
for (const c of hostStatus) {
  test(`start-up: host status: ${c.name}`, async () => {
    const entry = c.reject ? { reject: c.reject } : { reply: c.reply };
    const p = await ui.open({ storage: signedIn(c.storage), host: { status: [entry] } });
    await until(p.page, () => window.__calls.length === 1);
    await waitStatus(p, c.want.sub);
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    assert.deepEqual(await statusCard(p), c.want);
    assert.deepEqual(await p.alerts(), []);
    await p.close();
  });
}

// A record of the user's proxy settings that the host's start could not read: the host
// switched the proxy off and says so in the status reply; the page shows it, once, beside
// the state it reports.
test('start-up: the host\'s notice about the proxy settings shows in a message box', async () => {
  const notice = '代理设置记录已损坏：已关闭系统代理，原记录另存为 proxy-before.damaged.txt';
  const p = await ui.open({
    storage: signedIn(),
    host: { status: [{ reply: { running: false, proxy_enabled: false, local_socks: null, local_http: null, notice } }] },
  });
  await until(p.page, () => window.__alerts.length === 1);
  assert.deepEqual(await p.alerts(), [notice]);
  assert.deepEqual(await statusCard(p), {
    status: '未连接', sub: '未连接', dot: 'dot', btn: '连接', btnCls: 'connect-btn', kv: '—', sw: false,
  });
  assert.deepEqual(await p.calls(), [{ cmd: 'status', args: null }]);
  await p.close();
});

test('start-up: host reports a running engine with no choice: sub-line names 自动', async () => {
  const cfg = { outbounds: [{ type: 'direct', tag: 'direct' }] };
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify(cfg) }),
    host: { status: [{ reply: { running: true, proxy_enabled: false, local_socks: LISTENER, local_http: LISTENER } }] },
  });
  await waitStatus(p, '已连接 · 自动');
  // The restored running flag makes the button stop the engine.
  await p.page.click('#connectBtn');
  await waitStatus(p, '已断开');
  assert.deepEqual((await p.calls()).map((c) => c.cmd), ['status', 'stop_singbox']);
  await p.close();
});

const corrupt = [
  { name: 'ks.user not JSON', storage: { 'ks.user': '{broken' }, user: '已登录', rows: 3 },
  { name: 'ks.subConfig not JSON', storage: { 'ks.subConfig': 'not json at all' }, user: 'alice', rows: 0 },
  { name: 'both not JSON', storage: { 'ks.user': 'x', 'ks.subConfig': '{"outbounds": [' }, user: '已登录', rows: 0 },
  { name: 'user without names', storage: { 'ks.user': '{"id": 7}' }, user: '已登录', rows: 3 },
  { name: 'user by e-mail', storage: { 'ks.user': '{"email": "bob@example.com"}' }, user: 'bob@example.com', rows: 3 },
  { name: 'user "null"', storage: { 'ks.user': 'null' }, user: '已登录', rows: 3 },
];
for (const c of corrupt) {
  test(`start-up with stored ${c.name}`, async () => {
    const p = await ui.open({ storage: signedIn(c.storage) });
    await shown(p, 'main');
    await until(p.page, () => window.__calls.length === 1);
    assert.equal(await p.text('#userName'), c.user);
    assert.equal((await rows(p.page)).length, c.rows);
    if (c.rows === 0) assert.equal(await p.text('#nodeList'), '未订阅 · 点击「刷新订阅」');
    await p.close();
  });
}

test('start-up: a hostile user name is shown as text', async () => {
  const name = '<img src=x onerror="window.__pwned=1">`${1}`';
  const p = await ui.open({ storage: signedIn({ 'ks.user': JSON.stringify({ username: name }) }) });
  await shown(p, 'main');
  assert.equal(await p.text('#userName'), name);
  assert.equal(await p.page.locator('#userName *').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

const blocked = [
  { name: 'JavaScript disabled', js: false },
  { name: 'app.js fails to load', blockScript: true },
];
for (const c of blocked) {
  test(`page without its script (${c.name}) shows the sign-in view only`, async () => {
    const b = c.js === false ? await launchBrowser({ javaScriptEnabled: false }) : ui.browser;
    const p = await openPage(b, ui.server.base, { storage: signedIn(), blockScript: c.blockScript, load: false });
    await p.page.goto(`${ui.server.base}/index.html`);
    assert.equal(await p.page.locator('#loginView').isVisible(), true);
    assert.equal(await p.page.locator('#mainView').isVisible(), false);
    assert.equal(await p.text('#statusSub'), '点击下面按钮连接');
    await p.close();
    if (b !== ui.browser) await b.close();
  });
}
