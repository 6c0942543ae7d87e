// A hostile control plane: a `detail` that is not text, bytes that are not UTF-8, a reply
// that trickles or never comes, a subscription document of 100 MB. Each ends with a clear
// message, the page goes on answering clicks meanwhile, and nothing is lost from storage.
// Replies that a route cannot give (slow ones, large ones) come from a server of this test on
// loopback. The requests' time limits are timers that the harness holds: the test fires them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  happyControlPlane, signedIn, signIn, until, rows, reply, CP, useBrowser,
} from './harness.mjs';

const ui = useBrowser();

const TIMED_OUT = '服务器响应超时';
const CONTROL_PLANE_REDIRECTED = '控制面地址发生了重定向，已拒绝：请填写服务的最终地址';
const DOCUMENT_REDIRECTED = '订阅地址发生了重定向，已拒绝：服务需要直接给出订阅的最终地址';
const MB = 1024 * 1024;

const loginDone = (p) => until(p.page, () => !document.getElementById('loginBtn').disabled);
const alerted = (p) => until(p.page, () => window.__alerts.length === 1);
const tags = async (p) => (await rows(p.page)).map((r) => r.tag);
const bytes = (...parts) => Buffer.concat(parts.map((x) => (typeof x === 'string' ? Buffer.from(x) : Buffer.from(x))));
const raw = (status, body) => ({ status, body, headers: {} });

// ---------- replies that the route gives at once ----------

const validation = [{ loc: ['body', 'email'], msg: 'field required', type: 'value_error.missing' }];
// "服务器错误" in GBK, as an error page of a misconfigured gateway might send it
const GBK = [0xb7, 0xfe, 0xce, 0xf1, 0xc6, 0xf7, 0xb4, 0xed, 0xce, 0xf3];

const replies = [
  {
    name: 'a detail that is a list (a validation error) shows its JSON text',
    at: 'sign-in',
    cp: { 'POST /api/v1/auth/login': () => reply.json(422, { detail: validation }) },
    want: JSON.stringify(validation),
  },
  {
    name: 'a detail that is an object shows its JSON text',
    at: 'sign-in',
    cp: { 'POST /api/v1/auth/login': () => reply.json(403, { detail: { code: 'locked', message: '账户已锁定' } }) },
    want: '{"code":"locked","message":"账户已锁定"}',
  },
  {
    name: 'a detail that is an empty list says nothing: the status shows',
    at: 'sign-in',
    cp: { 'POST /api/v1/auth/login': () => reply.json(422, { detail: [] }) },
    want: 'HTTP 422',
  },
  {
    name: 'a sign-in reply with bytes that are not UTF-8 is refused',
    at: 'sign-in',
    cp: {
      'POST /api/v1/auth/login': () =>
        raw(200, bytes('{"access_token":"tok-', [0xff, 0xfe], '","user":{"username":"alice"}}')),
    },
    want: '服务返回的内容不是有效的 UTF-8 文本',
  },
  {
    name: 'an error page that is not UTF-8 shows its status',
    at: 'sign-in',
    cp: { 'POST /api/v1/auth/login': () => raw(502, bytes(GBK)) },
    want: 'HTTP 502',
  },
  {
    name: 'a refused subscription whose detail is an object shows its JSON text',
    at: 'refresh',
    cp: { 'GET /api/v1/me/subscription': () => reply.json(503, { detail: { reason: 'maintenance', retry: 60 } }) },
    want: '{"reason":"maintenance","retry":60}',
  },
  {
    name: 'a subscription reply with bytes that are not UTF-8 is refused',
    at: 'refresh',
    cp: { 'GET /api/v1/me/subscription': () => raw(200, bytes('{"formats":{"singbox":{"url":"', [0xc3, 0x28], '"}}}')) },
    want: '服务返回的内容不是有效的 UTF-8 文本',
  },
  {
    name: 'a document with bytes that are not UTF-8 is refused',
    at: 'refresh',
    cp: {
      'GET /sub/tok123': () =>
        raw(200, bytes('{"outbounds":[{"type":"vless","tag":"JP-', GBK, '","server":"a"}]}')),
    },
    want: '订阅内容不是有效的 UTF-8 文本',
  },
];

