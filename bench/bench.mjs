// The client's figures against baselines measured in the same run; started by bench/run.sh.
// Prints one line per figure with its goal and "met" or "MISSED" (figures without a goal
// show "-": absolute times differ several-fold between machines, so only ratios and the
// main-thread block are goals) and, with --markdown FILE, writes the table for RESULTS.md.
// Every wait has a limit: a figure that cannot be taken is reported FAILED with its reason
// and the others are still taken. Exits non-zero when a figure failed or missed its goal.
//
// --quick takes every figure once, with small lists (1,000 and 3,000 nodes; 3,000 for the
// memory after drawing; 1,000 nodes measured through the engine), to show that each can still
// be taken: its goals are printed, not enforced (a figure that fails still fails the run).
//
// The page's clock (performance.now) ticks in whole milliseconds in WebKitGTK, so round
// trips are timed in batches (median of per-call means of 50 calls) and the p99 of single
// calls is read on that 1 ms clock. BENCH_VERBOSE=1 prints more per run (the blocks over
// 50 ms while the probes settle, the memory of each process).
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start, peakRssKb, pssKb, privateEnv, sleep } from './programs.mjs';
import {
  SELECTORS, fillSignIn, inPage, latenciesSettled, readView,
} from '../tests/support/page_reader.mjs';
import { IDENTIFIER, LISTENER, LISTENER_HOST, LISTENER_PORT } from '../tests/support/product.mjs';
import { probeAnswerScript } from '../tests/support/probe_answer.mjs';
import { startSessionBus } from '../tests/support/session_bus.mjs';
import { startFakeLogind } from '../tests/support/fake_logind.mjs';
import { childrenOf } from '../tests/support/driver.mjs';
import { MEASURABLE_NODE, startStreamer, tunnelThroughListener } from '../tests/e2e/services.mjs';
import { manyNodes, refreshTimed } from './nodes.mjs';
import { headThroughSocks, nodesOver, startNodeServer } from './through.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.KESTRAVA_BUILD_DIR || 'build');
const CLIENT = path.join(build, 'src-host/kestrava-test');
const SHIPPED = path.join(build, 'src-host/kestrava');
const BARE = path.join(build, 'bench/kestrava-bench-bare');
const BARE_CONNECT = path.join(build, 'bench/kestrava-bench-connect');
const ENGINE = path.join(build, 'tools/engine/sing-box');
const CONTROL_PLANE = path.join(build, 'tools/control-plane/kestrava-control-plane');
const args = process.argv.slice(2);
const QUICK = args.includes('--quick');
if (QUICK) args.splice(args.indexOf('--quick'), 1);
const RUNS = QUICK ? 1 : Number(process.env.BENCH_RUNS || 7);
const NODE_COUNTS = process.env.BENCH_NODES || (QUICK ? '1000,3000' : '5000,20000,50000');
const MEMORY_NODES = QUICK ? 3000 : 20000;
const VERBOSE = Boolean(process.env.BENCH_VERBOSE);

