// The open connections' view with many connections, in headless Chromium (Debian's
// /usr/bin/chromium) with the page tests' loopback server and host double, as bench/page.mjs
// measures the node list; the native host and the real window are not involved.
//
//   node bench/connections.mjs               2,000 open connections
//   node bench/connections.mjs 5000          another count
//   BENCH_SECONDS=30 node bench/connections.mjs
//                                            seconds of updates per phase (default 10)
//
// Connected, with the connections listed by the host double: the view opened by its tab,
// timed from the click to a laid-out list, with the longest gap of the main thread meanwhile.
// Then the host's seconds of traffic, once a second, each of which has the page read the list
// again; before each, the engine's second: the bytes of most connections grow, a few close and
// as many open. Two phases of the same updates: the first watches the main thread with a
// setTimeout chain (its longest gap, the longest block) and the long-task entries (over
// 50 ms); the second, without the chain (whose wake-ups cost processor time of their own),
// takes the renderer process's processor time (user and system, from /proc) as a share of
// one core, against the same process at rest with the view shown, and the share of its main
// thread's busy time (Chromium's task durations). Each update's task is timed
// in the page from the host's event to the end of that task (the page's reading of the list,
// the host double's answer as JSON, and the drawing's script). Blocks and ratios only: absolute
// times differ several-fold between machines.
import { launchBrowser, openPage, signedIn, startPageServer } from '../tests/ui/harness.mjs';
import { cpuMs, fmt, median, rendererPid, watchMainThread } from './chromium.mjs';

const counts = process.argv.slice(2).map(Number).filter(Boolean);
const COUNT = counts[0] || 2000;
const SECONDS = Number(process.env.BENCH_SECONDS || 10);
// Each second: the share of connections whose bytes grow, and how many close and open.
const GROWING = 0.7;
const CHURN = 20;
const GOAL = { blockMs: 50, cpuShare: 0.05 };

