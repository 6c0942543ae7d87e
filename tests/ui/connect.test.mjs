import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  happyControlPlane, signedIn, until, untilView, shown, statusCard, waitStatus, rows, sampleConfig, reply, CP, useBrowser,
} from './harness.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();

const ON = { running: true, proxy_enabled: true, local_socks: LISTENER, local_http: LISTENER };
const OFF = { running: true, proxy_enabled: false, local_socks: LISTENER, local_http: LISTENER };

// Opens the main view of a signed-in user and waits for the start-up's status request.
async function ready(storage = {}, opts = {}) {
  const p = await ui.open({ storage: signedIn(storage), ...opts });
  await until(p.page, () => window.__calls.length >= 1);
  await waitStatus(p, '未连接');
  return p;
}

// Host calls after the start-up's status request, with start_singbox's document parsed.
async function hostCalls(p) {
  return (await p.calls()).slice(1).map(({ cmd, args }) =>
    cmd === 'start_singbox' ? { cmd, config: JSON.parse(args.req.config_json), keys: Object.keys(args) } : { cmd, args },
  );
}

const CONNECTED = (tag) => ({
  status: '已连接', sub: `已连接 · ${tag}`, dot: 'dot connected', btn: '断开',
  btnCls: 'connect-btn connected', kv: LISTENER, sw: true,
});
const withFinal = (cfg, tag) => ({ ...cfg, route: { ...cfg.route, final: tag } });

const connects = [
  {
    name: 'chosen node becomes route.final, then the proxy is switched on',
    storage: { 'ks.selectedTag': 'US-Seattle' },
    calls: [
      { cmd: 'start_singbox', config: withFinal(sampleConfig(), 'US-Seattle'), keys: ['req'] },
      { cmd: 'set_system_proxy', args: { enable: true } },
    ],
    display: CONNECTED('US-Seattle'),
  },
  {
    name: 'the reply already reports the proxy on: no proxy call, switch still checked',
    storage: { 'ks.selectedTag': 'auto' },
    host: { start_singbox: [{ reply: ON }] },
    calls: [{ cmd: 'start_singbox', config: withFinal(sampleConfig(), 'auto'), keys: ['req'] }],
    display: CONNECTED('auto'),
  },
  {
    name: 'no route in the document: none is added',
    storage: {
      'ks.subConfig': JSON.stringify({ outbounds: [{ type: 'vless', tag: 'JP-1', server: 'a' }] }),
      'ks.selectedTag': 'JP-1',
    },
    calls: [
      { cmd: 'start_singbox', config: { outbounds: [{ type: 'vless', tag: 'JP-1', server: 'a' }] }, keys: ['req'] },
      { cmd: 'set_system_proxy', args: { enable: true } },
    ],
    display: CONNECTED('JP-1'),
  },
  {
    name: 'no chosen node: the document goes unchanged and the sub-line says 自动',
    storage: { 'ks.subConfig': JSON.stringify({ outbounds: [{ type: 'direct', tag: 'd' }], route: { final: 'd' } }) },
    calls: [
      { cmd: 'start_singbox', config: { outbounds: [{ type: 'direct', tag: 'd' }], route: { final: 'd' } }, keys: ['req'] },
      { cmd: 'set_system_proxy', args: { enable: true } },
    ],
    display: CONNECTED('自动'),
  },
  {
    name: 'a chosen tag that the document no longer holds is still named',
    storage: { 'ks.selectedTag': 'gone' },
    calls: [
      { cmd: 'start_singbox', config: withFinal(sampleConfig(), 'gone'), keys: ['req'] },
      { cmd: 'set_system_proxy', args: { enable: true } },
    ],
    display: CONNECTED('gone'),
  },
];
for (const c of connects) {
  test(`connect: ${c.name}`, async () => {
    const p = await ready(c.storage, { host: c.host });
    const cached = (await p.storage())['ks.subConfig'];
    await p.page.click('#connectBtn');
    await untilView(p, (v) => v.sub.startsWith('已连接'));
    assert.deepEqual(await hostCalls(p), c.calls);
    assert.deepEqual(await statusCard(p), c.display);
    assert.equal((await p.storage())['ks.subConfig'], cached, 'the cached document is never changed');
    assert.deepEqual(await p.alerts(), []);
    await p.close();
  });
}

