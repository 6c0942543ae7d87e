// The real program (test build) in its real GTK window with the WebKitGTK web view,
// driven through tests/support/driver.mjs under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, waitFor, defaultBinary, webProcesses } from '../support/driver.mjs';
import { makeHome, installUrlRecorder } from '../support/url_recorder.mjs';
import { hostModel } from '../support/host_model.mjs';
import { LISTENER } from '../support/product.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const policy = JSON.parse(readFileSync(path.join(root, 'product.json'), 'utf8')).content_policy;
const skip = existsSync(defaultBinary) ? false : `${defaultBinary} not built`;

let app;
let recorder;
let server;
let serverOrigin;

// A plain http service on a loopback port that is not 80, like a control plane.
function startServer() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      if (req.url === '/page') {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end('<!doctype html><title>elsewhere</title><p>another origin</p>');
        return;
      }
      res.writeHead(200, {
        'content-type': 'application/json',
        'access-control-allow-origin': req.headers.origin || '*',
      });
      res.end(JSON.stringify({ hello: 'control plane', origin: req.headers.origin || null }));
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

// Runs `body` in the page; a rejection comes back as {rejected: <value>}.
const settle = (body) => app.eval(`
  try { return { resolved: await (async () => { ${body} })() }; }
  catch (e) { return { rejected: typeof e === 'string' ? e : String(e && e.message || e) }; }`);

before(async () => {
  if (skip) return;
  server = await startServer();
  serverOrigin = `http://127.0.0.1:${server.address().port}`;
  const home = makeHome();
  recorder = installUrlRecorder(home);
  app = await launch({ home });
});

after(async () => {
  if (app) await app.cleanup();
  if (server) server.close();
});

test('the window opens at 920 x 620, titled, with the page of the host origin', { skip }, async () => {
  const state = await app.window();
  assert.equal(state.visible, true);
  assert.equal(state.title, 'Kestrava');
  assert.deepEqual([state.width, state.height], [920, 620]);
  assert.equal(await app.eval('return location.href'), 'kestrava://localhost/index.html');
  assert.equal(await app.eval('return location.origin'), 'kestrava://localhost');
  const out = path.join(root, 'test-output');
  mkdirSync(out, { recursive: true });
  await app.screenshot(path.join(out, 'window.png'));
});

test('the bridge is in place before the page script runs', { skip }, async () => {
  // The page's host module takes the bridge when it loads; the globals exist only if that worked.
  const found = await app.eval(`return {
    bridge: typeof window.__KESTRAVA__?.core?.invoke,
    pageGlobals: typeof window.doLogin,
    replaceable: (() => { try { window.__KESTRAVA__ = 1; } catch {} return window.__KESTRAVA__ === 1; })(),
  }`);
  assert.deepEqual(found, { bridge: 'function', pageGlobals: 'function', replaceable: false });
});

test('host commands: exact reply, unknown names and bad arguments reject with text', { skip }, async () => {
  const status = await app.eval(
    'return JSON.stringify(await window.__KESTRAVA__.core.invoke("status"))');
  assert.equal(status, '{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}');
  assert.equal(
    await app.eval('return JSON.stringify(await window.__KESTRAVA__.core.invoke("status", {}))'),
    status);

  for (const name of ['Status', 'stop-singbox', 'nope']) {
    const r = await settle(`return await window.__KESTRAVA__.core.invoke(${JSON.stringify(name)})`);
    assert.equal(typeof r.rejected, 'string', name);
    assert.match(r.rejected, new RegExp(name));
  }
  const bad = await settle('return await window.__KESTRAVA__.core.invoke("set_system_proxy", { enable: "yes" })');
  assert.equal(typeof bad.rejected, 'string');
  assert.match(bad.rejected, /enable/);
  const missing = await settle('return await window.__KESTRAVA__.core.invoke("start_singbox", {})');
  assert.match(missing.rejected, /req/);
});