// In the page: `count` connections as the engine lists them, started over the last hour.
function connectionsInPage(count) {
  const now = Date.now();
  window.__nextConnection = count;
  window.__connection = (i) => ({
    id: `bench-${i}`, network: i % 7 ? 'tcp' : 'udp', destination: `host-${i}.example-${i % 97}.net:${i % 3 ? 443 : 80}`,
    source: `127.0.0.1:${10000 + (i % 50000)}`, chains: [`JP-Tokyo-${i % 40}`, 'auto'],
    rule: i % 4 ? 'domain_suffix' : 'final', rule_payload: i % 4 ? `example-${i % 97}.net` : '',
    upload: (i * 7919) % 100000, download: (i * 104729) % 10000000, start: new Date(now - (i % 3600) * 1000).toISOString(),
  });
  window.__host.connections = Array.from({ length: count }, (_, i) => window.__connection(i));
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

// In the page: `seconds` updates a second apart, each after the engine's second; the main
// thread watched by the setTimeout chain when `heartbeat`, and by the long-task entries always.
async function updates([seconds, heartbeat, growing, churn]) {
  const list = document.getElementById('connList');
  const counted = document.getElementById('connCount');
  const watch = heartbeat ? window.__watchMainThread() : null;
  const longTasks = [];
  const observer = new PerformanceObserver((entries) => {
    for (const e of entries.getEntries()) longTasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  const nextTask = () => new Promise((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = r;
    ch.port2.postMessage(null);
  });
  // setInterval, which the host double's held timers leave alone, a second apart
  const aSecond = () => new Promise((r) => {
    const id = setInterval(() => {
      clearInterval(id);
      r();
    }, 1000);
  });
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const tasks = [];
  const made = [];
  const event = { name: 'traffic', up: 1000, down: 50000, session: { up: 0, down: 0 }, today: { up: 0, down: 0 }, month: { up: 0, down: 0 } };
  for (let s = 0; s < seconds; s++) {
    await aSecond();
    const open = window.__host.connections;
    for (const c of open) {
      if (random() < growing) {
        c.upload += Math.floor(random() * 20000);
        c.download += Math.floor(random() * 2000000);
      }
    }
    for (let k = 0; k < churn; k++) open.splice(Math.floor(random() * open.length), 1);
    for (let k = 0; k < churn; k++) open.push(window.__connection(window.__nextConnection++));
    const t0 = performance.now();
    window.__hostEvent(event);
    await nextTask();
    tasks.push(performance.now() - t0);
    const want = `显示 ${open.length} / ${open.length}`;
    if (counted.textContent !== want) throw new Error(`after an update the view says "${counted.textContent}", not "${want}"`);
    made.push(list.querySelectorAll('.conn-row').length);
  }
  // the last update's frame
  await new Promise((r) => requestAnimationFrame(r));
  await nextTask();
  observer.disconnect();
  return { tasks, made, longTasks, longest: watch ? watch.stop().longest : null };
}

const server = await startPageServer();
const browser = await launchBrowser();
try {
  const load = (await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const n = COUNT.toLocaleString('en');
  console.log(`headless Chromium, ${n} open connections, ${SECONDS} s of updates per phase, load average ${load}`);
  const p = await openPage(browser, server.base, { storage: signedIn(), hostState: { running: true, proxy: true }, load: false });
  p.page.setDefaultTimeout(120000);
  try {
    await p.page.addInitScript(`window.__watchMainThread = ${watchMainThread};`);
    await p.page.goto(`${server.base}/index.html`);
    await p.page.waitForFunction(() => document.getElementById('statusText').textContent === '已连接');
    await p.page.evaluate(connectionsInPage, COUNT);
    const renderer = await rendererPid(browser, p.page);
    const opened = await p.page.evaluate(openView, COUNT);
    const watched = await p.page.evaluate(updates, [SECONDS, true, GROWING, CHURN]);
    // at rest with the view shown, then the same updates without the chain
    const rest0 = { cpu: cpuMs(renderer), at: performance.now() };
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const restShare = (cpuMs(renderer) - rest0.cpu) / (performance.now() - rest0.at);
    const cdp = await p.page.context().newCDPSession(p.page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const m0 = await metrics();
    const cpu0 = { cpu: cpuMs(renderer), at: performance.now() };
    const timed = await p.page.evaluate(updates, [SECONDS, false, GROWING, CHURN]);
    const share = (cpuMs(renderer) - cpu0.cpu) / (performance.now() - cpu0.at);
    const m1 = await metrics();
    await cdp.detach();
    const mainShare = (m1.TaskDuration - m0.TaskDuration) / (m1.Timestamp - m0.Timestamp);
    const tasks = [...watched.tasks, ...timed.tasks];
    const longTasks = [...watched.longTasks, ...timed.longTasks];
    const rows = [...watched.made, ...timed.made];
    const verdict = (ok) => (ok ? 'met' : 'MISSED');
    console.log(`  opening the view, the click to a laid-out list of ${n}: ${fmt(opened.layoutMs, 0)} ms; rows made ${opened.rows}`);
    console.log(`  longest main-thread block opening the view: ${fmt(opened.longest, 0)} ms  (goal <= ${GOAL.blockMs}) ${verdict(opened.longest <= GOAL.blockMs)}; long tasks ${opened.longTasks.length ? opened.longTasks.map((d) => fmt(d, 0)).join(' ') + ' ms' : 'none'}`);
    console.log(`  longest main-thread block during ${SECONDS} s of updates once a second (${fmt(GROWING * 100, 0)}% of the connections' bytes grow, ${CHURN} close and ${CHURN} open each second): ${fmt(watched.longest, 0)} ms  (goal <= ${GOAL.blockMs}) ${verdict(watched.longest <= GOAL.blockMs)}; long tasks in both phases ${longTasks.length ? longTasks.map((d) => fmt(d, 0)).join(' ') + ' ms' : 'none'}`);
    console.log(`  an update's task, the host's event to its end: median ${fmt(median(tasks), 1)} ms, longest ${fmt(Math.max(...tasks), 1)} ms over ${tasks.length} updates; rows made ${Math.min(...rows)} to ${Math.max(...rows)}`);
    console.log(`  renderer's processor time while updating, share of one core: ${fmt(share, 3)}  (goal <= ${GOAL.cpuShare}) ${verdict(share <= GOAL.cpuShare)}; at rest with the view shown ${fmt(restShare, 3)}; its main thread busy ${fmt(mainShare, 3)} (Chromium's task durations)`);
  } finally {
    await p.close();
  }
} finally {
  await browser.close();
  await server.close();
}