test('connect: the connecting state shows while the engine starts', async () => {
  const p = await ready({ 'ks.selectedTag': 'auto' }, { host: { start_singbox: [{ hold: 'start' }] } });
  await p.page.click('#connectBtn');
  await until(p.page, () => window.__calls.length === 2);
  assert.deepEqual(await statusCard(p), {
    status: '连接中...', sub: '正在启动 sing-box...', dot: 'dot connecting', btn: '连接',
    btnCls: 'connect-btn', kv: '—', sw: false,
  });
  await p.release('start');
  await waitStatus(p, '已连接 · auto');
  await p.close();
});

const failedStarts = [
  {
    name: 'start_singbox rejects',
    host: { start_singbox: [{ reject: 'sing-box.exe not found' }] },
    alert: '无法启动 sing-box：\nsing-box.exe not found',
    calls: ['start_singbox'],
    retry: 'start_singbox',
  },
  {
    name: 'switching the proxy on fails: the engine is stopped again',
    host: { set_system_proxy: [{ reject: '拒绝访问。 (os error 5)' }] },
    alert: '无法启动 sing-box：\n拒绝访问。 (os error 5)',
    calls: ['start_singbox', 'set_system_proxy', 'stop_singbox'],
    retry: 'start_singbox',
  },
  {
    name: 'switching the proxy on fails and so does the stop',
    host: { set_system_proxy: [{ reject: 'denied' }], stop_singbox: [{ reject: 'stuck' }] },
    alert: '无法启动 sing-box：\ndenied',
    calls: ['start_singbox', 'set_system_proxy', 'stop_singbox'],
    retry: 'start_singbox',
    consoleError: /stuck/,
  },
];
for (const c of failedStarts) {
  test(`failed start: ${c.name}`, async () => {
    const p = await ready({ 'ks.selectedTag': 'auto' }, { host: c.host });
    await p.page.click('#connectBtn');
    await until(p.page, () => window.__alerts.length === 1);
    assert.deepEqual(await p.alerts(), [c.alert]);
    assert.deepEqual((await hostCalls(p)).map((x) => x.cmd), c.calls);
    assert.deepEqual(await statusCard(p), {
      status: '未连接', sub: '启动失败', dot: 'dot', btn: '连接', btnCls: 'connect-btn', kv: '—', sw: false,
    });
    if (c.consoleError) assert.match((await p.consoleErrors()).join('\n'), c.consoleError);
    // the page does not believe an engine runs: the next click starts again
    await p.page.click('#connectBtn');
    await until(p.page, (n) => window.__calls.length > n, c.calls.length + 1);
    assert.equal((await hostCalls(p))[c.calls.length].cmd, c.retry);
    await p.close();
  });
}

test('connect without a cached document fetches it first', async () => {
  const storage = signedIn({});
  delete storage['ks.subConfig'];
  const p = await ui.open({ storage });
  await until(p.page, () => window.__calls.length >= 1);
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · auto');
  assert.deepEqual(p.cpLog.map((r) => r.path), ['/api/v1/me/profile', '/api/v1/me/subscription', '/sub/tok123']);
  assert.deepEqual((await hostCalls(p)).map((x) => x.cmd), ['start_singbox', 'set_system_proxy']);
  assert.equal((await hostCalls(p))[0].config.route.final, 'auto');
  await p.close();
});

test('connect without a cached document whose fetch fails: only the message box', async () => {
  const storage = signedIn({});
  delete storage['ks.subConfig'];
  const cp = happyControlPlane();
  cp['GET /api/v1/me/subscription'] = () => reply.json(401, { detail: 'Not authenticated' });
  const p = await ui.open({ storage, cp });
  await until(p.page, () => window.__calls.length >= 1);
  await p.page.click('#connectBtn');
  await until(p.page, () => window.__alerts.length === 1);
  assert.deepEqual(await p.alerts(), ['订阅同步失败: Not authenticated']);
  assert.equal(await p.text('#statusSub'), '未连接');
  assert.deepEqual(await hostCalls(p), []);
  assert.equal(await p.display('mainView'), 'flex', 'a 401 here does not sign out');
  await p.close();
});

async function connected(storage, opts) {
  const p = await ready({ 'ks.selectedTag': 'auto', ...storage }, opts);
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · auto');
  return p;
}