for (const c of replies) {
  test(`${c.at}: ${c.name}`, async () => {
    const storage = c.at === 'sign-in' ? { 'ks.apiBase': CP } : signedIn({ 'ks.selectedTag': 'auto' });
    const p = await ui.open({ storage, cp: { ...happyControlPlane(), ...c.cp } });
    if (c.at === 'sign-in') {
      await signIn(p);
      await loginDone(p);
      assert.equal(await p.text('#loginErr'), c.want);
      assert.deepEqual(await p.alerts(), []);
    } else {
      await until(p.page, () => window.__calls.length === 1 && document.querySelectorAll('.node-row').length === 3);
      await p.page.click('text=🔄 刷新订阅');
      await refreshFailed(p, c.want);
    }
    assert.deepEqual(await p.storage(), storage);
    await p.close();
  });
}

// ---------- replies from a server of this test ----------

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type',
  'Access-Control-Allow-Methods': 'GET, POST',
};

// Each request is answered by routes[path](req, res, seen), where `seen` records what the
// test waits for: that the request came, how much was sent, and when the client went away.
function startServer(routes) {
  const log = [];
  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return;
    }
    const seen = { path: req.url, sent: 0, closed: false };
    log.push(seen);
    res.on('close', () => { seen.closed = true; });
    const route = routes[req.url];
    if (route) route(req, res, seen);
    else {
      res.writeHead(404, CORS);
      res.end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        log,
        close() {
          server.closeAllConnections();
          return new Promise((r) => server.close(r));
        },
      });
    });
  });
}

// Headers, a first piece, then one byte every 50 ms for as long as the client listens.
function trickle(first) {
  return (req, res, seen) => {
    res.writeHead(200, { ...CORS, 'Content-Type': 'application/json' });
    res.write(first);
    seen.sent = first.length;
    const drip = setInterval(() => {
      res.write(' ');
      seen.sent++;
    }, 50);
    res.on('close', () => clearInterval(drip));
  };
}

// Accepts the request and never answers it.
function silent() {
  return () => {};
}

// A valid document of `total` bytes: a node, then padding. After `pauseAt` bytes the server
// waits for the test's gate; it sends only as fast as the client reads.
function hugeDocument(total, pauseAt) {
  let open;
  const gate = new Promise((r) => { open = r; });
  const head = '{"outbounds":[{"type":"vless","tag":"BIG-1","server":"b"}],"padding":"';
  const tail = '"}';
  const chunk = Buffer.alloc(MB, 'x');
  const handler = async (req, res, seen) => {
    res.writeHead(200, { ...CORS, 'Content-Type': 'application/json', 'Content-Length': total });
    const closed = new Promise((r) => res.once('close', r));
    const write = (buf) => {
      seen.sent += buf.length;
      if (res.write(buf)) return Promise.resolve();
      return Promise.race([new Promise((r) => res.once('drain', r)), closed]);
    };
    await write(Buffer.from(head));
    let padding = total - head.length - tail.length;
    while (padding > 0 && !seen.closed) {
      if (seen.sent >= pauseAt) await Promise.race([gate, closed]);
      const n = Math.min(padding, chunk.length);
      await write(chunk.subarray(0, n));
      padding -= n;
    }
    if (!seen.closed) res.end(tail);
  };
  return { handler, open: () => open() };
}

// Sends the client on to the test's server, where nothing may arrive.
function redirect(status) {
  return (req, res) => {
    res.writeHead(status, { ...CORS, Location: `${server.origin}/landed` });
    res.end();
  };
}

const big = hugeDocument(100_000_000, 8 * MB);
let server;
let redirector;
before(async () => {
  redirector = await startServer({ '/api/v1/auth/login': redirect(307) });
  server = await startServer({
    '/doc/moved': redirect(302),
    '/api/v1/auth/login': trickle('{"access_token":"tok-'),
    '/api/v1/me/profile': (req, res) => {
      res.writeHead(200, { ...CORS, 'Content-Type': 'application/json' });
      res.end('{}');
    },
    '/api/v1/me/subscription': silent(),
    '/doc/trickle': trickle('{"outbounds":['),
    '/doc/huge': big.handler,
  });
});
after(async () => {
  big.open();
  await server?.close();
  await redirector?.close();
});

const pause = () => new Promise((r) => setTimeout(r, 10));

// The request for `path` as the server saw it, once it has come.
async function requestSeen(path) {
  for (;;) {
    const seen = server.log.findLast((s) => s.path === path);
    if (seen) return seen;
    await pause();
  }
}

// The page reaches the test's server, and no other address beyond the harness's.
const open = (storage, cp = happyControlPlane()) =>
  ui.open({ storage, cp, pass: [server.origin, redirector.origin] });