const GOAL = {
  start: 1.1,
  roundTrip: 1.3,
  connect: 1.3,
  // a drawing against one plain assignment of the same rows: 5,000 rows, and 20,000 or more
  drawing: 0.5,
  drawingLong: 0.02,
  blockMs: 50,
  frameGapMs: 50,
  // scrolling 50,000 rows: no worse than 5,000 rows before only the rows in view were made
  frameGapLongMs: 34,
  // the web process with 50,000 nodes drawn, against itself at the sign-in view
  webProcessLong: 1.2,
  hostRssBytes: 5e6,
  // from the wake to traffic through the node again, against a plain restart of the engine
  resume: 1.5,
  // the client's processes while the window shows the live speed, over the same while it is
  // hidden, at a steady transfer: percent of one core
  trafficShownPercent: 1,
  strippedBytes: 1.5e6,
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
const fmt = (x, digits = 2) => Number(x).toFixed(digits);
const mib = (kb) => fmt(kb / 1024, 1);
const sum = (xs) => xs.reduce((a, b) => a + b, 0);

const results = [];
// `ok` is true or false for a figure with a goal, null for one without.
function report(name, value, unit, goal, ok, detail = '') {
  const verdict = ok === null ? '' : ok ? 'met' : 'MISSED';
  results.push({ name, value, unit, goal, verdict, detail });
  console.log(`${(verdict || '-').padEnd(6)}  ${name}: ${value}${unit ? ' ' + unit : ''}  (goal ${goal})${detail ? '  ' + detail : ''}`);
}
const info = (name, value, unit, detail = '') => report(name, value, unit, '-', null, detail);

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.createConnection({ host: LISTENER_HOST, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitPortFree(port, limitMs = 10000) {
  const end = Date.now() + limitMs;
  while (await portOpen(port)) {
    if (Date.now() > end) throw new Error(`${LISTENER_HOST}:${port} still accepts connections after ${limitMs / 1000} s`);
    await sleep(2);
  }
}

// Waits in the page, the body of the scripts sent through the driver: polls `test` every
// `everyMs` until it holds, or fails after `limitMs` with `what` (text, or a function giving
// it then). The driver's own limit for such a script is longer (evalLimit), so that this
// reason is the one reported.
const IN_PAGE_WAIT = `
  const waitUntil = async (test, what, limitMs, everyMs = 5) => {
    const end = performance.now() + limitMs;
    while (!(await test())) {
      if (performance.now() > end) {
        throw new Error('no ' + (typeof what === 'function' ? what() : what) + ' within ' + limitMs / 1000 + ' s');
      }
      await new Promise((r) => setTimeout(r, everyMs));
    }
  };`;
const evalLimit = (inPageMs) => inPageMs + 10000;

// What a wait on the page may take with `count` nodes: the probes of 50,000 nodes took up to
// 55 s and one plain assignment of their rows up to 39 s on a loaded 2-core machine.
const limitFor = (count = 0) => 60000 + 3 * count;

// --- cold start ---------------------------------------------------------------------------

async function coldStart() {
  const times = { client: [], bare: [] };
  for (let i = 0; i < RUNS; i++) {
    // Alternating, so that both meet the same state of the machine.
    for (const [name, binary] of [['bare', BARE], ['client', CLIENT]]) {
      const p = await start(binary);
      times[name].push(p.startMs);
      await p.stop();
    }
  }
  const c = median(times.client);
  const b = median(times.bare);
  info('cold start to interactive sign-in view, client', fmt(c, 0), 'ms', `runs ${times.client.map((x) => fmt(x, 0)).join(' ')}`);
  info('cold start, bare window', fmt(b, 0), 'ms', `runs ${times.bare.map((x) => fmt(x, 0)).join(' ')}`);
  report('cold start ratio client / bare', fmt(c / b), '', `<= ${GOAL.start}`, c / b <= GOAL.start);
}

// --- invoke('status') round trip ----------------------------------------------------------

// Batches of 50 calls, each timed as a whole; with `single`, calls timed one by one as well.
const roundTripScript = (call, { batches = 5, single = 0 } = {}) => `
  const call = ${call};
  for (let i = 0; i < 100; i++) await call();
  const means = [];
  const each = [];
  for (let b = 0; b < ${batches}; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 50; i++) await call();
    means.push((performance.now() - t0) / 50);
  }
  for (let i = 0; i < ${single}; i++) {
    const t = performance.now();
    await call();
    each.push(performance.now() - t);
  }
  return { means, each };`;

const INVOKE = `() => window.__KESTRAVA__.core.invoke('status')`;
const RAW = `() => window.webkit.messageHandlers.bare.postMessage({})`;
// The baseline of the ratio: one message with reply and the reply's JSON text parsed, what
// any bridge of this shape must do. The bare window's own invoke is the host's bridge script
// over its handler (bare_window.cpp), shown beside it: the page-side cost of the bridge.
const RAW_PARSED = `() => window.webkit.messageHandlers.bare.postMessage({}).then(JSON.parse)`;

async function roundTrips() {
  const client = await start(CLIENT);
  const bare = await start(BARE);
  try {
    // The page meets the same bridge in both: the same members and commands.
    const shape = `const b = window.__KESTRAVA__;
      return JSON.stringify([Object.keys(b), Object.keys(b.core), Object.keys(b.core.commands || {})])`;
    const [clientShape, bareShape] = [await client.eval(shape), await bare.eval(shape)];
    if (clientShape !== bareShape) throw new Error(`the bare window's bridge is ${bareShape}, the client's ${clientShape}`);
    for (const [who, p] of [['client', client], ['bare window', bare]]) {
      const reply = await p.eval(`return await window.__KESTRAVA__.core.commands.status()`);
      if (reply?.running !== false) throw new Error(`unexpected status reply from the ${who}: ${JSON.stringify(reply)}`);
    }
    // Interleaved rounds, so that load from elsewhere on the machine meets all four alike.
    const c = [];
    const raw = [];
    const rawParsed = [];
    const bareInvoke = [];
    const single = [];
    for (let round = 0; round < (QUICK ? 1 : 8); round++) {
      c.push(...(await client.eval(roundTripScript(INVOKE))).means);
      raw.push(...(await bare.eval(roundTripScript(RAW))).means);
      rawParsed.push(...(await bare.eval(roundTripScript(RAW_PARSED))).means);
      bareInvoke.push(...(await bare.eval(roundTripScript(INVOKE))).means);
      single.push(...(await client.eval(roundTripScript(INVOKE, { batches: 0, single: 250 }))).each);
    }
    const cm = median(c);
    const bm = median(rawParsed);
    info("invoke('status') round trip, client, median", fmt(cm, 3), 'ms');
    info("invoke('status') round trip, client, p99 (1 ms clock)", fmt(quantile(single, 0.99), 0), 'ms',
      `max ${fmt(Math.max(...single), 0)} ms of ${single.length} calls; a reading of 1 means under 2 ms`);
    info('bare script-message-with-reply round trip, median', fmt(median(raw), 3), 'ms');
    info('bare round trip + JSON.parse, median', fmt(bm, 3), 'ms');
    info('bare window\'s invoke (the host\'s bridge script over the bare handler), median', fmt(median(bareInvoke), 3), 'ms');
    report('round trip ratio client / bare round trip + JSON.parse', fmt(cm / bm), '', `<= ${GOAL.roundTrip}`, cm / bm <= GOAL.roundTrip);
  } finally {
    await client.stop();
    await bare.stop();
  }
}

// --- services and the page's probes --------------------------------------------------------

function demoAccount() {
  const demo = JSON.parse(readFileSync(path.join(root, 'tools/control-plane/demo-data.json'), 'utf8'));
  return { demo, account: demo.accounts[0] };
}


function accountWithNodes(count) {
  const { account } = demoAccount();
  if (!count) return account;
  const outbounds = [...manyNodes(count), { type: 'direct', tag: 'direct' }];
  return { ...account, subscription: { ...account.subscription, outbounds } };
}

async function withControlPlane(dir, accounts, body) {
  const { demo } = demoAccount();
  const file = path.join(dir, 'cp.json');
  writeFileSync(file, JSON.stringify({ ...demo, accounts }));
  const cp = spawn(CONTROL_PLANE, ['--data', file, '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let timer;
  try {
    const base = await new Promise((resolve, reject) => {
      let out = '';
      cp.stdout.setEncoding('utf8');
      cp.stdout.on('data', (d) => {
        out += d;
        const m = /^listening on (\S+)\n/.exec(out);
        if (m) resolve(m[1]);
      });
      cp.once('exit', (code, signal) => reject(new Error(`control plane ended at start (${code ?? signal})`)));
      timer = setTimeout(() => reject(new Error('control plane not listening after 20 s')), 20000);
    });
    clearTimeout(timer);
    return await body(base);
  } finally {
    clearTimeout(timer);
    cp.kill('SIGTERM');
  }
}

// The latency probes are answered in the page, by a fetch that settles after 1 ms (no
// traffic leaves the machine), and counted, so that waiting for them reads two numbers
// instead of every latency cell.
const PROBES_IN_PAGE = `${probeAnswerScript({ delayMs: 1 })} return true;`;

// Signs in and waits for the main view; `count` is the subscription's nodes.
async function signIn(p, base, email, count = 0) {
  await p.eval(PROBES_IN_PAGE);
  await p.eval(`return ${inPage(fillSignIn, base, email, 'kestrava-demo')}`);
  const end = Date.now() + limitFor(count);
  for (;;) {
    const view = await p.eval(`return ${inPage(readView)}`);
    if (view.main === 'flex') return;
    if (Date.now() > end) throw new Error(`sign-in did not reach the main view in ${limitFor(count) / 1000} s; sign-in error "${view.loginErr}", status "${view.status}"`);
    await sleep(10);
  }
}

// Waits until every probe sent has been answered and none has been sent for 300 ms, checks
// once that no latency cell is still measuring, and lets the page idle for a moment, so that
// each measurement starts from a quiet main thread.
const settleScript = (count) => `${IN_PAGE_WAIT}
  let seen = -1;
  await waitUntil(() => {
    const quiet = window.__probesAnswered === window.__probesSent && window.__probesSent === seen;
    seen = window.__probesSent;
    return quiet;
  }, () => 'end of the probes (' + window.__probesAnswered + ' of ' + window.__probesSent + ' answered)', ${limitFor(count)}, 300);
  if ([...document.querySelectorAll(${JSON.stringify(SELECTORS.latency)})].some((c) => c.textContent === '...'))
    throw new Error('a latency cell is still measuring');
  await new Promise((r) => setTimeout(r, 300));
  return true;`;
const settle = (p, count = 0) => p.eval(settleScript(count), evalLimit(limitFor(count)));

// A private copy of the client with the engine stand-in where it looks for it.
function clientCopy(dir) {
  const exe = path.join(dir, 'kestrava-test');
  copyFileSync(CLIENT, exe);
  mkdirSync(path.join(dir, 'binaries'), { recursive: true });
  copyFileSync(ENGINE, path.join(dir, 'binaries/sing-box'));
  return exe;
}

function killEngines(configPaths) {
  for (const entry of execFileSync('ls', ['/proc'], { encoding: 'utf8' }).split('\n')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv[1] === 'run' && configPaths.includes(argv[3])) process.kill(Number(entry), 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

// --- connect ------------------------------------------------------------------------------

const CONNECT_LIMIT_MS = 20000;

// The click on "连接" to the first frame with "已连接" in the status line; `frame` is the part
// from the text's change to that frame.
const CONNECT_SCRIPT = `
  const text = document.querySelector(${JSON.stringify(SELECTORS.statusText)});
  let changed;
  const shown = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (text.textContent !== '已连接') return;
      watch.disconnect();
      changed = performance.now();
      requestAnimationFrame(() => resolve(performance.now()));
    });
    watch.observe(text, { childList: true, characterData: true, subtree: true });
  });
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no 已连接 within ${CONNECT_LIMIT_MS / 1000} s; the status line says "' +
      text.textContent + '", "' + document.querySelector(${JSON.stringify(SELECTORS.statusSub)}).textContent + '"')), ${CONNECT_LIMIT_MS});
  });
  const t0 = performance.now();
  document.querySelector(${JSON.stringify(SELECTORS.connectBtn)}).click();
  const end = await Promise.race([shown, late]);
  clearTimeout(timer);
  return { total: end - t0, frame: end - changed };`;

// The host's two commands of a connect, called straight from the page with the
// configuration the page sent: each round trip, then the engine stopped and the proxy off.
const HOST_CONNECT_SCRIPT = (configJson) => `
  const invoke = window.__KESTRAVA__.core.invoke;
  const t0 = performance.now();
  await invoke('start_singbox', { req: { config_json: ${JSON.stringify(configJson)} } });
  const t1 = performance.now();
  await invoke('set_system_proxy', { enable: true });
  const t2 = performance.now();
  await invoke('stop_singbox');
  await invoke('set_system_proxy', { enable: false });
  return { start: t1 - t0, proxy: t2 - t1 };`;

const DISCONNECT_SCRIPT = `${IN_PAGE_WAIT}
  document.querySelector(${JSON.stringify(SELECTORS.connectBtn)}).click();
  await waitUntil(() => ${inPage(readView)}.sub === '已断开', () => '已断开 (the status line says "' +
    ${inPage(readView)}.sub + '")', ${CONNECT_LIMIT_MS});
  return true;`;

// The bare connect program, answering one line per line asked, each within
// CONNECT_LIMIT_MS.
function startBareConnect(configPath, home) {
  const child = spawn(BARE_CONNECT, [ENGINE, configPath], { stdio: ['pipe', 'pipe', 'inherit'], env: privateEnv(home) });
  const waiting = [];
  let ended = null;
  child.once('exit', (code, signal) => {
    ended = `bare connect ended (${code ?? signal})`;
    for (const w of waiting.splice(0)) w.reject(new Error(ended));
  });
  let buffer = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const w = waiting.shift();
      if (!w) continue;
      if (line.startsWith('ok')) w.resolve(line.slice(3));
      else w.reject(new Error(`bare connect: ${line}`));
    }
  });
  return {
    ask: (line) => new Promise((resolve, reject) => {
      if (ended) return reject(new Error(ended));
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error(`bare connect: no answer to "${line}" within ${CONNECT_LIMIT_MS / 1000} s`));
      }, CONNECT_LIMIT_MS);
      const settled = (f) => (x) => { clearTimeout(timer); f(x); };
      waiting.push({ resolve: settled(resolve), reject: settled(reject) });
      child.stdin.write(line + '\n');
    }),
    // ends it: its input closed, so that it puts the proxy back, or killed if it does not end
    end: async () => {
      if (ended) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), CONNECT_LIMIT_MS);
      await exited;
      clearTimeout(timer);
    },
  };
}