const IDLE_STOPPED = { status: '未连接', sub: '已断开', dot: 'dot', btn: '连接', btnCls: 'connect-btn', kv: '—', sw: false };
const stops = [
  {
    name: 'proxy on: stop then proxy off',
    calls: [{ cmd: 'stop_singbox', args: null }, { cmd: 'set_system_proxy', args: { enable: false } }],
  },
  {
    name: 'proxy switched off meanwhile: no proxy call',
    before: async (p) => {
      await p.page.click('.switch');
      await until(p.page, () => window.__calls.length === 4);
    },
    skip: 1,
    calls: [{ cmd: 'stop_singbox', args: null }],
  },
  {
    // no message box, but the switch goes on showing the proxy that the host still has on
    name: 'proxy off fails: no message, the switch stays on',
    host: { set_system_proxy: [{}, { reject: 'denied' }] },
    calls: [{ cmd: 'stop_singbox', args: null }, { cmd: 'set_system_proxy', args: { enable: false } }],
    display: { ...IDLE_STOPPED, sw: true },
  },
  {
    name: 'stop fails: console error, no proxy call',
    host: { stop_singbox: [{ reject: 'no engine handle' }] },
    calls: [{ cmd: 'stop_singbox', args: null }],
    consoleError: /no engine handle/,
  },
];
for (const c of stops) {
  test(`disconnect: ${c.name}`, async () => {
    const p = await connected({}, { host: c.host });
    if (c.before) await c.before(p);
    const n = 3 + (c.skip || 0);
    await p.page.click('#connectBtn');
    await waitStatus(p, '已断开');
    const calls = (await p.calls()).slice(n);
    assert.deepEqual(calls, c.calls);
    assert.deepEqual(await statusCard(p), c.display || IDLE_STOPPED);
    assert.deepEqual(await p.alerts(), []);
    if (c.consoleError) assert.match((await p.consoleErrors()).join('\n'), c.consoleError);
    await p.close();
  });
}

test('disconnect: the stopping state shows while the engine stops', async () => {
  const p = await connected({}, { host: { stop_singbox: [{ hold: 'stop' }] } });
  await p.page.click('#connectBtn');
  await until(p.page, () => window.__calls.length === 4);
  assert.equal(await p.text('#statusText'), '连接中...');
  assert.equal(await p.text('#statusSub'), '正在停止...');
  assert.equal(await p.cls('#statusDot'), 'dot connecting');
  await p.release('stop');
  await waitStatus(p, '已断开');
  await p.close();
});

test('switching node while connected restarts the engine with the new final route', async () => {
  const p = await connected({}, { host: { start_singbox: [{}, { reply: ON }] } });
  await p.page.click('.node-row[data-tag="JP-Tokyo-01"]');
  await waitStatus(p, '已连接 · JP-Tokyo-01');
  const calls = (await hostCalls(p)).slice(2);
  assert.deepEqual(calls, [{ cmd: 'start_singbox', config: withFinal(sampleConfig(), 'JP-Tokyo-01'), keys: ['req'] }]);
  assert.deepEqual((await rows(p.page)).filter((r) => r.cls.includes('selected')).map((r) => r.tag), ['JP-Tokyo-01']);
  assert.equal((await p.storage())['ks.selectedTag'], 'JP-Tokyo-01');
  await p.close();
});

test('switching node while connected switches a proxy that was turned off back on', async () => {
  const p = await connected({}, { host: { start_singbox: [{}, { reply: OFF }] } });
  await p.page.click('.switch');
  await until(p.page, () => window.__calls.length === 4);
  assert.equal(await p.page.isChecked('#sysProxyToggle'), false);
  await p.page.click('.node-row[data-tag="US-Seattle"]');
  await waitStatus(p, '已连接 · US-Seattle');
  const cmds = (await hostCalls(p)).map((x) => x.cmd + (x.args ? JSON.stringify(x.args) : ''));
  assert.deepEqual(cmds, [
    'start_singbox', 'set_system_proxy{"enable":true}', 'set_system_proxy{"enable":false}',
    'start_singbox', 'set_system_proxy{"enable":true}',
  ]);
  assert.equal(await p.page.isChecked('#sysProxyToggle'), true);
  await p.close();
});

test('choosing a node while disconnected starts nothing', async () => {
  const p = await ready({ 'ks.selectedTag': 'auto' });
  await p.page.click('.node-row[data-tag="US-Seattle"]');
  await until(p.page, () => localStorage.getItem('ks.selectedTag') === 'US-Seattle');
  assert.deepEqual(await hostCalls(p), []);
  await p.close();
});