// The page binds its commands from core.commands, and its tests answer them from the host
// model: a command of the host's table that the model lacks (or one the model has and the host
// does not) would leave the page's use of it untested, or tested against a host that is not.
test("core.commands: the host's table, frozen, each as invoke; the page tests' host model has the same", { skip }, async () => {
  const found = await app.eval(`const { core } = window.__KESTRAVA__;
    return {
      names: Object.keys(core.commands),
      frozen: Object.isFrozen(core.commands),
      status: JSON.stringify(await core.commands.status()),
      invoked: JSON.stringify(await core.invoke('status')),
    }`);
  assert.deepEqual([...found.names].sort(), Object.keys(hostModel(LISTENER).commands).sort());
  assert.equal(found.frozen, true);
  assert.equal(found.status, found.invoked);
});

test('the document carries the exact content policy, and the policy is enforced', { skip }, async () => {
  const header = await app.eval(
    'return (await fetch("/index.html")).headers.get("content-security-policy")');
  assert.equal(header, policy);
  const missing = await app.eval('return (await fetch("/nothing-here.js")).status');
  assert.equal(missing, 404);

  const evaluation = await app.eval(`
    const out = {};
    try { out.eval = eval('1 + 1'); } catch (e) { out.eval = e.name; }
    try { out.fn = new Function('return 2')(); } catch (e) { out.fn = e.name; }
    return out;`);
  assert.deepEqual(evaluation, { eval: 'EvalError', fn: 'EvalError' });

  const inline = await app.eval(`
    const button = document.createElement('button');
    button.setAttribute('onclick', 'window.__inlineRan = (window.__inlineRan || 0) + 1');
    document.body.append(button);
    button.click();
    button.remove();
    return window.__inlineRan;`);
  assert.equal(inline, 1);

  const images = await app.eval(`
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('blocked');
      img.src = src;
    });
    return {
      http: await load('${serverOrigin}/pixel.png'),
      data: await load('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'),
    };`);
  assert.deepEqual(images, { http: 'blocked', data: 'loaded' });
});

test('the page reaches an http service on a non-default loopback port, and keeps local storage', { skip }, async () => {
  const reply = await app.eval(`return await (await fetch('${serverOrigin}/api')).json()`);
  assert.deepEqual(reply, { hello: 'control plane', origin: 'kestrava://localhost' });
  assert.equal(await app.eval('localStorage.setItem("probe", "kept"); return localStorage.getItem("probe")'), 'kept');
});

test('alert shows a native message box and does not block; confirm rejects without a box', { skip }, async () => {
  const after = await app.eval('alert("网络错误 <b>1</b>"); return "went on"');
  assert.equal(after, 'went on');
  const dialogs = await waitFor(async () => {
    const shown = await app.dialogs();
    return shown.length ? shown : null;
  }, { what: 'the message box' });
  assert.deepEqual(dialogs.map((d) => [d.text, d.modal]), [['网络错误 <b>1</b>', false]]);
  await app.dismissDialogs();
  await waitFor(async () => (await app.dialogs()).length === 0, { what: 'the box to close' });

  const confirmed = await settle('return await window.confirm("sure?")');
  assert.match(confirmed.rejected, /dialog:confirm.*not allowed/);
  assert.deepEqual(await app.dialogs(), []);
});

