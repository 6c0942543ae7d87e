// The open connections' view with many connections, in headless Chromium (Debian's
// /usr/bin/chromium) with the page tests' loopback server and host double, as bench/page.mjs
// measures the node list; the native host and the real window are not involved.
//
//   node bench/connections.mjs               2,000 open connections
//   node bench/connections.mjs 5000          another count
//   BENCH_SECONDS=30 node bench/connections.mjs
//                                            seconds of updates per phase (default 10)
//
// Connected, with the engine's connections kept here, in this process, as the host keeps them
// in its own: each second the host's list reaches the page as JSON text from a loopback server
// of this process (as the host's bridge hands its text to the page's process, which parses it),
// then the host's second of traffic, which has the page read the list. Before each second, the
// engine's: the bytes of most connections grow, a few close and as many open.
//
// First the view opened by its tab, timed from the click to a laid-out list, with the longest
// gap of the main thread meanwhile. Then two phases of the same updates once a second: the
// first watches the main thread with a setTimeout chain (its longest gap, the longest block)
// and the long-task entries (over 50 ms); the second, without the chain (whose wake-ups cost
// processor time of their own), takes the renderer process's processor time (user and system,
// from /proc) as a share of one core, against the same process at rest with the view shown,
// and the share of its main thread's busy time (Chromium's task durations); then the same
// seconds with the home view shown, which reads no list, for what the seconds cost the page
// without the view (the text still fetched each second). Each update's task
// is timed in the page from the host's event to the end of that task (the parsing of the
// host's text, the page's reading of the list and the drawing's script). Blocks and ratios
// only: absolute times differ several-fold between machines.
import http from 'node:http';
import { launchBrowser, openPage, signedIn, startPageServer } from '../tests/ui/harness.mjs';
import { cpuMs, fmt, median, rendererPid, watchMainThread } from './chromium.mjs';

const counts = process.argv.slice(2).map(Number).filter(Boolean);
const COUNT = counts[0] || 2000;
const SECONDS = Number(process.env.BENCH_SECONDS || 10);
// Each second: the share of connections whose bytes grow, and how many close and open.
const GROWING = 0.7;
const CHURN = 20;
const GOAL = { blockMs: 50, cpuShare: 0.05 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The engine's open connections, started over the last hour, changed a second at a time.
function engine(count) {
  const now = Date.now();
  const connection = (i) => ({
    id: `bench-${i}`, network: i % 7 ? 'tcp' : 'udp', destination: `host-${i}.example-${i % 97}.net:${i % 3 ? 443 : 80}`,
    source: `127.0.0.1:${10000 + (i % 50000)}`, chains: [`JP-Tokyo-${i % 40}`, 'auto'],
    rule: i % 4 ? 'domain_suffix' : 'final', rule_payload: i % 4 ? `example-${i % 97}.net` : '',
    upload: (i * 7919) % 100000, download: (i * 104729) % 10000000, start: new Date(now - (i % 3600) * 1000).toISOString(),
  });
  const open = Array.from({ length: count }, (_, i) => connection(i));
  let next = count;
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  return {
    get count() {
      return open.length;
    },
    second() {
      for (const c of open) {
        if (random() < GROWING) {
          c.upload += Math.floor(random() * 20000);
          c.download += Math.floor(random() * 2000000);
        }
      }
      for (let k = 0; k < CHURN; k++) open.splice(Math.floor(random() * open.length), 1);
      for (let k = 0; k < CHURN; k++) open.push(connection(next++));
    },
    // the host's answer to list_connections, as the text its bridge hands to the page
    reply: () => JSON.stringify({
      running: true,
      upload_total: open.reduce((n, c) => n + c.upload, 0),
      download_total: open.reduce((n, c) => n + c.download, 0),
      connections: open,
    }),
  };
}

// Before the page's script: list_connections answers with the host's latest text, parsed as
// the bridge parses it; __nextTask() resolves in a task after those queued now.
function answerAsText() {
  const { core } = window.__KESTRAVA__;
  core.commands = Object.freeze({ ...core.commands, list_connections: () => Promise.resolve(JSON.parse(window.__connectionsReply)) });
  window.__nextTask = () => new Promise((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = r;
    ch.port2.postMessage(null);
  });
}

// In the page: the view opened by its tab, timed from the click to a laid-out list showing
// every connection, the main thread watched from the click to 500 ms after.
async function openView(count) {
  const list = document.getElementById('connList');
  const counted = document.getElementById('connCount');
  const watch = window.__watchMainThread();
  const t0 = performance.now();
  document.getElementById('tabConnections').click();
  while (counted.textContent !== `显示 ${count} / ${count}`) {
    await new Promise((r) => setTimeout(r, 0));
    if (performance.now() - t0 > 10000) throw new Error(`the view did not list ${count} connections: ${counted.textContent}`);
  }
  void list.offsetHeight;
  const layoutMs = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 500));
  const blocks = watch.stop();
  return { layoutMs, ...blocks, rows: list.querySelectorAll('.conn-row').length };
}

