import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  happyControlPlane, signIn, until, shown, rows, reply, CP, SUB_URL, useBrowser,
} from './harness.mjs';

const ui = useBrowser();

const loginErr = (p) => p.text('#loginErr');
const waitLoginDone = (p) => until(p.page, () => !document.getElementById('loginBtn').disabled);

test('sign-in: happy path reaches the main view with the user and the nodes', async () => {
  const p = await ui.open();
  assert.equal(await p.display('loginView'), 'flex');
  assert.equal(await p.display('mainView'), 'none');
  await signIn(p, { api: `  ${CP}/  `, email: '  alice@example.com ', password: ' pw ' });
  await shown(p, 'main');
  assert.equal(await p.display('loginView'), 'none');
  assert.equal(await p.text('#userName'), 'alice');
  assert.equal(await p.text('#statusText'), '未连接');
  assert.equal(await p.text('#statusSub'), '未连接');
  assert.deepEqual((await rows(p.page)).map((r) => r.tag), ['JP-Tokyo-01', 'auto', 'US-Seattle']);

  const [login, sub, doc] = p.cpLog;
  assert.equal(login.method, 'POST');
  assert.equal(login.url, `${CP}/api/v1/auth/login`);
  assert.deepEqual(JSON.parse(login.body), { email: 'alice@example.com', password: ' pw ' });
  assert.equal(login.headers['content-type'], 'application/json');
  assert.equal(login.headers.authorization, undefined, 'no token is held before the sign-in');
  assert.equal(sub.url, `${CP}/api/v1/me/subscription`);
  assert.equal(sub.headers.authorization, 'Bearer tok-abc');
  assert.equal(sub.headers['content-type'], 'application/json');
  assert.equal(doc.url, SUB_URL);
  assert.equal(doc.headers.authorization, undefined);
  assert.equal(doc.headers['content-type'], undefined);

  const st = await p.storage();
  assert.equal(st['ks.apiBase'], CP);
  assert.equal(st['ks.token'], 'tok-abc');
  assert.deepEqual(JSON.parse(st['ks.user']), { username: 'alice', email: 'alice@example.com' });
  assert.equal(JSON.parse(st['ks.subConfig']).outbounds.length, 6);
  assert.equal(st['ks.selectedTag'], 'auto');
  assert.ok(!Object.values(st).some((v) => v.includes(' pw ')), 'the password is never stored');
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

const failures = [
  { name: 'empty address', fill: { api: '   ' }, want: '请填完整三个字段', sent: 0 },
  { name: 'empty e-mail', fill: { email: '   ' }, want: '请填完整三个字段', sent: 0 },
  { name: 'empty password', fill: { password: '' }, want: '请填完整三个字段', sent: 0 },
  { name: 'detail', login: () => reply.json(401, { detail: '邮箱或密码错误' }), want: '邮箱或密码错误' },
  { name: 'no detail', login: () => reply.json(500, { error: 'x' }), want: 'HTTP 500' },
  { name: 'empty detail', login: () => reply.json(403, { detail: '' }), want: 'HTTP 403' },
  { name: 'empty body', login: () => reply.json(502, ''), want: 'HTTP 502' },
  {
    name: 'non-JSON body',
    login: () => reply.json(502, '<html>Bad Gateway</html>', { 'Content-Type': 'text/html' }),
    want: '<html>Bad Gateway</html>',
  },
  { name: 'no response', login: () => 'abort', want: 'Failed to fetch' },
  { name: 'empty message', login: () => reply.json(400, { detail: 0 }), want: 'HTTP 400' },
  {
    name: 'hostile detail shown as text',
    login: () => reply.json(401, { detail: '"><img src=x onerror=alert(1)>' }),
    want: '"><img src=x onerror=alert(1)>',
  },
];

for (const c of failures) {
  test(`sign-in failure: ${c.name}`, async () => {
    const cp = happyControlPlane();
    if (c.login) cp['POST /api/v1/auth/login'] = c.login;
    const p = await ui.open({ cp });
    await signIn(p, c.fill);
    await waitLoginDone(p);
    await until(p.page, () => document.getElementById('loginErr').textContent !== '');
    assert.equal(await loginErr(p), c.want);
    assert.equal(await p.page.locator('#loginErr *').count(), 0, 'the error line holds text only');
    assert.equal(await p.display('loginView'), 'flex');
    assert.equal(await p.display('mainView'), 'none');
    assert.equal(await p.page.locator('#loginBtn').isEnabled(), true);
    if (c.sent === 0) assert.equal(p.cpLog.length, 0);
    const st = await p.storage();
    assert.equal(st['ks.token'], undefined, 'nothing is stored after a failed sign-in');
    assert.deepEqual(await p.alerts(), []);
    await p.close();
  });
}

test('sign-in: a failure with an empty message shows 登录失败', async () => {
  // A sign-in reply that is not an object fails in the script with an empty message.
  const cp = happyControlPlane();
  const p = await ui.open({ cp });
  await p.page.evaluate(() => {
    const orig = window.fetch;
    window.fetch = (...a) => (String(a[0]).endsWith('/login') ? Promise.reject(new Error('')) : orig(...a));
  });
  await signIn(p);
  await waitLoginDone(p);
  assert.equal(await loginErr(p), '登录失败');
  await p.close();
});

const addresses = [
  { typed: `  ${CP}/  `, used: CP },
  { typed: `${CP}//`, used: `${CP}/` },
  { typed: `\t${CP}\n`, used: CP },
];
for (const a of addresses) {
  test(`sign-in: address ${JSON.stringify(a.typed)} is used as ${JSON.stringify(a.used)}`, async () => {
    const p = await ui.open();
    await signIn(p, { api: a.typed });
    await waitLoginDone(p);
    assert.equal((await p.storage())['ks.apiBase'], a.used);
    // api() strips one more trailing "/", so the request address is the same in both cases
    assert.equal(p.cpLog[0].url, `${CP}/api/v1/auth/login`);
    await p.close();
  });
}

test('sign-in: the trimmed address stays in memory when the fields are incomplete', async () => {
  const p = await ui.open();
  await signIn(p, { api: `  ${CP}/ `, password: '' });
  await waitLoginDone(p);
  assert.equal(await loginErr(p), '请填完整三个字段');
  assert.equal((await p.storage())['ks.apiBase'], undefined, 'stored only after the sign-in reply');
  // The held address shows in the subscription row once the main view is drawn.
  await p.page.fill('#password', 'pw');
  await p.page.fill('#apiBase', `${CP}/`);
  await p.page.click('#loginBtn');
  await shown(p, 'main');
  assert.equal(await p.text('#kvSubUrl'), `${CP}/sub/<token>`);
  await p.close();
});

test('sign-in: a reply without access_token stores an empty token and sends no bearer', async () => {
  const cp = happyControlPlane();
  cp['POST /api/v1/auth/login'] = () => reply.json(200, { user: {} });
  const p = await ui.open({ cp });
  await signIn(p);
  await shown(p, 'main');
  assert.equal(await p.text('#userName'), '已登录');
  assert.equal((await p.storage())['ks.token'], '');
  assert.equal(p.cpLog[1].headers.authorization, undefined);
  await p.page.reload();
  await shown(p, 'login');
  assert.equal(await p.display('mainView'), 'none');
  await p.close();
});

const subFailures = [
  { name: 'refused', sub: () => reply.json(401, { detail: 'token expired' }), msg: 'token expired' },
  { name: 'no singbox format', sub: () => reply.json(200, { formats: {} }), msg: /'url'/ },
  {
    name: 'singbox format without url',
    sub: () => reply.json(200, { formats: { singbox: {} } }),
    msg: /formats\.singbox\.url/,
  },
  { name: 'document 404', doc: () => reply.json(404, ''), msg: '订阅拉取失败：HTTP 404' },
  { name: 'document not JSON', doc: () => reply.json(200, 'not json'), msg: /JSON/ },
  { name: 'no response', doc: () => 'abort', msg: 'Failed to fetch' },
];
for (const c of subFailures) {
  test(`sign-in then subscription failure (${c.name}): message box, same text in loginErr`, async () => {
    const cp = happyControlPlane();
    if (c.sub) cp['GET /api/v1/me/subscription'] = c.sub;
    if (c.doc) cp['GET /sub/tok123'] = c.doc;
    const p = await ui.open({ cp });
    await signIn(p);
    await waitLoginDone(p);
    await until(p.page, () => document.getElementById('loginErr').textContent !== '');
    const err = await loginErr(p);
    if (c.msg instanceof RegExp) assert.match(err, c.msg);
    else assert.equal(err, c.msg);
    assert.deepEqual(await p.alerts(), [`订阅同步失败: ${err}`]);
    assert.equal(await p.display('loginView'), 'flex');
    const st = await p.storage();
    assert.equal(st['ks.token'], 'tok-abc');
    assert.equal(st['ks.subConfig'], undefined);
    // The stored sign-in makes the next load go straight to the main view.
    await p.page.reload();
    await shown(p, 'main');
    assert.equal(await p.text('#nodeList'), '未订阅 · 点击「刷新订阅」');
    await p.close();
  });
}

test('sign-in: the button is disabled while the sign-in runs', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const cp = happyControlPlane();
  const ok = cp['POST /api/v1/auth/login'];
  cp['POST /api/v1/auth/login'] = async (req) => { await gate; return ok(req); };
  const p = await ui.open({ cp });
  await p.page.fill('#loginErr', '').catch(() => {});
  await signIn(p);
  await until(p.page, () => document.getElementById('loginBtn').disabled);
  release();
  await shown(p, 'main');
  assert.equal(await p.page.locator('#loginBtn').isEnabled(), true);
  await p.close();
});

test('sign-in: Enter in a field does nothing', async () => {
  const p = await ui.open();
  await p.page.fill('#apiBase', CP);
  await p.page.fill('#email', 'a@b.c');
  await p.page.fill('#password', 'pw');
  await p.page.press('#password', 'Enter');
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(p.cpLog.length, 0);
  await p.close();
});

// Requests the page sends to anywhere but its own server.
function outsideRequests(p) {
  const pageOrigin = new URL(p.page.url()).origin;
  const sent = [];
  p.page.on('request', (req) => {
    if (new URL(req.url()).origin !== pageOrigin) sent.push(req.url());
  });
  return sent;
}

for (const api of ['http://example.test', 'http://10.0.0.1']) {
  test(`sign-in: ${api} would carry the password in the clear and is refused before any request`, async () => {
    const p = await ui.open();
    const sent = outsideRequests(p);
    await signIn(p, { api });
    await waitLoginDone(p);
    assert.match(await loginErr(p), /^控制面地址必须使用 https:\/\//);
    assert.deepEqual(sent, []);
    assert.deepEqual(p.cpLog, []);
    assert.equal(await p.display('loginView'), 'flex');
    await p.close();
  });
}

test('sign-in: https addresses and http on loopback are used', async () => {
  for (const api of ['https://panel.example.test', CP]) {
    const p = await ui.open();
    const sent = outsideRequests(p);
    await signIn(p, { api });
    await waitLoginDone(p);
    // The harness serves only its loopback control plane; the https one is reached and fails.
    assert.ok(sent.includes(`${api}/api/v1/auth/login`), `${api}: ${JSON.stringify(sent)}`);
    await p.close();
  }
});

test('sign-in: a subscription address in the clear is refused before it is fetched', async () => {
  const cp = happyControlPlane();
  const plain = 'http://cdn.example.test/sub/tok123?format=singbox';
  cp['GET /api/v1/me/subscription'] = () => reply.json(200, { formats: { singbox: { url: plain } } });
  const p = await ui.open({ cp });
  const sent = outsideRequests(p);
  await signIn(p);
  await waitLoginDone(p);
  await until(p.page, () => document.getElementById('loginErr').textContent !== '');
  assert.equal(await loginErr(p), `订阅地址必须使用 https://，服务返回的是：${plain}`);
  assert.deepEqual(await p.alerts(), [`订阅同步失败: ${await loginErr(p)}`]);
  assert.ok(!sent.some((u) => u.startsWith('http://cdn.example.test')), JSON.stringify(sent));
  await p.close();
});