test('external open: the address check decides, the default handler opens', { skip }, async () => {
  const table = [
    ['https://ab', true],
    ['https://a', false],
    ['http://example.com/x?y=1', true],
    ['mailto:someone@example.com', true],
    ['tel:0123456', true],
    ['tel:+49123', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['ftp://example.com', false],
  ];
  for (const [url, allowed] of table) {
    const r = await settle(`return await window.__KESTRAVA__.shell.call('opener:open-url', { url: ${JSON.stringify(url)} })`);
    assert.equal('resolved' in r, allowed, `${url}: ${JSON.stringify(r)}`);
  }
  // A _blank link is handed to the opener from a click anywhere inside it.
  await app.eval(`
    const link = document.createElement('a');
    link.href = 'https://example.org/from-link';
    link.target = '_blank';
    link.innerHTML = '<span id="inner-of-link">go</span>';
    document.body.append(link);
    document.getElementById('inner-of-link').click();
    link.remove();
    // Only the nearest enclosing link counts: an inner link without "_blank" inside an
    // outer "_blank" link opens nothing.
    const outer = document.createElement('a');
    outer.href = 'https://example.org/outer-link';
    outer.target = '_blank';
    const inner = document.createElement('a');
    inner.href = '#stay';
    inner.innerHTML = '<span id="inside-inner-link">stay</span>';
    outer.append(inner);
    document.body.append(outer);
    document.getElementById('inside-inner-link').click();
    outer.remove();`);
  const expected = table.filter(([, allowed]) => allowed).map(([url]) => url)
    .concat('https://example.org/from-link');
  const opened = await waitFor(() => {
    const got = recorder.opened();
    return got.length >= expected.length ? got : null;
  }, { what: 'the recorded addresses' });
  assert.deepEqual([...opened].sort(), [...expected].sort());
});

test('window operations: reading is granted, resizing is refused', { skip }, async () => {
  assert.deepEqual(
    await app.eval('return await window.__KESTRAVA__.shell.call("window:inner-size")'),
    { height: 620, width: 920 });
  for (const op of ['window:set-size', 'window:set-position', 'window:set-title']) {
    const r = await settle(`return await window.__KESTRAVA__.shell.call('${op}', { width: 100, height: 100 })`);
    assert.match(r.rejected, /not allowed/, op);
  }
  assert.deepEqual([(await app.window()).width, (await app.window()).height], [920, 620]);
});

test('the window cannot be made smaller than 760 x 500 and can grow', { skip }, async () => {
  await app.resize(400, 300);
  const small = await waitFor(async () => {
    const s = await app.window();
    return s.width !== 920 ? s : null;
  }, { what: 'the resize' });
  assert.deepEqual([small.width, small.height], [760, 500]);
  await app.resize(1000, 700);
  const big = await waitFor(async () => {
    const s = await app.window();
    return s.width === 1000 ? s : null;
  }, { what: 'the window to grow' });
  assert.equal(big.height, 700);
  await app.resize(920, 620);
  await waitFor(async () => (await app.window()).width === 920, { what: 'the size back' });
});

// What the page can send that the host must survive, each answered exactly once: a very
// large argument (while smaller calls go on), nesting beyond the bound, values JSON cannot
// carry, and a lone surrogate.
test('hostile arguments: every invoke is answered once, with the bound or the fault named', { skip }, async () => {
  const outcomes = await app.eval(`
    const invoke = (...a) => window.__KESTRAVA__.core.invoke(...a);
    const outcome = (p) => p.then((v) => ({ ok: JSON.stringify(v) }), (e) => ({ error: String(e) }));
    const big = invoke('status', { pad: 'x'.repeat(50 * 1024 * 1024) });
    const small = await outcome(invoke('status'));
    let deep = []; for (let i = 0; i < 10000; i++) deep = [deep];
    const cyclic = {}; cyclic.self = cyclic;
    return {
      small,
      big: await outcome(big),
      deep: await outcome(invoke('status', { deep })),
      fn: await outcome(invoke('status', { f: () => 1 })),
      bigint: await outcome(invoke('status', { n: 10n })),
      cyclic: await outcome(invoke('status', cyclic)),
      surrogate: await outcome(invoke('start_singbox', { req: { config_json: '\\ud800' } })),
    };`);
  const idle = '{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}';
  assert.deepEqual(outcomes.small, { ok: idle });
  assert.deepEqual(outcomes.big, { ok: idle });
  assert.deepEqual(outcomes.deep, { error: 'invalid message: nested deeper than 512 levels' });
  assert.deepEqual(outcomes.fn, { ok: idle }, 'a function is not sent: the call goes without it');
  assert.match(outcomes.bigint.error, /^invalid args for command status: /);
  assert.match(outcomes.cyclic.error, /^invalid args for command status: /);
  assert.match(outcomes.surrogate.error, /^invalid message: .*surrogate/);
});

// Ten thousand calls at once from the page: each answered once, the host's threads and open
// descriptors the same afterwards. WebKit's memory-pressure monitor opens its readings
// (/proc/meminfo, /proc/zoneinfo, the process's cgroup and the cgroup's memory files) once, on
// its first poll some seconds after start, and keeps them: those are not counted.
const MEMORY_MONITOR_FILES = /^\/proc\/(meminfo|zoneinfo|\d+\/cgroup)$|^\/sys\/fs\/cgroup\//;

test('10,000 overlapping commands are all answered, with no growth in threads or descriptors', { skip }, async () => {
  const pid = app.pid();
  const descriptors = () => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return !MEMORY_MONITOR_FILES.test(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false; // closed meanwhile
    }
  }).length;
  const threads = () => readdirSync(`/proc/${pid}/task`).length;
  await app.eval(`await window.__KESTRAVA__.core.invoke('status'); return true`);
  const before = { threads: threads(), fds: descriptors() };
  const result = await app.eval(`
    const invoke = (...a) => window.__KESTRAVA__.core.invoke(...a);
    const calls = [];
    for (let i = 0; i < 10000; i++) {
      const name = ['status', 'set_system_proxy', 'stop_singbox', 'nope'][i % 4];
      calls.push(invoke(name, name === 'set_system_proxy' ? { enable: 'x' } : {}).then(() => 'ok', () => 'error'));
    }
    const settled = await Promise.all(calls);
    return { answered: settled.length, ok: settled.filter((s) => s === 'ok').length,
             status: await invoke('status') };`);
  assert.equal(result.answered, 10000);
  assert.equal(result.ok, 5000, 'status and stop succeed; the bad switch and the unknown name fail');
  assert.deepEqual(result.status, { running: false, proxy_enabled: false, local_socks: null, local_http: null });
  const after = { threads: threads(), fds: descriptors() };
  assert.ok(after.threads <= before.threads, `threads ${before.threads} -> ${after.threads}`);
  assert.ok(after.fds <= before.fds, `descriptors ${before.fds} -> ${after.fds}`);
});