// The main view with a cached document. The subscription request goes to the test's server
// with `ownApi`, else its reply names the document at `doc` on that server.
async function mainView({ doc, ownApi }) {
  const cp = happyControlPlane();
  cp['GET /api/v1/me/subscription'] = () =>
    reply.json(200, { formats: { singbox: { url: `${server.origin}${doc}` } } });
  const storage = signedIn({ 'ks.selectedTag': 'auto', ...(ownApi ? { 'ks.apiBase': server.origin } : {}) });
  const p = await open(storage, cp);
  await until(p.page, () => window.__calls.length === 1 && window.__bodiesRead === 1
    && document.querySelectorAll('.node-row').length === 3);
  return { p, storage };
}

// The page still answers a click while the request is under way: the switch goes to the host.
async function stillAnswers(p) {
  await p.page.click('.switch');
  await until(p.page, () => window.__calls.some((c) => c.cmd === 'set_system_proxy')
    && document.getElementById('sysProxyToggle').checked);
}

// The refresh's message box, with the node list as it was.
async function refreshFailed(p, message) {
  await alerted(p);
  assert.deepEqual(await p.alerts(), [`订阅同步失败: ${message}`]);
  assert.deepEqual(await tags(p), ['JP-Tokyo-01', 'auto', 'US-Seattle']);
}

const slow = [
  { name: 'a sign-in reply that trickles', path: '/api/v1/auth/login' },
  { name: 'a subscription request that is never answered', path: '/api/v1/me/subscription', refresh: { ownApi: true } },
  { name: 'a document that trickles', path: '/doc/trickle', refresh: { doc: '/doc/trickle' } },
];
for (const c of slow) {
  test(`${c.name}: its time limit ends it with "${TIMED_OUT}"`, async () => {
    let p;
    let storage = {};
    if (c.refresh) {
      ({ p, storage } = await mainView(c.refresh));
      await p.page.click('text=🔄 刷新订阅');
      await stillAnswers(p);
    } else {
      p = await open(storage);
      await signIn(p, { api: server.origin });
    }
    const seen = await requestSeen(c.path);
    assert.equal(seen.closed, false, 'the request is still under way when its time is up');
    assert.ok((await p.timers()).length >= 1, 'a time limit is armed');
    await p.fireTimers();
    if (c.refresh) {
      await refreshFailed(p, TIMED_OUT);
    } else {
      await loginDone(p);
      assert.equal(await p.text('#loginErr'), TIMED_OUT);
      assert.equal(await p.display('loginView'), 'flex');
    }
    // the page gave up the request: the server sees the client go
    while (!seen.closed) await pause();
    assert.deepEqual(await p.storage(), storage);
    await p.close();
  });
}

test('a 100 MB document: the window answers while it arrives, then it is refused unread to its end', async () => {
  const { p, storage } = await mainView({ doc: '/doc/huge' });
  await p.page.click('text=🔄 刷新订阅');
  const seen = await requestSeen('/doc/huge');
  while (seen.sent < 8 * MB) await pause();
  await stillAnswers(p);
  big.open();
  await refreshFailed(p, '订阅文件过大（超过 32 MB）');
  assert.deepEqual(await p.storage(), storage);
  while (!seen.closed) await pause();
  assert.ok(seen.sent < 100_000_000, `the transfer is cut off (${seen.sent} bytes sent)`);
  await p.close();
});

// The address check judges the address the page sends to; a redirect would send the password
// or fetch the document somewhere it never judged.
test('a control plane that redirects the sign-in: refused, the password goes nowhere else', async () => {
  const p = await open({});
  await signIn(p, { api: redirector.origin });
  await loginDone(p);
  assert.equal(await p.text('#loginErr'), CONTROL_PLANE_REDIRECTED);
  assert.equal(await p.display('loginView'), 'flex');
  assert.deepEqual(redirector.log.map((s) => s.path), ['/api/v1/auth/login']);
  assert.ok(!server.log.some((s) => s.path === '/landed'), 'the redirect was not followed');
  assert.deepEqual(await p.storage(), {});
  await p.close();
});

test('a subscription document that redirects: refused, the list stays as it was', async () => {
  const { p, storage } = await mainView({ doc: '/doc/moved' });
  await p.page.click('text=🔄 刷新订阅');
  await refreshFailed(p, DOCUMENT_REDIRECTED);
  assert.ok(server.log.some((s) => s.path === '/doc/moved'));
  assert.ok(!server.log.some((s) => s.path === '/landed'), 'the redirect was not followed');
  assert.deepEqual(await p.storage(), storage);
  await p.close();
});
