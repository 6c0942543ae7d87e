// Shared fixtures for the page tests: the page served from a loopback server with the
// product's content policy, Debian's Chromium driven headless, a scripted stand-in for the
// host bridge (answering from the host model) and a route-fulfilled control plane on another
// origin. The page is read through tests/support/page_reader.mjs.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { before, after } from 'node:test';
import { hostModel } from '../support/host_model.mjs';
import { SELECTORS, callSource, inPage, readRows, readTraffic, readView } from '../support/page_reader.mjs';
import { CONTENT_POLICY, LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';
import { CHECK_URL, answerProbesInPage } from '../support/probe_answer.mjs';

export { CHECK_URL };

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
const uiDir = path.join(repoRoot, 'ui');
export const shotDir = path.join(repoRoot, 'test-output', 'ui');

// Never contacted: every request to it is fulfilled by a route. The port differs from the
// page's so that control-plane calls are cross-origin, as under the host's own origin.
export const CP = 'http://127.0.0.1:9';

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript' };

export function startPageServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    if (name === '/blank.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!DOCTYPE html><title>blank</title>');
      return;
    }
    const file = path.join(uiDir, path.normalize(name).replace(/^([/\\])+/, ''));
    if (!file.startsWith(uiDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = CONTENT_POLICY;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      resolve({ base, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function launchBrowser(options = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-ui-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 920, height: 620 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    ...options,
  });
  context.setDefaultTimeout(5000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before any of its scripts, like the host's injected bridge. Every call is
// recorded; answers come from the host model unless the test queued its own.
// `hostState` is what the host holds when the page loads (an engine from an earlier load).
function bridgeDouble(hostModel, { listener, script, hostState, holdTimers }) {
  const model = hostModel(listener, hostState);
  const { host } = model;
  const queues = JSON.parse(JSON.stringify(script || {}));
  const held = {};
  window.__calls = [];
  window.__alerts = [];
  window.__consoleErrors = [];
  window.__host = host;
  window.__release = (name) => {
    const h = held[name];
    if (h) h();
    return !!h;
  };
  window.__held = () => Object.keys(held);
  const answer = (cmd, args, entry) => {
    if (entry && 'reject' in entry) return Promise.reject(entry.reject);
    if (entry && 'reply' in entry) return Promise.resolve(entry.reply);
    if (!model.commands[cmd]) return Promise.reject(`command ${cmd} not found`);
    return new Promise((resolve) => resolve(model.commands[cmd](args || {})));
  };
  // The host's events, sent when the test says (window.__hostEvent).
  const listeners = [];
  window.__hostEvent = (event) => listeners.forEach((listener) => listener(event));
  // The engine ends by itself, as the host's does: the proxy put back (unless `putBack` is
  // false) and the page told, unless `told` is false (an end while no page was there).
  window.__engineEnds = ({ told = true, putBack = true } = {}) => {
    const event = model.engineEnds(putBack);
    if (told) window.__hostEvent(event);
  };
  // The host's recovery after a sleep or a change of network: its beginning, then its end
  // (`how` as the model's recoveryEnds takes it).
  window.__recoveryBegins = () => window.__hostEvent(model.recoveryBegins());
  window.__recoveryEnds = (how) => window.__hostEvent(model.recoveryEnds(how));
  // __calls holds the engine's and the proxy's commands in the order sent. The settings' and
  // the start-up's commands go to a list of their own, and so do the readings of the engine's
  // traffic, its connections and its log (__trafficCalls); the measurements of the nodes,
  // which go beside the others, are kept in __host.measures.
  window.__settingsCalls = [];
  window.__trafficCalls = [];
  const SETTINGS_COMMANDS = ['get_settings', 'set_settings', 'startup_plan', 'network_state'];
  const TRAFFIC_COMMANDS = ['traffic_totals', 'list_connections', 'close_connections', 'read_logs', 'set_log_level'];
  const MEASURE_COMMANDS = ['measure_nodes', 'stop_measure'];
  const invoke = (cmd, args) => {
    const calls = SETTINGS_COMMANDS.includes(cmd) ? window.__settingsCalls
      : TRAFFIC_COMMANDS.includes(cmd) ? window.__trafficCalls : window.__calls;
    if (!MEASURE_COMMANDS.includes(cmd)) calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const entry = (queues[cmd] || []).shift();
    if (entry && entry.hold) {
      return new Promise((resolve) => {
        held[entry.hold] = () => {
          delete held[entry.hold];
          resolve();
        };
      }).then(() => answer(cmd, args, entry));
    }
    return answer(cmd, args, entry);
  };
  window.__KESTRAVA__ = {
    events: {
      listen(listener) {
        listeners.push(listener);
      },
    },
    core: { invoke, commands: model.bridgeCommands(invoke) },
  };
  // Counts response bodies read by the page to their end (or to their failure), so that a
  // test can wait until a late reply has reached the page's code instead of sleeping.
  window.__bodiesRead = 0;
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function readCounted() {
    return read.call(this).then(
      (chunk) => {
        if (chunk.done) window.__bodiesRead++;
        return chunk;
      },
      (error) => {
        window.__bodiesRead++;
        throw error;
      },
    );
  };
  // Timers of a second or more (the probes' and the requests' time limits, the engine check
  // while connected) wait until the test fires them, so that no test depends on how long its
  // steps take. __fireTimers runs those armed now, in the order they were armed.
  if (holdTimers) {
    const setTimer = window.setTimeout.bind(window);
    const clearTimer = window.clearTimeout.bind(window);
    const waiting = new Map();
    let nextId = 1e9;
    window.setTimeout = (fn, ms, ...args) => {
      if (!(Number(ms) >= 1000)) return setTimer(fn, ms, ...args);
      const id = nextId++;
      waiting.set(id, { ms: Number(ms), run: () => fn(...args) });
      return id;
    };
    window.clearTimeout = (id) => {
      if (!waiting.delete(id)) clearTimer(id);
    };
    window.__timers = () => [...waiting.values()].map((t) => t.ms);
    window.__fireTimers = () => {
      const due = [...waiting];
      for (const [id, t] of due) if (waiting.delete(id)) t.run();
      return due.length;
    };
  }
  window.__unhandled = [];
  window.addEventListener('unhandledrejection', (event) => {
    window.__unhandled.push(event.reason instanceof Error ? event.reason.message : String(event.reason));
  });
  // The host's message box does not block the script.
  window.alert = (message) => {
    window.__alerts.push(String(message));
  };
  const origError = console.error.bind(console);
  console.error = (...a) => {
    window.__consoleErrors.push(a.map(String).join(' '));
    origError(...a);
  };
}

const json = (status, body, extra = {}) => ({
  status,
  body: typeof body === 'string' ? body : JSON.stringify(body),
  headers: extra,
});
export const reply = { json };

// A scripted control plane. `handlers` maps "METHOD /path" to a function of the request
// giving { status, body, headers }, 'abort', or a promise of either.
async function routeControlPlane(page, pageOrigin, handlers, log) {
  await page.route(
    (url) => url.origin === CP,
    async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const cors = {
        'Access-Control-Allow-Origin': pageOrigin,
        'Access-Control-Allow-Headers': 'Authorization, Content-Type',
        'Access-Control-Allow-Methods': 'GET, POST',
      };
      if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      log.push({
        method: req.method(),
        path: url.pathname,
        url: req.url(),
        headers: await req.allHeaders(),
        body: req.postData(),
      });
      const handler = handlers[`${req.method()} ${url.pathname}`];
      const out = handler ? await handler(req) : json(404, { detail: 'not found' });
      if (out === 'abort') return route.abort('connectionrefused');
      return route.fulfill({
        status: out.status,
        body: out.body,
        headers: { 'Content-Type': 'application/json', ...cors, ...out.headers },
      });
    },
  );
}

// The connectivity check never leaves the machine: it is answered here, at once by default,
// or held until the test releases it; with 'page', in the page itself, in a task of its own
// (for lists of thousands of rows, where a round trip to the test per probe would dominate
// the run). Either way the requests in flight are counted, and the most seen at once: here in
// `flight`, in the page in window.__probesInFlight and __mostProbesInFlight.
async function routeConnectivityCheck(page, mode, probes, flight, delayMs) {
  if (mode === 'page') {
    await page.addInitScript(answerProbesInPage, { checkUrl: CHECK_URL, delayMs });
    return;
  }
  await page.route(CHECK_URL, async (route) => {
    flight.now++;
    flight.most = Math.max(flight.most, flight.now);
    if (mode === 'hold') await new Promise((resolve) => probes.push({ resolve }));
    else if (mode !== 'fail') probes.push({ answered: true });
    // over once answered: the page cannot send its next one before
    flight.now--;
    if (mode === 'fail') return route.abort('connectionrefused');
    // the page may have given up on a held one meanwhile
    return route.fulfill({ status: 204, body: '' }).catch(() => {});
  });
}

export const SUB_URL = `${CP}/sub/tok123?format=singbox`;

export const sampleConfig = () => ({
  log: { level: 'info' },
  inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: LISTENER_HOST, listen_port: LISTENER_PORT }],
  outbounds: [
    { type: 'direct', tag: 'direct' },
    { type: 'vless', tag: 'JP-Tokyo-01', server: 'jp1.example.net', server_port: 443 },
    { type: 'urltest', tag: 'auto', outbounds: ['JP-Tokyo-01', 'US-Seattle'] },
    { type: 'trojan', tag: 'US-Seattle', server: 'us1.example.net', server_port: 443 },
    { type: 'block', tag: 'block' },
    { type: 'dns', tag: 'dns-out' },
  ],
  route: { rules: [], final: 'direct' },
});

// A control plane that accepts everyone and serves `config`.
export function happyControlPlane(config = sampleConfig()) {
  return {
    'POST /api/v1/auth/login': () =>
      json(200, { access_token: 'tok-abc', user: { username: 'alice', email: 'alice@example.com' } }),
    'GET /api/v1/me/subscription': () => json(200, { formats: { singbox: { url: SUB_URL } } }),
    'GET /sub/tok123': () => json(200, config),
    'GET /api/v1/me/profile': () => json(200, { username: 'alice' }),
  };
}

/**
 * Opens the page with a fresh storage and the given fixtures.
 *   storage: key/value pairs placed in local storage before the page loads
 *   host: queued bridge answers per command ({reply}, {reject}, {hold})
 *   hostState: the host's engine and proxy flags when the page loads ({running, proxy})
 *   cp: control-plane handlers
 *   pass: origins of the test's own loopback servers, reached through the network
 *   probe: 'instant' | 'hold' | 'fail' | 'page' (answered in the page, counted in __probesAnswered);
 *          the checks in flight are counted in `flight`, with 'page' in the page
 *   probeDelayMs: with probe 'page', each check answered after that many ms
 *   clock: install Playwright's fake clock, paused, before the load (it stays installed
 *          for the whole browser context: use a browser of its own)
 *   controlledNow: performance.now returns window.__now
 */
// One page server and one browser for a test file: started before its tests, closed after.
export function useBrowser() {
  const shared = { open: (opts) => openPage(shared.browser, shared.server.base, opts) };
  before(async () => {
    shared.server = await startPageServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

export async function openPage(ctx, base, opts = {}) {
  const page = await ctx.context.newPage();
  const cpLog = [];
  const probes = [];
  const flight = { now: 0, most: 0 };
  const pageOrigin = new URL(base).origin;
  // Nothing but the page server may be reached from the tests.
  await page.route(
    (url) => url.origin !== pageOrigin,
    (route) => route.abort('blockedbyclient'),
  );
  // ... except a test's own loopback servers that it names
  if (opts.pass) await page.route((url) => opts.pass.includes(url.origin), (route) => route.continue());
  await routeConnectivityCheck(page, opts.probe || 'instant', probes, flight, opts.probeDelayMs);
  await routeControlPlane(page, pageOrigin, opts.cp || happyControlPlane(), cpLog);
  if (opts.blockScript) await page.route(`${base}/app.js`, (route) => route.abort('failed'));
  await page.goto(`${base}/blank.html`);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, opts.storage || {});
  // Playwright's fake clock keeps every timer itself.
  await page.addInitScript({
    content: callSource(bridgeDouble, hostModel, {
      listener: LISTENER, script: opts.host || {}, hostState: opts.hostState || {}, holdTimers: !opts.clock,
    }),
  });
  if (opts.clock) {
    // Time stands still until the test moves it.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  if (opts.controlledNow) {
    // The latency figure is read from performance.now; the test sets it explicitly.
    await page.addInitScript(() => {
      window.__now = 0;
      performance.now = () => window.__now;
    });
  }
  if (opts.load !== false) await page.goto(`${base}/index.html`);
  return {
    page,
    cpLog,
    probes,
    // connectivity checks in flight now, and the most at once
    flight,
    calls: () => page.evaluate(() => window.__calls),
    alerts: () => page.evaluate(() => window.__alerts),
    consoleErrors: () => page.evaluate(() => window.__consoleErrors),
    storage: () => page.evaluate(() => ({ ...localStorage })),
    release: (name) => page.evaluate((n) => window.__release(n), name),
    // the delays of the timers of a second or more that are armed now, and firing them
    timers: () => page.evaluate(() => window.__timers()),
    fireTimers: () => page.evaluate(() => window.__fireTimers()),
    // hands the page one host event, as the host's bridge does
    hostEvent: (event) => page.evaluate((e) => window.__hostEvent(e), event),
    // the engine ends by itself: { told, putBack } as window.__engineEnds takes them
    engineEnds: (how) => page.evaluate((h) => window.__engineEnds(h), how),
    // the host's recovery begins, then ends: { outcome, userProxy, reason }
    recoveryBegins: () => page.evaluate(() => window.__recoveryBegins()),
    recoveryEnds: (how) => page.evaluate((h) => window.__recoveryEnds(h), how),
    held: () => page.evaluate(() => window.__held()),
    text: (sel) => page.locator(sel).textContent(),
    cls: (sel) => page.locator(sel).getAttribute('class'),
    display: (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display, id),
    // the host model's engine and proxy flags
    host: () => page.evaluate(() => ({ running: window.__host.running, proxy: window.__host.proxy })),
    // A request left pending holds up later requests for the same address in this browser.
    async close() {
      for (const probe of probes) probe.resolve?.();
      await page.close();
    },
  };
}

// Storage of a user who signed in earlier.
export function signedIn(extra = {}) {
  return {
    'ks.apiBase': CP,
    'ks.token': 'tok-abc',
    'ks.user': JSON.stringify({ username: 'alice', email: 'alice@example.com' }),
    'ks.subConfig': JSON.stringify(sampleConfig()),
    ...extra,
  };
}

export async function signIn(p, { api = CP, email = 'alice@example.com', password = 'pw' } = {}) {
  await p.page.fill(SELECTORS.apiBase, api);
  await p.page.fill(SELECTORS.email, email);
  await p.page.fill(SELECTORS.password, password);
  await p.page.click(SELECTORS.loginBtn);
}

// Waits until the page has settled on something the test can observe.
export async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 5000 });
}