// Odd addresses on the host's own origin: a page file or 404, never anything else.
test('odd page addresses are answered 404 or with the page file', { skip }, async () => {
  const answers = await app.eval(`
    const paths = ['/index.html?x=1', '/app.js#frag', '/../index.html', '/%2e%2e/index.html',
      '/%2e%2e%2fetc%2fpasswd', '/index.html%00.txt', '/' + 'a'.repeat(100000), '//index.html',
      '/style.css/..', '/./app.js', '/INDEX.HTML'];
    const out = {};
    for (const p of paths) {
      try {
        const r = await fetch(p);
        out[p.slice(0, 40)] = { status: r.status, type: r.headers.get('content-type'), size: (await r.text()).length };
      } catch (e) { out[p.slice(0, 40)] = { failed: String(e) }; }
    }
    return out;`);
  const pageSizes = new Set(['index.html', 'app.js', 'style.css'].map(
    (name) => readFileSync(path.join(root, 'ui', name), 'utf8').length));
  for (const [address, answer] of Object.entries(answers)) {
    // '//x' names another host of the scheme: the policy blocks the request altogether.
    const blocked = address === '//index.html' && answer.failed;
    assert.ok(blocked || answer.status === 404 || (answer.status === 200 && pageSizes.has(answer.size)),
      `${address}: ${JSON.stringify(answer)}`);
  }
});

