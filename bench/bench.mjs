// The client's figures against baselines measured in the same run; started by bench/run.sh.
// Prints one line per figure and, with --markdown FILE, writes the table for RESULTS.md.
//
// The page's clock (performance.now) ticks in whole milliseconds in WebKitGTK, so round
// trips are timed in batches (median of per-call means of 50 calls) and the p99 of single
// calls is read on that 1 ms clock. BENCH_VERBOSE=1 lists, per drawing of 5,000 nodes,
// every main-thread block over 50 ms while the probes ran (length@ms since the drawing).
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start, peakRssKb, alive, sleep } from './programs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.KESTRAVA_BUILD_DIR || 'build');
const CLIENT = path.join(build, 'src-host/kestrava-test');
const SHIPPED = path.join(build, 'src-host/kestrava');
const BARE = path.join(build, 'bench/kestrava-bench-bare');
const ENGINE = path.join(build, 'tools/engine/sing-box');
const CONTROL_PLANE = path.join(build, 'tools/control-plane/kestrava-control-plane');
const RUNS = Number(process.env.BENCH_RUNS || 7);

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

const results = [];
function report(name, value, unit, goal, ok, detail = '') {
  results.push({ name, value, unit, goal, ok, detail });
  console.log(`${ok ? 'PASS' : 'MISS'}  ${name}: ${value} ${unit}  (goal ${goal})${detail ? '  ' + detail : ''}`);
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.createConnection({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitPortFree(port) {
  for (let i = 0; i < 5000 && (await portOpen(port)); i++) await sleep(2);
}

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
  report('cold start to interactive sign-in view, client', fmt(c, 0), 'ms', '-', true, `runs ${times.client.map((x) => fmt(x, 0)).join(' ')}`);
  report('cold start, bare window', fmt(b, 0), 'ms', '-', true, `runs ${times.bare.map((x) => fmt(x, 0)).join(' ')}`);
  report('cold start ratio client / bare', fmt(c / b), '', '<= 1.10', c / b <= 1.1);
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

async function roundTrips() {
  const client = await start(CLIENT);
  const bare = await start(BARE);
  try {
    const reply = await client.eval(`return await window.__KESTRAVA__.core.invoke('status')`);
    if (reply.running !== false) throw new Error('unexpected status reply');
    // Interleaved rounds, so that load from elsewhere on the machine meets all three alike.
    const c = [];
    const raw = [];
    const bareInvoke = [];
    const single = [];
    for (let round = 0; round < 8; round++) {
      c.push(...(await client.eval(roundTripScript(INVOKE))).means);
      raw.push(...(await bare.eval(roundTripScript(RAW))).means);
      bareInvoke.push(...(await bare.eval(roundTripScript(INVOKE))).means);
      single.push(...(await client.eval(roundTripScript(INVOKE, { batches: 0, single: 250 }))).each);
    }
    const cm = median(c);
    const rm = median(raw);
    const p99 = quantile(single, 0.99);
    report("invoke('status') round trip, client, median", fmt(cm, 3), 'ms', '<= 0.4', cm <= 0.4);
    report("invoke('status') round trip, client, p99 (1 ms clock)", fmt(p99, 0), 'ms', '<= 2', p99 < 2,
      `max ${fmt(Math.max(...single), 0)} ms of ${single.length} calls; a reading of 1 means under 2 ms`);
    report('bare script-message-with-reply round trip, median', fmt(rm, 3), 'ms', '-', true);
    report('bare window invoke (round trip + JSON.parse), median', fmt(median(bareInvoke), 3), 'ms', '-', true);
    report('round trip ratio client / bare', fmt(cm / rm), '', '<= 1.5', cm / rm <= 1.5);
  } finally {
    await client.stop();
    await bare.stop();
  }
}

// --- services for the signed-in figures ---------------------------------------------------

function demoAccount() {
  const demo = JSON.parse(readFileSync(path.join(root, 'tools/control-plane/demo-data.json'), 'utf8'));
  return { demo, account: demo.accounts[0] };
}

function manyNodes(count) {
  const countries = ['JP', 'US', 'SG', 'DE', 'GB', 'HK', 'TW', 'KR', 'xx'];
  const nodes = [];
  for (let i = 0; i < count; i++) {
    const c = countries[i % countries.length];
    nodes.push({ type: 'socks', tag: `${c}-node-${i}`, server: `10.0.${i >> 8 & 255}.${i & 255}`, server_port: 1080, version: '5' });
  }
  return nodes;
}

async function withControlPlane(dir, accounts, body) {
  const { demo } = demoAccount();
  const file = path.join(dir, 'cp.json');
  writeFileSync(file, JSON.stringify({ ...demo, accounts }));
  const cp = spawn(CONTROL_PLANE, ['--data', file, '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const base = await new Promise((resolve, reject) => {
    let out = '';
    cp.stdout.setEncoding('utf8');
    cp.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (\S+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    cp.once('exit', () => reject(new Error('control plane ended')));
  });
  try {
    return await body(base);
  } finally {
    cp.kill('SIGTERM');
  }
}

async function signIn(p, base, email) {
  await p.eval(`
    document.getElementById('apiBase').value = ${JSON.stringify(base)};
    document.getElementById('email').value = ${JSON.stringify(email)};
    document.getElementById('password').value = 'kestrava-demo';
    document.getElementById('loginBtn').click();`);
  for (let i = 0; i < 3000; i++) {
    if (await p.eval(`return getComputedStyle(document.getElementById('mainView')).display === 'flex'`)) return;
    await sleep(10);
  }
  throw new Error('sign-in did not reach the main view');
}

// A private copy of the client with the engine stand-in where it looks for it.
function clientCopy(dir) {
  const exe = path.join(dir, 'kestrava-test');
  copyFileSync(CLIENT, exe);
  execFileSync('mkdir', ['-p', path.join(dir, 'binaries')]);
  copyFileSync(ENGINE, path.join(dir, 'binaries/sing-box'));
  return exe;
}

function killEngines(configPath) {
  for (const entry of execFileSync('ls', ['/proc'], { encoding: 'utf8' }).split('\n')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv[1] === 'run' && argv[3] === configPath) process.kill(Number(entry), 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

// --- connect ------------------------------------------------------------------------------

const CONNECT_SCRIPT = `
  const text = document.getElementById('statusText');
  const shown = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (text.textContent !== '已连接') return;
      watch.disconnect();
      requestAnimationFrame(() => resolve(performance.now()));
    });
    watch.observe(text, { childList: true, characterData: true, subtree: true });
  });
  const t0 = performance.now();
  document.getElementById('connectBtn').click();
  return (await shown) - t0;`;

const DISCONNECT_SCRIPT = `
  document.getElementById('connectBtn').click();
  while (document.getElementById('statusSub').textContent !== '已断开') await new Promise((r) => setTimeout(r, 5));
  return true;`;

async function bareEngineStart(configPath) {
  const t0 = process.hrtime.bigint();
  const engine = spawn(ENGINE, ['run', '-c', configPath], { stdio: 'ignore' });
  while (!(await portOpen(2080))) {
    if (engine.exitCode !== null) throw new Error('engine stand-in ended');
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const ended = new Promise((r) => engine.once('exit', r));
  engine.kill('SIGKILL');
  await ended;
  await waitPortFree(2080);
  return ms;
}

async function connect() {
  if (await portOpen(2080)) throw new Error('127.0.0.1:2080 is in use');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-connect-'));
  const { account } = demoAccount();
  let configPath;
  try {
    await withControlPlane(dir, [account], async (base) => {
      const p = await start(clientCopy(dir), { home: path.join(dir, 'home') });
      configPath = path.join(p.home, '.local/share/io.kestrava.desktop/config.json');
      try {
        await signIn(p, base, account.email);
        const ui = [];
        const bare = [];
        for (let i = 0; i < RUNS; i++) {
          ui.push(await p.eval(CONNECT_SCRIPT));
          await p.eval(DISCONNECT_SCRIPT);
          await waitPortFree(2080);
          bare.push(await bareEngineStart(configPath));
        }
        const u = median(ui);
        const b = median(bare);
        report('connect: click on 连接 to 已连接 on screen', fmt(u, 1), 'ms', '-', true, `runs ${ui.map((x) => fmt(x, 0)).join(' ')} (1 ms clock)`);
        report('bare spawn of the engine up to its listening socket', fmt(b, 1), 'ms', '-', true, `runs ${bare.map((x) => fmt(x, 1)).join(' ')}`);
        report('connect ratio client / bare engine start', fmt(u / b), '', '<= 1.5', u / b <= 1.5);
      } finally {
        await p.stop();
      }
    });
  } finally {
    if (configPath) killEngines(configPath);
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- drawing 5,000 nodes ------------------------------------------------------------------

// Probes are answered in the page (a fetch that settles after 1 ms); a setTimeout chain
// records the longest gap of the main thread while they run.
const DRAW_SCRIPT = (tag) => `
  const list = document.getElementById('nodeList');
  const realFetch = window.fetch;
  window.fetch = () => new Promise((resolve) => setTimeout(() => resolve(new Response(null, { status: 204 })), 1));
  const realSet = Storage.prototype.setItem;
  let lastStored = 0;
  Storage.prototype.setItem = function (k, v) { realSet.call(this, k, v); lastStored = performance.now(); };
  let drawMs;
  try {
    selectNode(${JSON.stringify(tag)});
    void list.offsetHeight;
    drawMs = performance.now() - lastStored;
  } finally {
    Storage.prototype.setItem = realSet;
  }
  let longest = 0;
  let last = performance.now();
  let watching = true;
  const gaps = [];
  const t0 = performance.now();
  const beat = () => {
    const now = performance.now();
    if (now - last > 50) gaps.push(Math.round(now - last) + '@' + Math.round(last - t0));
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  const cells = [...list.querySelectorAll('[data-latency-for]')];
  const started = performance.now();
  while (cells.some((c) => !/ ms$|超时/.test(c.textContent))) {
    if (performance.now() - started > 60000) throw new Error('probes did not finish');
    await new Promise((r) => setTimeout(r, 20));
  }
  watching = false;
  window.fetch = realFetch;
  return { drawMs, longest, gaps, rows: cells.length, probesMs: performance.now() - started };`;

// The same rows as renderNodes draws (flags, titles, meta lines, the chosen row marked),
// built in one template per row and set with one assignment.
const BASELINE_SCRIPT = (tag) => `
  const list = document.getElementById('nodeList');
  const cfg = JSON.parse(localStorage.getItem('ks.subConfig'));
  const nodes = cfg.outbounds.filter((o) => !['direct', 'block', 'dns'].includes(o.type));
  const chosen = ${JSON.stringify(tag)};
  const t0 = performance.now();
  list.innerHTML = nodes.map((n) => {
    const m = /^([A-Z]{2})-/.exec(n.tag);
    const flag = m ? String.fromCodePoint(m[1].charCodeAt(0) + 127397, m[1].charCodeAt(1) + 127397) : '🌐';
    return '<div class="node-row' + (n.tag === chosen ? ' selected' : '') + '" data-tag="' + n.tag +
      '"><div class="node-info"><span class="node-flag">' + flag + '</span><div><div class="node-name">' +
      n.tag + '</div><div class="node-meta">' + n.type + ' · ' + n.server +
      '</div></div></div><div class="node-latency" data-latency-for="' + n.tag + '">—</div></div>';
  }).join('');
  void list.offsetHeight;
  return performance.now() - t0;`;

// Waits until no latency cell is still measuring, then lets the page idle for a moment so
// that each measurement starts from a quiet main thread.
const SETTLE_SCRIPT = `
  const busy = () => [...document.querySelectorAll('#nodeList [data-latency-for]')].some((c) => c.textContent === '...');
  while (busy()) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 500));
  return true;`;

async function drawNodes() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-nodes-'));
  const { account } = demoAccount();
  const nodes = manyNodes(5000);
  const big = { ...account, subscription: { ...account.subscription, outbounds: [...nodes, { type: 'direct', tag: 'direct' }] } };
  try {
    await withControlPlane(dir, [big], async (base) => {
      const p = await start(CLIENT, { home: path.join(dir, 'home') });
      try {
        await signIn(p, base, big.email);
        // The probes of the drawing at sign-in (real fetches) end first.
        await p.eval(SETTLE_SCRIPT);
        const draws = [];
        const gaps = [];
        const baseline = [];
        const ratios = [];
        for (let i = 0; i < RUNS; i++) {
          const tag = nodes[(i * 7919) % nodes.length].tag;
          const r = await p.eval(DRAW_SCRIPT(tag));
          if (r.rows !== 5000) throw new Error(`${r.rows} rows drawn`);
          await p.eval(SETTLE_SCRIPT);
          const b = await p.eval(BASELINE_SCRIPT(tag));
          await p.eval(SETTLE_SCRIPT);
          draws.push(r.drawMs);
          gaps.push(r.longest);
          if (process.env.BENCH_VERBOSE) console.log(`  run ${i}: probes ${Math.round(r.probesMs)} ms, gaps over 50 ms (length@start) ${r.gaps.join(' ')}`);
          baseline.push(b);
          ratios.push(r.drawMs / b);
        }
        const d = median(draws);
        const b = median(baseline);
        report('renderNodes, 5,000 nodes (draw and layout)', fmt(d, 0), 'ms', '-', true, `runs ${draws.map((x) => fmt(x, 0)).join(' ')} (1 ms clock)`);
        report('same 5,000 rows in one string assignment', fmt(b, 0), 'ms', '-', true, `runs ${baseline.map((x) => fmt(x, 0)).join(' ')}`);
        const ratio = median(ratios);
        report('drawing ratio renderNodes / one assignment (median of paired runs)', fmt(ratio), '', '<= 1.5', ratio <= 1.5,
          `pairs ${ratios.map((x) => fmt(x)).join(' ')}`);
        const worst = Math.max(...gaps);
        report('longest main-thread block while 5,000 probes run', fmt(worst, 0), 'ms', '<= 100', worst <= 100, `per run ${gaps.map((x) => fmt(x, 0)).join(' ')}`);
      } finally {
        await p.stop();
      }
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- memory and size ----------------------------------------------------------------------

const MEMORY_WORK = `for (let i = 0; i < 500; i++) await window.__KESTRAVA__.core.invoke('status'); return true`;

async function memory() {
  const peaks = { client: [], bare: [] };
  for (let i = 0; i < Math.max(3, RUNS >> 1); i++) {
    for (const [name, binary] of [['bare', BARE], ['client', CLIENT]]) {
      const p = await start(binary);
      await p.eval(MEMORY_WORK);
      await sleep(500);
      peaks[name].push(peakRssKb(p.pid));
      await p.stop();
    }
  }
  const c = median(peaks.client);
  const b = median(peaks.bare);
  report('peak RSS (VmHWM), client process', fmt(c / 1024, 1), 'MiB', '-', true, `kB ${peaks.client.join(' ')}`);
  report('peak RSS (VmHWM), bare window', fmt(b / 1024, 1), 'MiB', '-', true, `kB ${peaks.bare.join(' ')}`);
  report('peak RSS over the bare window', fmt((c - b) / 1024, 1), 'MiB', '<= 5 MB', (c - b) * 1024 <= 5e6);

  const dir = mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-strip-'));
  try {
    const copy = path.join(dir, 'kestrava');
    copyFileSync(SHIPPED, copy);
    execFileSync('strip', [copy]);
    const size = statSync(copy).size;
    report('stripped host executable (kestrava)', fmt(size / 1e6, 3), 'MB', '<= 1.5 MB', size <= 1.5e6, `${size} bytes`);
  } finally {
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

const figures = { start: coldStart, roundtrip: roundTrips, connect, nodes: drawNodes, memory };
const args = process.argv.slice(2);
const mdIndex = args.indexOf('--markdown');
const markdown = mdIndex >= 0 ? args.splice(mdIndex, 2)[1] : null;
const chosen = args.length ? args : Object.keys(figures);
const m = machine();
console.log(`machine: nproc ${m.nproc}, ${m.cpu}, ${m.memory}, load ${m.load}; ${RUNS} runs per figure`);
for (const name of chosen) {
  if (!figures[name]) throw new Error(`unknown figure ${name}; known: ${Object.keys(figures).join(' ')}`);
  await figures[name]();
}
if (markdown) {
  const rows = results.map((r) => `| ${r.name} | ${r.value} ${r.unit} | ${r.goal} | ${r.goal === '-' ? '' : r.ok ? 'met' : 'MISSED'} | ${r.detail} |`);
  writeFileSync(markdown, [
    `Machine: nproc ${m.nproc}, ${m.cpu}, ${m.memory} memory; load average at start ${m.load}. ${RUNS} runs per figure.`,
    '',
    '| figure | value | goal | | detail |',
    '|---|---|---|---|---|',
    ...rows,
    '',
  ].join('\n'));
}
if (results.some((r) => !r.ok)) process.exitCode = 1;