// Waits until what the user sees (readView's record) satisfies `want(view, arg)`, run in the
// page. The predicate is a function made of both sources: Playwright evaluates a predicate
// given as text with eval, which the page's content policy forbids.
export async function untilView(p, want, arg) {
  await until(p.page, new Function('arg', `return (${want})(${inPage(readView)}, arg);`), arg);
}

// Waits until the view `which` ('login' or 'main') shows.
export const shown = (p, which) => untilView(p, (v, w) => v[w] === 'flex', which);

export const waitStatus = (p, sub) => untilView(p, (v, s) => v.sub === s, sub);

// What the user sees: the views, the sign-in form, the status card, the SOCKS row and the switch.
export const view = (p) => p.page.evaluate(inPage(readView));

// The status card (its lines, dot and button), the SOCKS row and the system-proxy switch.
export async function statusCard(p) {
  const { status, sub, dot, btn, btnCls, kv, sw } = await view(p);
  return { status, sub, dot, btn, btnCls, kv, sw };
}

// The same, shorter: the status line and its sub-line as one text, the button's label, the
// SOCKS row and the switch.
export async function statusView(p) {
  const v = await view(p);
  return { status: `${v.status} / ${v.sub}`, btn: v.btn, kv: v.kv, sw: v.sw };
}

export const rows = (page) => page.evaluate(inPage(readRows));

// The speed and the connection's totals beside the status (readTraffic); null while hidden.
export const traffic = (p) => p.page.evaluate(inPage(readTraffic));