async function connect() {
  if (await portOpen(LISTENER_PORT)) throw new Error(`${LISTENER} is in use`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-connect-'));
  const { account } = demoAccount();
  // The engine's configuration as the client wrote it, kept here while its engine runs: the
  // client removes its own when the engine stops.
  const engineConfig = path.join(dir, 'engine-config.json');
  let configPath;
  try {
    await withControlPlane(dir, [account], async (base) => {
      const p = await start(clientCopy(dir), { home: path.join(dir, 'home') });
      configPath = path.join(p.home, '.local/share', IDENTIFIER, 'config.json');
      let bare = null;
      try {
        await signIn(p, base, account.email);
        const ui = [];
        const host = [];
        const bareMs = [];
        const bareListen = [];
        for (let i = 0; i < RUNS; i++) {
          ui.push(await p.eval(CONNECT_SCRIPT, evalLimit(CONNECT_LIMIT_MS)));
          if (i === 0) copyFileSync(configPath, engineConfig);
          await p.eval(DISCONNECT_SCRIPT, evalLimit(CONNECT_LIMIT_MS));
          await waitPortFree(LISTENER_PORT);
          // the configuration the client wrote, in a home of its own with the same settings store
          bare ??= startBareConnect(engineConfig, path.join(dir, 'bare-home'));
          const [total, listening] = (await bare.ask('connect')).split(' ').map(Number);
          bareMs.push(total);
          bareListen.push(listening);
          await bare.ask('disconnect');
          await waitPortFree(LISTENER_PORT);
          host.push(await p.eval(HOST_CONNECT_SCRIPT(readFileSync(engineConfig, 'utf8'))));
          await waitPortFree(LISTENER_PORT);
        }
        const u = median(ui.map((x) => x.total));
        const b = median(bareMs);
        const runs = (xs) => `runs ${xs.map((x) => fmt(x, 0)).join(' ')} (1 ms clock)`;
        info('connect: click on 连接 to 已连接 on screen', fmt(u, 1), 'ms', runs(ui.map((x) => x.total)));
        info('  of which from the text\'s change to the frame that shows it', fmt(median(ui.map((x) => x.frame)), 1), 'ms', runs(ui.map((x) => x.frame)));
        info("  start_singbox called straight from the page", fmt(median(host.map((x) => x.start)), 1), 'ms', runs(host.map((x) => x.start)));
        info("  set_system_proxy (on) called straight from the page", fmt(median(host.map((x) => x.proxy)), 1), 'ms', runs(host.map((x) => x.proxy)));
        info('bare connect: engine spawned up to its listening socket, GNOME proxy written, saved and read back', fmt(b, 1), 'ms',
          `runs ${bareMs.map((x) => fmt(x, 1)).join(' ')}`);
        info('  of which the engine spawned up to its listening socket', fmt(median(bareListen), 1), 'ms',
          `runs ${bareListen.map((x) => fmt(x, 1)).join(' ')}`);
        report('connect ratio client / bare connect', fmt(u / b), '', `<= ${GOAL.connect}`, u / b <= GOAL.connect);
      } finally {
        if (bare) await bare.end();
        await p.stop();
      }
    });
  } finally {
    // whatever a failed run left running
    killEngines([configPath, engineConfig].filter(Boolean));
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- large lists --------------------------------------------------------------------------

const AFTER_FRAME = `() => new Promise((resolve) => requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => resolve(performance.now());
  ch.port2.postMessage(null);
}))`;

// Empties the list and lets a frame pass, so that both drawings start from the same state.
const CLEAR_SCRIPT = `
  document.querySelector(${JSON.stringify(SELECTORS.nodeList)}).textContent = '';
  await (${AFTER_FRAME})();
  return true;`;

// The subscription fetched again draws the list (renderNodes), timed as refreshTimed says
// (bench/nodes.mjs) to a forced layout and to the end of the next frame; then, while the
// probes of the drawing (one per node, every node has a server) settle, a setTimeout chain
// records the longest gap of the main thread. `rows` is how many rows were made.
const DRAW_SCRIPT = (count) => `${IN_PAGE_WAIT}
  const list = document.querySelector(${JSON.stringify(SELECTORS.nodeList)});
  const sent = window.__probesSent;
  const { t0, layoutMs } = await (${refreshTimed})(${JSON.stringify(SELECTORS.nodeList)});
  let longest = 0;
  let last = performance.now();
  let watching = true;
  const gaps = [];
  const beat = () => {
    const now = performance.now();
    if (now - last > 50) gaps.push(Math.round(now - last) + '@' + Math.round(last - t0));
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  const frameMs = (await (${AFTER_FRAME})()) - t0;
  const rows = list.querySelectorAll(${JSON.stringify(SELECTORS.row)}).length;
  await waitUntil(() => window.__probesAnswered >= sent + ${count},
    () => 'answer to all ${count} probes of the drawing (' + (window.__probesSent - sent) + ' sent, ' +
      (window.__probesAnswered - sent) + ' answered)', ${limitFor(count)}, 50);
  await new Promise((r) => setTimeout(r, 50));
  watching = false;
  const probesMs = performance.now() - t0;
  if (!${inPage(latenciesSettled)}) throw new Error('a latency cell without its figure');
  return { layoutMs, frameMs, longest, gaps, rows, probesMs };`;

// Every row of the list, made by the page's own row markup (ui/nodes.js), set with one
// innerHTML assignment, to a forced layout and to the end of the next frame.
const BASELINE_SCRIPT = (tag) => `
  const list = document.querySelector(${JSON.stringify(SELECTORS.nodeList)});
  const { nodeRowHtml } = await import('/nodes.js');
  await (${AFTER_FRAME})();
  const tag = ${JSON.stringify(tag)};
  const t0 = performance.now();
  list.innerHTML = window.__nodes.map((n) => nodeRowHtml(n, tag)).join('');
  void list.offsetHeight;
  const layoutMs = performance.now() - t0;
  const frameMs = (await (${AFTER_FRAME})()) - t0;
  list.textContent = '';
  await (${AFTER_FRAME})();
  return { layoutMs, frameMs };`;

// Scrolls the list from top to bottom, one step per frame, and records the gaps between
// frames. A step is a screenful of the list, or more where that would take over 300 frames,
// so every frame shows rows not drawn before.
const SCROLL_SCRIPT = `
  const list = document.querySelector(${JSON.stringify(SELECTORS.nodeList)});
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  list.scrollTop = 0;
  await frame();
  const step = Math.max(list.clientHeight, Math.ceil(list.scrollHeight / 300));
  const gaps = [];
  let last = await frame();
  // Rows laid out for the first time may change the list's height: the end is where the
  // scroll position stops moving.
  for (let before = -1; list.scrollTop !== before && gaps.length < 2000;) {
    before = list.scrollTop;
    list.scrollTop = before + step;
    const now = await frame();
    gaps.push(now - last);
    last = now;
  }
  const height = list.scrollHeight;
  list.scrollTop = 0;
  await frame();
  return { gaps, step, height };`;

// The order by latency switched on and off again with the page's own button, each timed from
// the click to a forced layout (the click's whole task) and to the end of the next frame.
const SORT_SCRIPT = `
  const list = document.querySelector(${JSON.stringify(SELECTORS.nodeList)});
  const button = document.getElementById('sortBtn');
  const times = [];
  for (let i = 0; i < 2; i++) {
    await (${AFTER_FRAME})();
    const t0 = performance.now();
    button.click();
    void list.offsetHeight;
    const layoutMs = performance.now() - t0;
    const frameMs = (await (${AFTER_FRAME})()) - t0;
    times.push({ layoutMs, frameMs, pressed: button.getAttribute('aria-pressed') });
  }
  if (times[0].pressed !== 'true' || times[1].pressed !== 'false') throw new Error('the sort button did not switch');
  return times;`;

// The down arrow held on the list box: a key every 33 ms (a keyboard's repeat rate) from the
// top, as the list box gets it, while the gaps between frames are recorded; the keyboard's
// row must have moved by every key.
const ARROW_PRESSES = 300;
const ARROW_SCRIPT = `
  const list = document.querySelector(${JSON.stringify(SELECTORS.nodeList)});
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  list.scrollTop = 0;
  list.focus();
  list.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true, cancelable: true }));
  await frame();
  const gaps = [];
  let holding = true;
  const frames = (async () => {
    let last = await frame();
    while (holding) {
      const now = await frame();
      gaps.push(now - last);
      last = now;
    }
  })();
  for (let i = 0; i < ${ARROW_PRESSES}; i++) {
    list.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }));
    await new Promise((r) => setTimeout(r, 33));
  }
  holding = false;
  await frames;
  const at = document.getElementById(list.getAttribute('aria-activedescendant'));
  const pos = Number(at?.getAttribute('aria-posinset'));
  if (pos !== ${ARROW_PRESSES} + 1) throw new Error('the keyboard reached row ' + pos + ', not ' + (${ARROW_PRESSES} + 1));
  list.blur();
  list.scrollTop = 0;
  return { gaps };`;

// A search typed into the search field a key at a time (a key every 120 ms, a quick typist)
// and taken back, each key timed from its input event to the end of the frame after the count
// line shows its result, while a setTimeout chain records the longest gap of the main thread.
// The field is focused first, as a user does, which begins making the search texts.
const TYPING_SCRIPT = `
  const field = document.getElementById('nodeSearch');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  field.focus();
  await new Promise((r) => setTimeout(r, 1000));
  let longest = 0;
  let last = performance.now();
  let watching = true;
  const beat = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  const keys = [];
  // the search runs in the frame after the input event; the figure ends with the frame after it
  const type = async (value) => {
    const t0 = performance.now();
    field.value = value;
    field.dispatchEvent(new InputEvent('input', { bubbles: true }));
    await frame();
    await (${AFTER_FRAME})();
    keys.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 120));
  };
  const query = 'jp-node-4';
  for (let i = 1; i <= query.length; i++) await type(query.slice(0, i));
  for (let i = query.length - 1; i >= 0; i--) await type(query.slice(0, i));
  watching = false;
  field.blur();
  return { keys, longest };`;

function webProcess(pid) {
  const found = pssKb(pid).find((p) => p.name.startsWith('WebKitWebProces'));
  if (!found) throw new Error('no web process');
  const status = readFileSync(`/proc/${found.pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  return { pss: found.kb, rss: field('VmRSS'), hwm: field('VmHWM') };
}

// The longest frame gap scrolling 5,000 rows, once taken in this run: the goal of holding the
// down arrow through a longer list.
let scrolled5000 = null;

async function largeList(count, runs) {
  const n = count.toLocaleString('en');
  const long = count >= 20000;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-nodes-'));
  const big = accountWithNodes(count);
  const nodes = manyNodes(count);
  try {
    await withControlPlane(dir, [big], async (base) => {
      const p = await start(CLIENT, { home: path.join(dir, 'home') });
      try {
        const before = webProcess(p.pid);
        await signIn(p, base, big.email, count);
        await settle(p, count);
        // the list drawn at sign-in and probed, before any plain assignment has used the heap
        const drawnList = webProcess(p.pid);
        if (VERBOSE) console.log(`  ${n}: signed in, probes settled`);
        // a row chosen away from the top, marked in every drawing and in its baseline
        const tag = nodes[7919 % count].tag;
        await p.eval(`selectNode(${JSON.stringify(tag)}); return true`);
        await settle(p, count);
        await p.eval(`window.__nodes = (${manyNodes})(${count}); return true`);
        const limit = evalLimit(limitFor(count));
        const pairs = [];
        const scrolls = [];
        for (let i = 0; i < runs; i++) {
          await p.eval(CLEAR_SCRIPT);
          if (VERBOSE) console.log(`  ${n} run ${i}: drawing`);
          const d = await p.eval(DRAW_SCRIPT(count), limit);
          await settle(p, count);
          if (VERBOSE) console.log(`  ${n} run ${i}: drawn, scrolling`);
          // the first three drawings are scrolled through
          if (i < 3) scrolls.push(await p.eval(SCROLL_SCRIPT, limit));
          await p.eval(CLEAR_SCRIPT);
          const b = await p.eval(BASELINE_SCRIPT(tag), limit);
          pairs.push({ d, b });
          if (VERBOSE) {
            console.log(`  ${n} run ${i}: draw ${fmt(d.layoutMs, 0)}/${fmt(d.frameMs, 0)} ms (${d.rows} rows made), one assignment ${fmt(b.layoutMs, 0)}/${fmt(b.frameMs, 0)} ms (layout/frame); probes settled after ${fmt(d.probesMs, 0)} ms; ${d.gaps.length} blocks over 50 ms (length@ms since the drawing began) ${d.gaps.slice(0, 12).join(' ')}${d.gaps.length > 12 ? ' ...' : ''}`);
          }
        }
        // the page's sort, the down arrow held and the search typed into, on the list as drawn
        const sorts = [];
        const arrows = [];
        const typings = [];
        for (let i = 0; i < runs; i++) {
          sorts.push(await p.eval(SORT_SCRIPT, limit));
          arrows.push(await p.eval(ARROW_SCRIPT, limit));
          typings.push(await p.eval(TYPING_SCRIPT, limit));
        }
        const ratio = (k) => median(pairs.map(({ d, b }) => d[k] / b[k]));
        const layout = ratio('layoutMs');
        info(`renderNodes, ${n} nodes, to a laid-out list`, fmt(median(pairs.map(({ d }) => d.layoutMs)), 0), 'ms',
          `runs ${pairs.map(({ d }) => fmt(d.layoutMs, 0)).join(' ')} (1 ms clock); rows made ${pairs.map(({ d }) => d.rows).join(' ')}`);
        info(`the same ${n} rows in one innerHTML assignment`, fmt(median(pairs.map(({ b }) => b.layoutMs)), 0), 'ms',
          `runs ${pairs.map(({ b }) => fmt(b.layoutMs, 0)).join(' ')}`);
        const drawingGoal = long ? GOAL.drawingLong : GOAL.drawing;
        report(`drawing ratio, ${n} nodes, renderNodes / one assignment (median of pairs)`, fmt(layout, 3), '',
          `<= ${drawingGoal}`, layout <= drawingGoal, `pairs ${pairs.map(({ d, b }) => fmt(d.layoutMs / b.layoutMs, 3)).join(' ')}`);
        info(`drawing ratio, ${n} nodes, to the end of the next frame`, fmt(ratio('frameMs'), 3), '',
          `ms ${pairs.map(({ d, b }) => `${fmt(d.frameMs, 0)}/${fmt(b.frameMs, 0)}`).join(' ')}`);
        const worst = Math.max(...pairs.map(({ d }) => d.longest));
        report(`longest main-thread block while ${n} probes settle`, fmt(worst, 0), 'ms', `<= ${GOAL.blockMs}`,
          worst <= GOAL.blockMs, `per run ${pairs.map(({ d }) => fmt(d.longest, 0)).join(' ')}; settled after ms ${pairs.map(({ d }) => fmt(d.probesMs, 0)).join(' ')}`);
        const gaps = scrolls.flatMap((s) => s.gaps);
        const worstGap = Math.max(...gaps);
        if (count === 5000) scrolled5000 = worstGap;
        const gapGoal = count >= 50000 ? GOAL.frameGapLongMs : GOAL.frameGapMs;
        report(`longest frame gap while scrolling ${n} rows top to bottom`, fmt(worstGap, 0), 'ms', `<= ${gapGoal}`,
          worstGap <= gapGoal, `per run ${scrolls.map((s) => fmt(Math.max(...s.gaps), 0)).join(' ')}; median gap ${fmt(median(gaps), 0)} ms; ${scrolls[0].gaps.length} frames of ${scrolls[0].step} px`);
        const sortMs = sorts.map(([on]) => on.layoutMs);
        const backMs = sorts.map(([, off]) => off.layoutMs);
        const worstSort = Math.max(...sortMs, ...backMs);
        report(`sort of ${n} rows by latency and back, the click to a laid-out list`, fmt(worstSort, 0), 'ms', `<= ${GOAL.blockMs}`,
          worstSort <= GOAL.blockMs, `sorted ${sortMs.map((x) => fmt(x, 0)).join(' ')}; back ${backMs.map((x) => fmt(x, 0)).join(' ')}; to the next frame ${sorts.map(([on, off]) => `${fmt(on.frameMs, 0)}/${fmt(off.frameMs, 0)}`).join(' ')}`);
        const arrowGaps = arrows.flatMap((a) => a.gaps);
        const worstArrow = Math.max(...arrowGaps);
        // no worse than scrolling 5,000 rows in the same run, when it was taken
        const arrowGoal = scrolled5000 ?? GOAL.frameGapLongMs;
        report(`longest frame gap holding the down arrow through ${n} rows`, fmt(worstArrow, 0), 'ms', `<= ${fmt(arrowGoal, 0)}`,
          worstArrow <= arrowGoal, `per run ${arrows.map((a) => fmt(Math.max(...a.gaps), 0)).join(' ')}; median gap ${fmt(median(arrowGaps), 0)} ms; ${ARROW_PRESSES} keys 33 ms apart; goal: ${scrolled5000 === null ? 'the 5,000-row figure of an earlier run' : "this run's longest gap scrolling 5,000 rows"}`);
        const keyMs = typings.flatMap((t) => t.keys);
        const worstTyping = Math.max(...typings.map((t) => t.longest));
        report(`longest main-thread block typing a search over ${n} rows`, fmt(worstTyping, 0), 'ms', `<= ${GOAL.blockMs}`,
          worstTyping <= GOAL.blockMs, `per run ${typings.map((t) => fmt(t.longest, 0)).join(' ')}; key to the frame after its result: median ${fmt(median(keyMs), 0)} ms, longest ${fmt(Math.max(...keyMs), 0)} ms of ${keyMs.length} keys`);
        const grown = drawnList.rss / before.rss;
        const detail = `${mib(drawnList.rss)} MiB resident, PSS ${mib(drawnList.pss)} MiB; at the sign-in view ${mib(before.rss)} MiB`;
        if (count >= 50000) {
          report(`web process with ${n} nodes drawn and probed / at the sign-in view, resident`, fmt(grown), '',
            `<= ${GOAL.webProcessLong}`, grown <= GOAL.webProcessLong, detail);
        } else {
          info(`web process with ${n} nodes drawn and probed / at the sign-in view, resident`, fmt(grown), '', detail);
        }
      } finally {
        await p.stop();
      }
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// 5,000, 20,000 and 50,000 nodes (at most 5 runs at 20,000 and 3 at 50,000); BENCH_NODES=20000
// (or a list, 5000,20000) draws only some of them.
async function drawNodes() {
  const counts = NODE_COUNTS.split(',').map(Number);
  for (const count of counts) await largeList(count, Math.min(RUNS, count >= 50000 ? 3 : count >= 20000 ? 5 : RUNS));
}

// --- memory -------------------------------------------------------------------------------

// What the client's web view turns off (src-host/src/shell/gtk/window_gtk.cpp and
// backend_gtk.cpp), as options of the bare window, each with what the page can see of it
// (null: nothing the page can ask).
const LIGHT_VIEW = [
  { name: 'page cache off', args: ['--set', 'enable-page-cache=false'], sees: null },
  { name: 'WebGL off', args: ['--set', 'enable-webgl=false'], sees: `!!document.createElement('canvas').getContext('webgl')` },
  { name: 'WebAudio off', args: ['--set', 'enable-webaudio=false'], sees: `typeof AudioContext !== 'undefined'` },
  { name: 'media elements off', args: ['--set', 'enable-media=false'], sees: `'canPlayType' in document.createElement('audio')` },
  { name: 'MediaSource off', args: ['--set', 'enable-mediasource=false'], sees: `typeof MediaSource !== 'undefined'` },
  { name: 'media stream off', args: ['--set', 'enable-media-stream=false'], sees: `typeof navigator.mediaDevices !== 'undefined'` },
  { name: 'media capabilities off', args: ['--set', 'enable-media-capabilities=false'], sees: `typeof navigator.mediaCapabilities !== 'undefined'` },
  { name: 'IndexedDB (HTML5 database) off', args: ['--set', 'enable-html5-database=false'], sees: `typeof indexedDB !== 'undefined' && indexedDB !== null` },
  { name: 'cache model document-viewer', args: ['--cache-model', 'document-viewer'], sees: null },
];

// Whole-program PSS (kB) after sign-in with the subscription of `count` nodes (0: the demo
// subscription), its probes settled.
async function signedInPss(binary, args, base, email, count = 0) {
  const p = await start(binary, { args });
  try {
    await signIn(p, base, email, count);
    await settle(p, count);
    await sleep(1000);
    const parts = pssKb(p.pid);
    if (VERBOSE) console.log(`  ${path.basename(binary)} ${args.join(' ')}: ${parts.map((x) => `${x.name} ${mib(x.kb)}`).join(', ')} MiB`);
    return { total: sum(parts.map((x) => x.kb)), dirty: sum(parts.map((x) => x.dirty)), parts };
  } finally {
    await p.stop();
  }
}

const byProcess = (samples) => {
  const names = [...new Set(samples.flatMap((s) => s.parts.map((x) => x.name)))];
  return names.map((name) => `${name} ${mib(median(samples.map((s) => sum(s.parts.filter((x) => x.name === name).map((x) => x.kb)))))}`).join(', ');
};

async function wholeClientMemory(count, runs) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-memory-'));
  const account = accountWithNodes(count);
  try {
    await withControlPlane(dir, [account], async (base) => {
      const client = [];
      const bare = [];
      for (let i = 0; i < runs; i++) {
        bare.push(await signedInPss(BARE, [], base, account.email, count));
        client.push(await signedInPss(CLIENT, [], base, account.email, count));
      }
      const c = median(client.map((s) => s.total));
      const b = median(bare.map((s) => s.total));
      const what = count ? `after drawing ${count.toLocaleString('en')} nodes` : 'after sign-in with the demo subscription';
      const dirty = (xs) => mib(median(xs.map((x) => x.dirty)));
      info(`PSS of the whole client (host and web view helpers), ${what}`, mib(c), 'MiB',
        `MiB ${client.map((s) => mib(s.total)).join(' ')}; by process ${byProcess(client)}; private dirty ${dirty(client)} MiB`);
      info(`PSS of the bare window (default settings), ${what}`, mib(b), 'MiB',
        `MiB ${bare.map((s) => mib(s.total)).join(' ')}; by process ${byProcess(bare)}; private dirty ${dirty(bare)} MiB`);
      // no goal: the client is the bare window and a little more, the web engine's own heap
      // decides the rest
      info(`memory ratio client / bare window, ${what}`, fmt(c / b), '');
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const MEMORY_WORK = `for (let i = 0; i < 500; i++) await window.__KESTRAVA__.core.invoke('status'); return true`;

async function memory() {
  const runs = QUICK ? 1 : Math.max(3, RUNS >> 1);
  await wholeClientMemory(0, runs);
  await wholeClientMemory(MEMORY_NODES, Math.min(runs, 3));

  const peaks = { client: [], bare: [] };
  for (let i = 0; i < runs; i++) {
    for (const [name, binary] of [['bare', BARE], ['client', CLIENT]]) {
      const p = await start(binary);
      try {
        await p.eval(MEMORY_WORK);
        await sleep(500);
        peaks[name].push(peakRssKb(p.pid));
      } finally {
        await p.stop();
      }
    }
  }
  const c = median(peaks.client);
  const b = median(peaks.bare);
  info('peak RSS (VmHWM), client host process', mib(c), 'MiB', `kB ${peaks.client.join(' ')}`);
  info('peak RSS (VmHWM), bare window process', mib(b), 'MiB', `kB ${peaks.bare.join(' ')}`);
  report('peak RSS of the host process over the bare window', fmt((c - b) / 1024, 1), 'MiB', '<= 5 MB', (c - b) * 1024 <= GOAL.hostRssBytes);

  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-strip-'));
  try {
    const copy = path.join(dir, 'kestrava');
    copyFileSync(SHIPPED, copy);
    execFileSync('strip', [copy]);
    const size = statSync(copy).size;
    report('stripped host executable (kestrava)', fmt(size / 1e6, 3), 'MB', '<= 1.5 MB', size <= GOAL.strippedBytes, `${size} bytes`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each change of the lighter web view on its own, in the bare window: whole-program PSS after
// sign-in against the bare window with default settings, and whether the page still sees
// the feature (bare window with defaults / with the change / the client).
async function lightView() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-light-'));
  const { account } = demoAccount();
  const runs = QUICK ? 1 : Math.max(3, RUNS >> 1);
  const variants = [
    { name: 'defaults', args: [] },
    ...LIGHT_VIEW,
    { name: 'all of the above', args: LIGHT_VIEW.flatMap((c) => c.args) },
  ];
  try {
    const seen = {};
    for (const [who, binary, args] of [['bare', BARE, []], ['client', CLIENT, []], ...LIGHT_VIEW.map((c) => [c.name, BARE, c.args])]) {
      const p = await start(binary, { args });
      try {
        seen[who] = await p.eval(`return [${LIGHT_VIEW.map((c) => c.sees ?? 'null').join(', ')}]`);
      } finally {
        await p.stop();
      }
    }
    await withControlPlane(dir, [account], async (base) => {
      const samples = new Map(variants.map((v) => [v.name, []]));
      for (let i = 0; i < runs; i++) {
        for (const v of variants) samples.get(v.name).push(await signedInPss(BARE, v.args, base, account.email));
      }
      const pss = (name) => median(samples.get(name).map((x) => x.total));
      const dirty = (name) => median(samples.get(name).map((x) => x.dirty));
      const bare = pss('defaults');
      const bareDirty = dirty('defaults');
      const runsOf = (name) => `MiB ${samples.get(name).map((x) => mib(x.total)).join(' ')}`;
      info('bare window PSS after sign-in, default settings', mib(bare), 'MiB', `private dirty ${mib(bareDirty)} MiB; ${runsOf('defaults')}`);
      const yes = (v) => (v === null ? '-' : v ? 'yes' : 'no');
      LIGHT_VIEW.forEach((c, i) => {
        info(`bare window with ${c.name} (${c.args.join(' ')})`, mib(pss(c.name)), 'MiB',
          `${fmt((pss(c.name) - bare) / 1024, 1)} MiB PSS and ${fmt((dirty(c.name) - bareDirty) / 1024, 1)} MiB private dirty against defaults; ${runsOf(c.name)}; the page sees it: defaults ${yes(seen.bare[i])}, changed ${yes(seen[c.name][i])}, client ${yes(seen.client[i])}`);
      });
      const all = 'all of the above';
      info('bare window with all of the above', mib(pss(all)), 'MiB',
        `ratio to defaults ${fmt(pss(all) / bare)}; ${fmt((dirty(all) - bareDirty) / 1024, 1)} MiB private dirty against defaults; ${runsOf(all)}`);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- measuring through the nodes ---------------------------------------------------------

const SOCKS_NODE = path.join(build, 'tools/socks-node/kestrava-socks-node');
// Nodes of a known delay for the accuracy, and the one delay of every node of the throughput.
const ACCURACY_DELAYS = [20, 60, 150, 400];
const THROUGHPUT_DELAY_MS = 50;
const THROUGHPUT_SERVERS = 4;
const THROUGHPUT_COUNTS = QUICK ? [1000] : [1000, 10000, 50000];
// The host's default bound of requests in flight (core/measure_run.h).
const MEASURE_BOUND = 32;
const MEASURE_GOAL = { accuracy: 0.1, accuracyFloorMs: 5, throughput: 1.25 };
// What a run of `count` nodes may take: its bound's time is count / 32 × about 50 ms.
const measureLimit = (count) => 30000 + 10 * count;

// Every host event of measuring, as it reached the page, with the page's clock.
const MEASURE_EVENTS_SCRIPT = `
  if (!window.__measureEvents) {
    window.__measureEvents = [];
    window.__KESTRAVA__.events.listen((e) => {
      if (e && e.name === 'measure-results') {
        window.__measureEvents.push({ run: e.run, results: e.results, done: e.done, error: e.error, at: performance.now() });
      }
    });
  }
  return true;`;

// In the page: the results of the events `events`, summed up: how many of each outcome, the
// distinct tags, the figure of each tag when `byTag`.
const SUMMARY = `(events, byTag) => {
  const results = events.flatMap((e) => e.results);
  const outcomes = {};
  for (const r of results) outcomes[r.outcome] = (outcomes[r.outcome] || 0) + 1;
  const delays = results.filter((r) => r.outcome === 'ok').map((r) => r.delay_ms).sort((a, b) => a - b);
  return {
    count: results.length,
    tags: new Set(results.map((r) => r.tag)).size,
    outcomes,
    error: events.map((e) => e.error).find((x) => x) || '',
    delays: delays.length ? [delays[0], delays[delays.length >> 1], delays[delays.length - 1]] : [],
    byTag: byTag ? Object.fromEntries(results.map((r) => [r.tag, r.delay_ms])) : null,
    batches: events.length,
  };
}`;

// The host's command straight from the page: a run over `nodes` (an expression in the page)
// with a document of just those nodes, timed from the call to the event of its last batch.
const MEASURE_STRAIGHT_SCRIPT = (nodes, count, byTag) => `${IN_PAGE_WAIT}
  const nodes = ${nodes};
  const t0 = performance.now();
  const reply = await window.__KESTRAVA__.core.commands.measure_nodes({
    tags: nodes.map((n) => n.tag), config_json: JSON.stringify({ outbounds: nodes }),
  });
  const mine = () => window.__measureEvents.filter((e) => e.run === reply.run);
  await waitUntil(() => mine().some((e) => e.done), () => 'end of run ' + reply.run + ' (' +
    mine().reduce((n, e) => n + e.results.length, 0) + ' of ${count} results)', ${measureLimit(count)}, 5);
  const events = mine();
  return { through: reply.through, totalMs: events.at(-1).at - t0, firstMs: events[0].at - t0,
    ...(${SUMMARY})(events, ${byTag}) };`;

// The page's own 测速 over the whole list, sorted by latency first, timed from the click to
// the event of the last batch, while a setTimeout chain records the longest gap of the main
// thread (until a second after the end, so that the list's last sort by the figures is in
// it); then the figures of the first rows shown, which must stand in order.
const MEASURE_PAGE_SCRIPT = (count) => `${IN_PAGE_WAIT}
  const sortBtn = document.getElementById('sortBtn');
  if (sortBtn.getAttribute('aria-pressed') !== 'true') sortBtn.click();
  if (sortBtn.getAttribute('aria-pressed') !== 'true') throw new Error('the list is not sorted by latency');
  await (${AFTER_FRAME})();
  const from = window.__measureEvents.length;
  const mine = () => window.__measureEvents.slice(from);
  const t0 = performance.now();
  // the first beat's gap holds the click itself; the others are the stream's
  let clickMs = -1;
  let longest = 0;
  let last = t0;
  let watching = true;
  const gaps = [];
  const beat = () => {
    const now = performance.now();
    if (clickMs < 0) {
      clickMs = now - last;
    } else {
      if (now - last > 50) gaps.push(Math.round(now - last) + '@' + Math.round(last - t0));
      longest = Math.max(longest, now - last);
    }
    last = now;
    if (watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  document.getElementById('measureBtn').click();
  await waitUntil(() => mine().some((e) => e.done), () => 'end of the run (' +
    mine().reduce((n, e) => n + e.results.length, 0) + ' of ${count} results; the page shows "' +
    document.getElementById('measureProgress').textContent + '")', ${measureLimit(count)}, 20);
  const events = mine();
  await waitUntil(() => document.getElementById('measureProgress').textContent === '', 'end of the progress line', 10000);
  await new Promise((r) => setTimeout(r, 1000));
  watching = false;
  const runs = new Set(events.map((e) => e.run));
  const figures = [...document.querySelectorAll(${JSON.stringify(SELECTORS.row)})].slice(0, 20)
    .map((row) => row.querySelector('.node-latency').textContent);
  const ms = figures.map((t) => parseInt(t, 10));
  const inOrder = ms.every((x, i) => Number.isFinite(x) && (i === 0 || ms[i - 1] <= x));
  return { runs: runs.size, totalMs: events.at(-1).at - t0, firstMs: events[0].at - t0, clickMs, longest, gaps,
    figures, inOrder, ...(${SUMMARY})(events, false) };`;

// The resident size (kB) of each engine process run from `program`, now.
function enginesRss(program) {
  const found = [];
  for (const entry of execFileSync('ls', ['/proc'], { encoding: 'utf8' }).split('\n')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv[0] !== program || argv[1] !== 'run') continue;
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
      found.push({ pid: Number(entry), rss: field('VmRSS'), hwm: field('VmHWM') });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const within = (measured, truth) => Math.abs(measured - truth) <= Math.max(MEASURE_GOAL.accuracy * truth, MEASURE_GOAL.accuracyFloorMs);
const outcomesText = (o) => Object.entries(o).map(([k, v]) => `${k} ${v}`).join(', ') || 'none';

async function measureThroughNodes() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-measure-'));
  const servers = [];
  const largest = Math.max(...THROUGHPUT_COUNTS);
  let engineProgram = null;
  try {
    const answerer = await startNodeServer(SOCKS_NODE, ['--answer-http']);
    servers.push(answerer);
    const accuracy = [];
    for (const ms of ACCURACY_DELAYS) {
      const node = await startNodeServer(SOCKS_NODE, ['--name', `delay-${ms}`, '--delay-ms', String(ms)]);
      servers.push(node);
      accuracy.push({ ms, tag: `delay-${ms}ms`, port: node.port });
    }
    const ports = [];
    for (let i = 0; i < THROUGHPUT_SERVERS; i++) {
      const node = await startNodeServer(SOCKS_NODE, ['--name', `even-${i}`, '--delay-ms', String(THROUGHPUT_DELAY_MS)]);
      servers.push(node);
      ports.push(node.port);
    }
    // the true round trips, one node after another so that they do not share the node's thread
    const truth = {};
    for (const a of accuracy) {
      const tries = [];
      for (let i = 0; i < 5; i++) tries.push(await headThroughSocks(a.port, answerer.port));
      truth[a.tag] = { value: median(tries), tries };
    }
    const evenTries = [];
    for (let i = 0; i < 12; i++) evenTries.push(await headThroughSocks(ports[i % ports.length], answerer.port));
    const perNode = median(evenTries);

    const { account } = demoAccount();
    const big = { ...account, subscription: { ...account.subscription, outbounds: [...nodesOver(largest, ports), { type: 'direct', tag: 'direct' }] } };
    await withControlPlane(dir, [big], async (base) => {
      const exe = clientCopy(dir);
      engineProgram = path.join(dir, 'binaries/sing-box');
      const p = await start(exe, { home: path.join(dir, 'home'), env: { KESTRAVA_STANDIN_TEST_TARGET: answerer.address } });
      try {
        await p.eval(MEASURE_EVENTS_SCRIPT);
        // 1. accuracy: the four nodes measured by the host's command, three runs
        const accNodes = JSON.stringify(accuracy.map((a) => ({ type: 'socks', tag: a.tag, server: '127.0.0.1', server_port: a.port, version: '5' })));
        const accRuns = [];
        for (let i = 0; i < 3; i++) {
          const r = await p.eval(MEASURE_STRAIGHT_SCRIPT(accNodes, accuracy.length, true), evalLimit(measureLimit(accuracy.length)));
          if (r.outcomes.ok !== accuracy.length) throw new Error(`the accuracy run ${i + 1} ended with ${outcomesText(r.outcomes)} ${r.error}`);
          accRuns.push(r);
        }
        for (const a of accuracy) {
          const got = accRuns.map((r) => r.byTag[a.tag]);
          const m = median(got);
          const t = truth[a.tag].value;
          report(`latency through a node held ${a.ms} ms, measured / true round trip`, `${fmt(m, 0)} / ${fmt(t, 1)}`, 'ms',
            `within 10% or ${MEASURE_GOAL.accuracyFloorMs} ms`, within(m, t),
            `measured ${got.join(' ')} ms (${accRuns[0].through}); true ${truth[a.tag].tries.map((x) => fmt(x, 1)).join(' ')} ms`);
        }
        info(`true round trip through a node held ${THROUGHPUT_DELAY_MS} ms`, fmt(perNode, 1), 'ms', `tries ${evenTries.map((x) => fmt(x, 1)).join(' ')}`);

        // 2. throughput of the host's command, all but the largest count
        const boundMs = (count) => (count / MEASURE_BOUND) * perNode;
        const throughput = (count, r, how) => {
          const n = count.toLocaleString('en');
          const ratio = r.totalMs / boundMs(count);
          const allOk = r.outcomes.ok === count && r.tags === count;
          report(`measuring ${n} nodes (${how}), time / the bound's time`, fmt(ratio), '', `<= ${MEASURE_GOAL.throughput}`,
            ratio <= MEASURE_GOAL.throughput,
            `${fmt(r.totalMs / 1000, 1)} s against ${fmt(boundMs(count) / 1000, 1)} s (${n} / ${MEASURE_BOUND} × ${fmt(perNode, 1)} ms); first batch after ${fmt(r.firstMs, 0)} ms; ${r.batches} batches; figures min/median/max ${r.delays.join('/')} ms`);
          report(`measuring ${n} nodes (${how}), every outcome ok`, `${r.outcomes.ok || 0} of ${count}`, '', `${count} of ${count}`, allOk,
            `${outcomesText(r.outcomes)}; ${r.tags} tags answered${r.error ? '; ' + r.error : ''}`);
        };
        for (const count of THROUGHPUT_COUNTS.filter((c) => c !== largest)) {
          const nodes = `(${nodesOver})(${count}, ${JSON.stringify(ports)})`;
          throughput(count, await p.eval(MEASURE_STRAIGHT_SCRIPT(nodes, count, false), evalLimit(measureLimit(count))), 'the host\'s command from the page');
        }

        // 3. and 4. the largest count through the page's 测速, the list sorted by latency,
        // the private engine's resident size sampled meanwhile
        await signIn(p, base, big.email, largest);
        await settle(p, largest);
        const samples = [];
        const sampler = setInterval(() => samples.push(...enginesRss(engineProgram)), 100);
        let r;
        try {
          r = await p.eval(MEASURE_PAGE_SCRIPT(largest), evalLimit(measureLimit(largest)));
        } finally {
          clearInterval(sampler);
        }
        const n = largest.toLocaleString('en');
        if (r.runs !== 1) throw new Error(`the page's 测速 made ${r.runs} runs`);
        throughput(largest, r, 'the page\'s 测速');
        report(`longest main-thread block while ${n} results stream in, sorted by latency (after the click)`, fmt(r.longest, 0), 'ms', `<= ${GOAL.blockMs}`,
          r.longest <= GOAL.blockMs, `${r.gaps.length} blocks over 50 ms (length@ms since the click) ${r.gaps.slice(0, 12).join(' ')}${r.gaps.length > 12 ? ' ...' : ''}; first rows then ${r.figures.slice(0, 8).join(', ')}${r.inOrder ? ' (in order)' : ' (NOT in order)'}`);
        info(`main-thread block of the click on 测速 at ${n} nodes`, fmt(r.clickMs, 0), 'ms',
          'the order of the tags, and the document (its whole text) handed to the host for its test engine');
        if (!r.inOrder) throw new Error(`the list sorted by latency shows ${r.figures.join(', ')}`);
        if (samples.length === 0) throw new Error('no measuring engine seen during the run');
        const peak = Math.max(...samples.map((s) => s.rss));
        const hwm = Math.max(...samples.map((s) => s.hwm));
        info(`measuring engine's resident size while it measures ${n} nodes, largest sample`, mib(peak), 'MiB',
          `${samples.length} samples 100 ms apart, median ${mib(median(samples.map((s) => s.rss)))} MiB; peak (VmHWM) ${mib(hwm)} MiB`);
      } finally {
        await p.stop();
      }
    });
  } finally {
    if (engineProgram) for (const e of enginesRss(engineProgram)) process.kill(e.pid, 'SIGKILL');
    for (const s of servers) await s.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- a life across sleep, and the traffic shown --------------------------------------------

const LIVE_WINDOW_MS = QUICK ? 3000 : 8000;
const LIVE_ROUNDS = QUICK ? 1 : 7;
// After the window is hidden: the host stops the streams and the page hears nothing more.
const LIVE_HIDE_SETTLE_MS = 3000;
// After the window is shown again: the web view paints the whole page afresh, which costs a
// tenth of a core or more for some seconds; that is the cost of showing the window, taken
// apart from the live speed's.
const LIVE_SHOW_SETTLE_MS = 12000;

// Resolves once a new connection through the listener to `port` carries bytes; tries again
// until `limitMs` has passed.
async function trafficFlows(port, limitMs = CONNECT_LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    let tunnel = null;
    try {
      tunnel = await tunnelThroughListener(port);
      const got = new Promise((resolve, reject) => {
        tunnel.once('data', resolve);
        tunnel.once('close', () => reject(new Error('closed before any byte')));
        setTimeout(() => reject(new Error('no byte within 2 s')), 2000);
      });
      tunnel.resume();
      await got;
      return;
    } catch (e) {
      if (Date.now() > end) throw new Error(`no traffic through the listener within ${limitMs / 1000} s: ${e.message}`);
      await sleep(2);
    } finally {
      tunnel?.destroy();
    }
  }
}

// The CPU time (ms) the program and its helpers (the web view's processes, not the engine)
// have used so far.
function clientCpuMs(pid, enginePath) {
  const ticks = (p) => {
    const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  };
  const helpers = childrenOf(pid).filter((c) => {
    try {
      return readFileSync(`/proc/${c}/cmdline`, 'utf8').split('\0')[0] !== enginePath;
    } catch {
      return false;
    }
  });
  return [pid, ...helpers].map(ticks).reduce((a, b) => a + b, 0) * 10; // 100 ticks a second
}

const RECOVERED_ARM = `window.__recovered = new Promise((resolve) => {
    window.__KESTRAVA__.events.listen((e) => { if (e && e.name === 'recovered') resolve(e); });
  });
  return true;`;

async function live() {
  if (await portOpen(LISTENER_PORT)) throw new Error(`${LISTENER} is in use`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-live-'));
  const servers = [];
  let logind = null;
  let streamer = null;
  let configPath;
  try {
    const answerer = await startNodeServer(SOCKS_NODE, ['--answer-http']);
    servers.push(answerer);
    const node = await startNodeServer(SOCKS_NODE, ['--name', 'live', ...MEASURABLE_NODE]);
    servers.push(node);
    logind = await startFakeLogind();
    streamer = await startStreamer({ chunk: 16 * 1024, everyMs: 10 });
    const { account } = demoAccount();
    const one = { ...account, subscription: { ...account.subscription, outbounds: [...nodesOver(1, [node.port]), { type: 'direct', tag: 'direct' }] } };
    await withControlPlane(dir, [one], async (base) => {
      const exe = clientCopy(dir);
      const enginePath = path.join(dir, 'binaries/sing-box');
      const p = await start(exe, { home: path.join(dir, 'home'), env: { ...logind.env, KESTRAVA_STANDIN_TEST_TARGET: answerer.address } });
      configPath = path.join(p.home, '.local/share', IDENTIFIER, 'config.json');
      try {
        await signIn(p, base, one.email);
        await p.eval(CONNECT_SCRIPT, evalLimit(CONNECT_LIMIT_MS));
        await trafficFlows(streamer.port);
        const document = readFileSync(configPath, 'utf8');
        const restartMs = [];
        const resumeMs = [];
        const outcomes = [];
        for (let i = 0; i < RUNS; i++) {
          let t0 = performance.now();
          await p.eval(`await window.__KESTRAVA__.core.invoke('start_singbox', { req: { config_json: ${JSON.stringify(document)} } });
            return true;`, evalLimit(CONNECT_LIMIT_MS));
          await trafficFlows(streamer.port);
          restartMs.push(performance.now() - t0);

          await p.eval(RECOVERED_ARM);
          await logind.sleep();
          t0 = performance.now();
          await logind.wake();
          const recovered = await p.eval('return await window.__recovered', evalLimit(CONNECT_LIMIT_MS));
          await trafficFlows(streamer.port);
          resumeMs.push(performance.now() - t0);
          // a node slow to answer on a busy machine is started again: slower, still a figure
          if (recovered.outcome === 'failed') throw new Error(`the recovery failed: ${recovered.reason ?? ''}`);
          outcomes.push(recovered.outcome);
        }
        const runs = (xs) => `runs ${xs.map((x) => fmt(x, 1)).join(' ')}`;
        info('plain engine restart (start_singbox while connected) to traffic through the node', fmt(median(restartMs), 1), 'ms', runs(restartMs));
        info('wake (PrepareForSleep false) to recovered and traffic through the node', fmt(median(resumeMs), 1), 'ms', `${runs(resumeMs)}; outcomes ${outcomes.join(' ')}`);
        const ratio = median(resumeMs) / median(restartMs);
        report('resume ratio wake-to-traffic / plain restart', fmt(ratio), '', `<= ${GOAL.resume}`, ratio <= GOAL.resume);

        // A steady transfer (about 1.6 MB/s), the window shown with the live speed and hidden in
        // turn, each measured once the switch has settled; the rounds pair a shown window with
        // the hidden one after it. The first stretch after the restarts above is left out too:
        // what the page and the web view still do after them is no cost of the live speed.
        const tunnel = await tunnelThroughListener(streamer.port);
        tunnel.resume();
        try {
          await sleep(LIVE_SHOW_SETTLE_MS);
          const cpuOver = async () => {
            const c0 = clientCpuMs(p.pid, enginePath);
            const t = performance.now();
            await sleep(LIVE_WINDOW_MS);
            return ((clientCpuMs(p.pid, enginePath) - c0) / (performance.now() - t)) * 100;
          };
          const visible = async (want) => {
            const end = Date.now() + CONNECT_LIMIT_MS;
            while ((await p.call('window')).visible !== want) {
              if (Date.now() > end) throw new Error(`the window not ${want ? 'shown' : 'hidden'} within ${CONNECT_LIMIT_MS / 1000} s`);
              await sleep(20);
            }
            await sleep(want ? LIVE_SHOW_SETTLE_MS : LIVE_HIDE_SETTLE_MS);
          };
          const speed = await p.eval(`return document.getElementById('trafficSpeed').textContent`);
          if (!/↓/.test(speed)) throw new Error(`no live speed shown: "${speed}"`);
          const shown = [];
          const hidden = [];
          for (let i = 0; i < LIVE_ROUNDS; i++) {
            shown.push(await cpuOver());
            await p.call('close');
            await visible(false);
            hidden.push(await cpuOver());
            if (i + 1 < LIVE_ROUNDS) {
              await p.launchAgain();
              await visible(true);
            }
          }
          const more = median(shown.map((x, i) => x - hidden[i]));
          const each = (xs) => `rounds ${xs.map((x) => fmt(x, 2)).join(' ')}`;
          info('client processes at a steady transfer, window shown with the live speed', fmt(median(shown), 2), '% of a core', `${LIVE_WINDOW_MS / 1000} s each; ${each(shown)}; "${speed}"`);
          info('the same, window hidden', fmt(median(hidden), 2), '% of a core', `${each(hidden)} (100 Hz clock)`);
          report('live speed shown: more CPU than hidden', fmt(more, 2), '% of a core', `<= ${GOAL.trafficShownPercent}`, more <= GOAL.trafficShownPercent,
            'median of the rounds\' differences');
        } finally {
          tunnel.destroy();
        }
      } finally {
        await p.stop();
      }
    });
  } finally {
    killEngines([configPath].filter(Boolean));
    if (streamer) await streamer.close();
    if (logind) logind.stop();
    for (const s of servers) s.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- main ---------------------------------------------------------------------------------

function machine() {
  const cpu = /model name\s*:\s*(.*)/.exec(readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? 'unknown';
  const mem = /MemTotal:\s*(\d+) kB/.exec(readFileSync('/proc/meminfo', 'utf8'))?.[1];
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  return { nproc: os.cpus().length, cpu, memory: `${(Number(mem) / 1048576).toFixed(1)} GiB`, load };
}

const figures = { start: coldStart, roundtrip: roundTrips, connect, nodes: drawNodes, memory, light: lightView, measure: measureThroughNodes, live };
const mdIndex = args.indexOf('--markdown');
const markdown = mdIndex >= 0 ? args.splice(mdIndex, 2)[1] : null;
const chosen = args.length ? args : Object.keys(figures);
const m = machine();
console.log(`machine: nproc ${m.nproc}, ${m.cpu}, ${m.memory}, load ${m.load}; ${RUNS} runs per figure${QUICK ? '; quick run: goals shown, not enforced' : ''}`);
for (const name of chosen) {
  if (!figures[name]) throw new Error(`unknown figure ${name}; known: ${Object.keys(figures).join(' ')}`);
}
// A session bus of the run's own for every program it starts: no copy of the client running
// elsewhere answers a start, and none started here reaches the user's.
const bus = await startSessionBus();
process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
let failed = false;
try {
  for (const name of chosen) {
    // A figure that fails is said and the others are still taken.
    const began = Date.now();
    try {
      await figures[name]();
      console.log(`(figure ${name} taken in ${fmt((Date.now() - began) / 1000, 0)} s)`);
    } catch (e) {
      failed = true;
      results.push({ name: `figure ${name}`, value: 'failed', unit: '', goal: '-', verdict: 'FAILED', detail: String(e.message || e) });
      console.log(`FAILED  figure ${name}: ${e.stack || e}`);
    }
  }
} finally {
  bus.stop();
}
const endLoad = machine().load;
console.log(`load average at the end ${endLoad}`);
if (markdown) {
  const rows = results.map((r) => `| ${r.name} | ${r.value}${r.unit ? ' ' + r.unit : ''} | ${r.goal} | ${r.verdict} | ${r.detail} |`);
  writeFileSync(markdown, [
    `Machine: nproc ${m.nproc}, ${m.cpu}, ${m.memory} memory; load average ${m.load} at the start, ${endLoad} at the end. ${RUNS} runs per figure.`,
    '',
    '| figure | value | goal | | detail |',
    '|---|---|---|---|---|',
    ...rows,
    '',
  ].join('\n'));
}
const missed = results.filter((r) => r.verdict === 'MISSED').length;
const failures = results.filter((r) => r.verdict === 'FAILED').length;
console.log(`${failures} figure(s) failed; ${missed} goal(s) missed${QUICK && missed ? ' (not enforced in a quick run)' : ''}`);
if (failed || (!QUICK && missed)) process.exitCode = 1;