test('a document of another origin gets neither the bridge nor any grant', { skip }, async () => {
  await app.navigate(`${serverOrigin}/page`);
  await app.waitLoad();
  assert.equal(await app.eval('return location.origin'), serverOrigin);
  assert.equal(await app.eval('return typeof window.__KESTRAVA__'), 'undefined');
  // Sent as the bridge sends it: JSON text.
  const post = async (message) => JSON.parse(await app.eval(
    `return await window.webkit.messageHandlers.kestrava.postMessage(${JSON.stringify(JSON.stringify(message))})`));
  const command = await post({ kind: 'command', name: 'status', args: {} });
  assert.equal(command.ok, false);
  assert.match(command.error, /not allowed from origin http:\/\/127\.0\.0\.1/);
  const op = await post({ kind: 'op', name: 'dialog:message', args: { message: 'x' } });
  assert.equal(op.ok, false);
  assert.deepEqual(await app.dialogs(), []);

  await app.navigate('kestrava://localhost/index.html');
  await app.waitLoad();
  assert.equal(await app.eval('return typeof window.__KESTRAVA__.core.invoke'), 'function');
});

// Whatever the page does to leave it, the window keeps the host's page: a web address goes
// to the system's browser instead.
test('the window never leaves the page: navigations elsewhere go to the browser', { skip }, async () => {
  const table = [
    ['a plain navigation', (url) => `location.href = ${JSON.stringify(url)}`, `${serverOrigin}/page`],
    ['a link without a target', (url) => `const a = document.createElement('a');
      a.href = ${JSON.stringify(url)}; document.body.append(a); a.click(); a.remove();`,
    'https://example.org/plain-link'],
    // A named target that no frame has asks for a new window (a "_blank" link goes to the
    // opener through the page's link script before the web view sees it).
    ['a link to a new window', (url) => `const a = document.createElement('a');
      a.href = ${JSON.stringify(url)}; a.target = 'elsewhere'; document.body.append(a); a.click(); a.remove();`,
    'https://example.org/new-window'],
    ['a form sent elsewhere', (url) => `const f = document.createElement('form');
      f.action = ${JSON.stringify(url)}; document.body.append(f); f.submit(); f.remove();`,
    'https://example.org/form'],
  ];
  for (const [what, navigate, url] of table) {
    await app.eval('window.__stayed = true');
    const before = recorder.opened().length;
    await app.eval(navigate(url));
    const opened = await waitFor(() => {
      const got = recorder.opened().slice(before);
      return got.length ? got : null;
    }, { what: `${what} handed to the browser` });
    assert.deepEqual(opened.map((u) => u.replace(/\?$/, '')), [url], what);
    assert.deepEqual(await app.eval('return [location.href, window.__stayed]'),
      ['kestrava://localhost/index.html', true], what);
  }
});

// The web view's process ends (here killed): the page is loaded again, with its bridge to
// the host.
test('the page comes back when its web process ends', { skip }, async () => {
  await app.eval('window.__before = true');
  const [web] = webProcesses(app.pid());
  assert.ok(web, 'the web process is a child of the program');
  process.kill(web, 'SIGKILL');
  await waitFor(async () => {
    try {
      // the page itself: a new web process shows about:blank, complete, before the page
      return await app.eval("return location.href === 'kestrava://localhost/index.html' && window.__before === undefined && document.readyState === 'complete'");
    } catch {
      return false; // no page while the process is gone
    }
  }, { what: 'the page loaded again' });
  assert.notEqual(webProcesses(app.pid())[0], web);
  assert.equal(await app.eval('return location.href'), 'kestrava://localhost/index.html');
  assert.deepEqual(await app.eval('return await window.__KESTRAVA__.core.invoke("status")'),
    { running: false, proxy_enabled: false, local_socks: null, local_http: null });
});

test('a close request hides the window; the process and the page live on', { skip }, async () => {
  await app.close();
  await waitFor(async () => (await app.window()).visible === false, { what: 'the window to hide' });
  assert.equal(app.alive(), true);
  const status = await app.eval('return JSON.stringify(await window.__KESTRAVA__.core.invoke("status"))');
  assert.equal(status, '{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}');
});

test('local storage survives a restart of the program', { skip }, async () => {
  await app.eval('localStorage.setItem("ks.apiBase", "http://127.0.0.1:18080")');
  await app.restart();
  assert.equal(await app.eval('return localStorage.getItem("ks.apiBase")'), 'http://127.0.0.1:18080');
  assert.equal((await app.window()).visible, true);
});