// In the page: the watch of the main thread for a phase of updates: long tasks always, the
// setTimeout chain when `heartbeat`.
function watchUpdates(heartbeat) {
  const longTasks = [];
  const observer = new PerformanceObserver((entries) => {
    for (const e of entries.getEntries()) longTasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  const chain = heartbeat ? window.__watchMainThread() : null;
  window.__updateWatch = {
    stop: () => {
      observer.disconnect();
      return { longTasks, longest: chain ? chain.stop().longest : null };
    },
  };
}

const TRAFFIC = { name: 'traffic', up: 1000, down: 50000, session: { up: 0, down: 0 }, today: { up: 0, down: 0 }, month: { up: 0, down: 0 } };

// The host's latest text, served on loopback to the page (any origin: the page's is another).
function startReplyServer(open) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end(open.text);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}/connections`,
      close: () => new Promise((r) => server.close(r)),
    }));
  });
}

// In the page: the host's text for this second, then its traffic event; the update's task
// timed from the event to its end, and the view checked.
async function update([url, count, traffic, shown]) {
  window.__connectionsReply = await (await fetch(url)).text();
  const t0 = performance.now();
  window.__hostEvent(traffic);
  await window.__nextTask();
  const task = performance.now() - t0;
  const said = document.getElementById('connCount').textContent;
  if (shown && said !== `显示 ${count} / ${count}`) throw new Error(`after an update the view says "${said}", with ${count} connections open`);
  return { task, made: document.querySelectorAll('#connList .conn-row').length };
}

// `seconds` updates a second apart.
async function updates(page, open, url, seconds, heartbeat, shown = true) {
  await page.evaluate(watchUpdates, heartbeat);
  const tasks = [];
  const made = [];
  for (let s = 0; s < seconds; s++) {
    const began = Date.now();
    open.second();
    open.text = open.reply();
    await sleep(Math.max(0, 1000 - (Date.now() - began)));
    const r = await page.evaluate(update, [url, open.count, TRAFFIC, shown]);
    tasks.push(r.task);
    made.push(r.made);
  }
  // the last update's frame
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)).then(window.__nextTask));
  return { tasks, made, ...(await page.evaluate(() => window.__updateWatch.stop())) };
}

const server = await startPageServer();
const browser = await launchBrowser();
try {
  const load = (await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const n = COUNT.toLocaleString('en');
  console.log(`headless Chromium, ${n} open connections, ${SECONDS} s of updates per phase, load average ${load}`);
  const open = engine(COUNT);
  open.text = open.reply();
  const replies = await startReplyServer(open);
  const p = await openPage(browser, server.base, {
    storage: signedIn(), hostState: { running: true, proxy: true }, load: false, pass: [new URL(replies.url).origin],
  });
  p.page.setDefaultTimeout(120000);
  try {
    await p.page.addInitScript(`window.__watchMainThread = ${watchMainThread};`);
    await p.page.addInitScript(answerAsText);
    await p.page.goto(`${server.base}/index.html`);
    await p.page.waitForFunction(() => document.getElementById('statusText').textContent === '已连接');
    await p.page.evaluate(async (url) => {
      window.__connectionsReply = await (await fetch(url)).text();
    }, replies.url);
    const renderer = await rendererPid(browser, p.page);
    const opened = await p.page.evaluate(openView, COUNT);
    const watched = await updates(p.page, open, replies.url, SECONDS, true);
    // at rest with the view shown, then the same updates without the chain
    const rest0 = { cpu: cpuMs(renderer), at: performance.now() };
    await sleep(SECONDS * 1000);
    const restShare = (cpuMs(renderer) - rest0.cpu) / (performance.now() - rest0.at);
    const cdp = await p.page.context().newCDPSession(p.page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    // the renderer's share of one core and its main thread's, over `phase`
    const shares = async (phase) => {
      const m0 = await metrics();
      const cpu0 = { cpu: cpuMs(renderer), at: performance.now() };
      const result = await phase();
      const process = (cpuMs(renderer) - cpu0.cpu) / (performance.now() - cpu0.at);
      const m1 = await metrics();
      return { result, process, main: (m1.TaskDuration - m0.TaskDuration) / (m1.Timestamp - m0.Timestamp) };
    };
    const { result: timed, process: share, main: mainShare } = await shares(() => updates(p.page, open, replies.url, SECONDS, false));
    // the same seconds with the home view shown, which reads no list: what the seconds cost
    // without the view (the text fetched, the page driven by this bench, the traffic line)
    await p.page.click('#tabHome');
    const without = await shares(() => updates(p.page, open, replies.url, SECONDS, false, false));
    await cdp.detach();
    const tasks = [...watched.tasks, ...timed.tasks];
    const longTasks = [...watched.longTasks, ...timed.longTasks];
    const rows = [...watched.made, ...timed.made];
    const verdict = (ok) => (ok ? 'met' : 'MISSED');
    console.log(`  opening the view, the click to a laid-out list of ${n}: ${fmt(opened.layoutMs, 0)} ms; rows made ${opened.rows}`);
    console.log(`  longest main-thread block opening the view: ${fmt(opened.longest, 0)} ms  (goal <= ${GOAL.blockMs}) ${verdict(opened.longest <= GOAL.blockMs)}; long tasks ${opened.longTasks.length ? opened.longTasks.map((d) => fmt(d, 0)).join(' ') + ' ms' : 'none'}`);
    console.log(`  longest main-thread block during ${SECONDS} s of updates once a second (${fmt(GROWING * 100, 0)}% of the connections' bytes grow, ${CHURN} close and ${CHURN} open each second): ${fmt(watched.longest, 0)} ms  (goal <= ${GOAL.blockMs}) ${verdict(watched.longest <= GOAL.blockMs)}; long tasks in both phases ${longTasks.length ? longTasks.map((d) => fmt(d, 0)).join(' ') + ' ms' : 'none'}`);
    console.log(`  an update's task, the host's event to its end: median ${fmt(median(tasks), 1)} ms, longest ${fmt(Math.max(...tasks), 1)} ms over ${tasks.length} updates; rows made ${Math.min(...rows)} to ${Math.max(...rows)}`);
    console.log(`  renderer's processor time while updating, share of one core: ${fmt(share, 3)}  (goal <= ${GOAL.cpuShare}) ${verdict(share <= GOAL.cpuShare)}; at rest with the view shown ${fmt(restShare, 3)}; its main thread busy ${fmt(mainShare, 3)} (Chromium's task durations); the same seconds with the home view shown instead, the text still fetched: ${fmt(without.process, 3)}, main thread ${fmt(without.main, 3)}`);
  } finally {
    await p.close();
    await replies.close();
  }
} finally {
  await browser.close();
  await server.close();
}