const switches = [
  { name: 'on while disconnected', clicks: 1, host: {}, calls: [{ enable: true }], checked: true, alerts: [] },
  { name: 'on then off', clicks: 2, host: {}, calls: [{ enable: true }, { enable: false }], checked: false, alerts: [] },
  {
    name: 'failure sets the switch back',
    clicks: 1,
    host: { set_system_proxy: [{ reject: '注册表写入失败 (os error 5)' }] },
    calls: [{ enable: true }],
    checked: false,
    alerts: ['注册表写入失败 (os error 5)'],
  },
];
for (const c of switches) {
  test(`system-proxy switch: ${c.name}`, async () => {
    const p = await ready({}, { host: c.host });
    for (let i = 0; i < c.clicks; i++) {
      await p.page.click('.switch');
      await until(p.page, (n) => window.__calls.length === n, i + 2);
    }
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    assert.deepEqual((await hostCalls(p)).map((x) => x.args), c.calls);
    assert.equal(await p.page.isChecked('#sysProxyToggle'), c.checked);
    assert.deepEqual(await p.alerts(), c.alerts);
    assert.equal(await p.text('#kvLocal'), '—');
    await p.close();
  });
}

const signOuts = [
  {
    name: 'while connected with the proxy on',
    connect: true,
    calls: ['stop_singbox', 'set_system_proxy{"enable":false}'],
  },
  {
    name: 'while connected, the stop failing: the proxy is switched off all the same',
    connect: true,
    host: { stop_singbox: [{ reject: 'x' }] },
    calls: ['stop_singbox', 'set_system_proxy{"enable":false}'],
  },
  {
    name: 'while connected, stop and proxy-off failing: signed out all the same',
    connect: true,
    host: { stop_singbox: [{ reject: 'x' }], set_system_proxy: [{}, { reject: 'y' }] },
    calls: ['stop_singbox', 'set_system_proxy{"enable":false}'],
  },
  {
    name: 'disconnected with the proxy on',
    proxyOn: true,
    calls: ['set_system_proxy{"enable":false}'],
  },
  { name: 'disconnected with the proxy off', calls: [] },
];
for (const c of signOuts) {
  test(`sign-out ${c.name}`, async () => {
    const p = c.connect ? await connected({}, { host: c.host }) : await ready({ 'ks.selectedTag': 'auto' }, { host: c.host });
    if (c.proxyOn) {
      await p.page.click('.switch');
      await until(p.page, () => window.__calls.length === 2);
    }
    // the sign-in view is hidden here; the e-mail field keeps what it held before, the password does not
    await p.page.evaluate(() => {
      document.getElementById('email').value = 'kept@example.com';
      document.getElementById('password').value = 'pw';
    });
    const n = (await p.calls()).length;
    await p.page.click('text=退出');
    await shown(p, 'login');
    const cmds = (await p.calls()).slice(n).map((x) => x.cmd + (x.args ? JSON.stringify(x.args) : ''));
    assert.deepEqual(cmds, c.calls);
    assert.deepEqual(await p.storage(), { 'ks.apiBase': CP });
    assert.equal(await p.page.inputValue('#apiBase'), CP);
    assert.equal(await p.page.inputValue('#email'), 'kept@example.com');
    assert.equal(await p.page.inputValue('#password'), '');
    assert.equal(await p.display('mainView'), 'none');
    assert.equal(await p.page.isChecked('#sysProxyToggle'), false);
    assert.deepEqual(await p.alerts(), []);
    // signed out for good: the next load shows the sign-in view
    await p.page.reload();
    await shown(p, 'login');
    assert.equal(await p.page.inputValue('#apiBase'), CP);
    await p.close();
  });
}

test('sign in again after sign-out starts from a clean state', async () => {
  const p = await connected({});
  await p.page.click('text=退出');
  await shown(p, 'login');
  await p.page.fill('#email', 'alice@example.com');
  await p.page.fill('#password', 'pw');
  await p.page.click('#loginBtn');
  await shown(p, 'main');
  assert.deepEqual(await statusCard(p), {
    status: '未连接', sub: '未连接', dot: 'dot', btn: '连接', btnCls: 'connect-btn', kv: '—', sw: false,
  });
  assert.equal(await p.text('#kvSubUrl'), `${CP}/sub/<token>`);
  await p.close();
});
