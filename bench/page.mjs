// The page's own figures for large subscriptions, in headless Chromium (Debian's
// /usr/bin/chromium) with the page tests' loopback server and host double; the native host
// and the real window are not involved (bench/bench.mjs measures those).
//
//   node bench/page.mjs                 5,000, 20,000 and 50,000 nodes
//   node bench/page.mjs 20000           some node counts
//   BENCH_RUNS=9 node bench/page.mjs    paired runs per count (default 5)
//
// Per count: the user signs in against a route-fulfilled control plane that serves the
// document; then, in paired runs, the subscription fetched again draws the list, and all its
// rows are set with one plain innerHTML assignment. Both are timed from their start to a forced
// layout and to the end of the next frame; the figure is the median of the per-pair ratios.
// While the drawing's probes settle (answered in the page by a fetch that settles after 1 ms,
// as in bench.mjs) a setTimeout chain records the longest gap of the main thread, and the
// browser's long-task entries (PerformanceObserver 'longtask', tasks over 50 ms) are counted.
// Also per count: the page's renderer process, resident, with the list drawn and probed at
// sign-in against itself at the sign-in view; and the page's sort by latency, switched on and
// off with its button. Ratios, the longest blocks and the sort only: absolute times differ
// several-fold between machines.
//
// Then the node search: queries typed into the search field one key at a time (a key every
// 120 ms, as a quick typist), each key timed from its input event to the end of the frame after
// the list shows its result; the first key of a document is given apart, since it makes the
// nodes' search texts if they are not made yet. Meanwhile a PerformanceObserver collects the
// long tasks (over 50 ms) and a setTimeout chain records the longest gap of the main thread.
import {
  startPageServer, launchBrowser, openPage, happyControlPlane, signIn,
} from '../tests/ui/harness.mjs';
import { CHECK_URL, answerProbesInPage } from '../tests/support/probe_answer.mjs';
import { SELECTORS, inPage, latenciesSettled, readView } from '../tests/support/page_reader.mjs';
import { fmt, median, rendererPid, residentKb } from './chromium.mjs';
import { manyNodes, refreshTimed } from './nodes.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const counts = process.argv.slice(2).map(Number).filter(Boolean);
const COUNTS = counts.length ? counts : [5000, 20000, 50000];



// Before the page's script: the drawings of the list are counted, and __afterFrame()
// resolves at the end of the next frame.
function instrument({ nodeList }) {
  window.__drawings = 0;
  window.__afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve(performance.now());
    ch.port2.postMessage(null);
  }));
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => {
      window.__drawings += records.filter((r) => r.addedNodes.length).length;
    }).observe(document.querySelector(nodeList), { childList: true });
  });
}

// What a wait in the page may take with `count` nodes before the run fails (page.evaluate
// itself has no limit).
const limitFor = (count) => 60000 + 3 * count;

// Resolves once every probe sent has been answered and none has been sent for 300 ms.
async function probesSettled(limitMs) {
  const end = performance.now() + limitMs;
  for (let seen = -1; ;) {
    if (window.__probesAnswered === window.__probesSent && window.__probesSent === seen) return;
    if (performance.now() > end) {
      throw new Error(`the probes did not settle within ${limitMs / 1000} s (${window.__probesAnswered} of ${window.__probesSent} answered)`);
    }
    seen = window.__probesSent;
    await new Promise((r) => setTimeout(r, 300));
  }
}

// The subscription fetched again draws the list, timed as refreshTimed says (bench/nodes.mjs);
// then the probes settle while a heartbeat watches for blocks.
async function draw([count, limitMs, s]) {
  const list = document.querySelector(s.nodeList);
  const sent = window.__probesSent;
  const { t0, layoutMs: layout } = await window.__refreshTimed(s.nodeList);
  const frame = (await window.__afterFrame()) - t0;
  let longest = 0;
  let last = performance.now();
  let watching = true;
  const longTasks = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  const beat = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  // a counter, not a scan of every cell, so that the watching adds no block of its own; one
  // probe per node, every node has a server
  const expected = sent + count;
  const end = performance.now() + limitMs;
  while (window.__probesAnswered < expected) {
    if (performance.now() > end) {
      watching = false;
      throw new Error(`not all ${count} probes of the drawing answered within ${limitMs / 1000} s ` +
        `(${window.__probesSent - sent} sent, ${window.__probesAnswered - sent} answered)`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 50));
  watching = false;
  observer.disconnect();
  if ([...list.querySelectorAll(s.latency)].some((c) => !/ ms$|超时/.test(c.textContent))) {
    throw new Error('a latency cell without its figure');
  }
  return { layout, frame, longest, longTasks, rows: list.querySelectorAll(s.row).length };
}

// Every row of the list, made by the page's own row markup (ui/nodes.js), set
// in one assignment.
async function baseline([tag, s]) {
  const list = document.querySelector(s.nodeList);
  const { nodeRowHtml } = await import('/nodes.js');
  const t0 = performance.now();
  list.innerHTML = window.__nodes.map((n) => nodeRowHtml(n, tag)).join('');
  void list.offsetHeight;
  const layout = performance.now() - t0;
  const frame = (await window.__afterFrame()) - t0;
  list.textContent = '';
  await window.__afterFrame();
  return { layout, frame };
}

// Before the typing: keys timed from their input event to the end of the frame after the count line
// changes, long tasks collected, and a heartbeat for the longest gap of the main thread.
function watchTyping() {
  const field = document.getElementById('nodeSearch');
  const count = document.getElementById('nodeCount');
  const typing = { keys: [], long: [], longest: 0, watching: true };
  window.__typing = typing;
  new PerformanceObserver((entries) => {
    for (const e of entries.getEntries()) typing.long.push(e.duration);
  }).observe({ type: 'longtask' });
  let pending = null;
  // the input event, not keydown: text typed by an input method (full-width letters) has no key
  field.addEventListener('input', (e) => { pending = e.timeStamp; }, true);
  new MutationObserver(() => {
    if (pending === null) return;
    const t0 = pending;
    pending = null;
    const text = field.value;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => typing.keys.push([performance.now() - t0, text]);
      ch.port2.postMessage(null);
    });
  }).observe(count, { childList: true, characterData: true, subtree: true });
  let last = performance.now();
  const beat = () => {
    const now = performance.now();
    typing.longest = Math.max(typing.longest, now - last);
    last = now;
    if (typing.watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
}

// Queries typed and taken back a key at a time; none has a space, so that every key changes
// the search.
const QUERIES = ['jp-node-4', 'ｓｇ-ＮＯＤＥ-1', '10.0.3', 'socks'];

async function typeSearches(p) {
  await p.page.evaluate(watchTyping);
  await p.page.focus(SELECTORS.nodeSearch);
  for (const query of QUERIES) {
    for (const ch of query) {
      const before = await p.page.evaluate(() => window.__typing.keys.length);
      await p.page.keyboard.type(ch);
      await p.page.waitForFunction((n) => window.__typing.keys.length > n, before);
      await new Promise((r) => setTimeout(r, 120));
    }
    for (let i = 0; i < query.length; i++) {
      const before = await p.page.evaluate(() => window.__typing.keys.length);
      await p.page.keyboard.press('Backspace');
      await p.page.waitForFunction((n) => window.__typing.keys.length > n, before);
      await new Promise((r) => setTimeout(r, 120));
    }
  }
  return p.page.evaluate(() => {
    window.__typing.watching = false;
    const { keys, long, longest } = window.__typing;
    return { keys, long, longest };
  });
}

// In the page: the order by latency switched on and off again with the page's own button, each
// timed from the click to a forced layout (the click's whole task).
async function sortRows(nodeList) {
  const list = document.querySelector(nodeList);
  const button = document.getElementById('sortBtn');
  const timed = async () => {
    await window.__afterFrame();
    const t0 = performance.now();
    button.click();
    void list.offsetHeight;
    return performance.now() - t0;
  };
  const on = await timed();
  const off = await timed();
  return { on, off };
}

async function measure(server, browser, count) {
  const nodes = manyNodes(count);
  const doc = { outbounds: [...nodes, { type: 'direct', tag: 'direct' }], route: { final: 'direct' } };
  const p = await openPage(browser, server.base, { cp: happyControlPlane(doc), load: false });
  p.page.setDefaultTimeout(600000);
  try {
    await p.page.addInitScript(answerProbesInPage, { checkUrl: CHECK_URL, delayMs: 1 });
    await p.page.addInitScript(instrument, { nodeList: SELECTORS.nodeList });
    await p.page.addInitScript(`window.__refreshTimed = ${refreshTimed};`);
    await p.page.goto(`${server.base}/index.html`);
    const renderer = await rendererPid(browser, p.page);
    const atSignInView = residentKb(renderer);
    const signInStart = Date.now();
    await signIn(p);
    // functions of the reader's source, with the page's own time limit: a predicate given as
    // text would need eval, which the page's content policy forbids
    await p.page.waitForFunction(new Function(`return ${inPage(readView)}.main === 'flex';`));
    const signInMs = Date.now() - signInStart;
    await p.page.waitForFunction(new Function(`return ${inPage(latenciesSettled)};`), null, { polling: 200 });
    const atSignIn = await p.page.evaluate(() => ({ drawings: window.__drawings, probes: window.__probesSent }));
    // the list drawn at sign-in and probed, before any drawing or plain assignment of the runs
    const drawnList = residentKb(renderer);
    const sorted = await p.page.evaluate(sortRows, SELECTORS.nodeList);
    await p.page.evaluate((ns) => { window.__nodes = ns; }, nodes);
    // a row chosen away from the top, marked in every drawing and in its baseline
    const tag = nodes[7919 % nodes.length].tag;
    await p.page.evaluate((t) => window.selectNode(t), tag);
    await p.page.evaluate(probesSettled, limitFor(count));
    const pairs = [];
    for (let i = 0; i < RUNS; i++) {
      const d = await p.page.evaluate(draw, [count, limitFor(count), SELECTORS]);
      await p.page.evaluate(probesSettled, limitFor(count));
      const b = await p.page.evaluate(baseline, [tag, SELECTORS]);
      pairs.push({ d, b });
    }
    const stored = await p.page.evaluate(() => localStorage.getItem('ks.subConfig') !== null);
    const typing = await typeSearches(p);
    return { pairs, signInMs, atSignIn, stored, memory: { atSignInView, drawnList }, sorted, typing };
  } finally {
    await p.close();
  }
}

const server = await startPageServer();
const browser = await launchBrowser();
try {
  const load = (await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`headless Chromium, ${RUNS} paired runs per count, load average ${load}`);
  for (const count of COUNTS) {
    const r = await measure(server, browser, count);
    const ratio = (k) => median(r.pairs.map(({ d, b }) => d[k] / b[k]));
    const longest = Math.max(...r.pairs.map(({ d }) => d.longest));
    const n = count.toLocaleString('en');
    console.log(`${n} nodes: sign-in to main view ${r.signInMs} ms; at sign-in ${r.atSignIn.drawings} drawings, ${r.atSignIn.probes} probes; document cached: ${r.stored}`);
    console.log(`  drawing / one assignment, to forced layout: ${fmt(ratio('layout'), 3)}  (goal <= ${count >= 20000 ? 0.02 : 0.5})  rows made ${r.pairs.map(({ d }) => d.rows).join(' ')}  pairs ${r.pairs.map(({ d, b }) => fmt(d.layout / b.layout, 3)).join(' ')}`);
    console.log(`  drawing / one assignment, to the next frame: ${fmt(ratio('frame'))}  ms ${r.pairs.map(({ d, b }) => `${fmt(d.frame, 0)}/${fmt(b.frame, 0)}`).join(' ')}`);
    console.log(`  longest main-thread block while ${n} probes settle: ${fmt(longest, 0)} ms  (goal <= 50)  per run ${r.pairs.map(({ d }) => fmt(d.longest, 0)).join(' ')}`);
    const tasks = r.pairs.flatMap(({ d }) => d.longTasks);
    console.log(`  long tasks (over 50 ms) while the probes settle: ${tasks.length} in ${r.pairs.length} runs${tasks.length ? `, longest ${fmt(Math.max(...tasks), 0)} ms` : ''}`);
    const { atSignInView, drawnList } = r.memory;
    console.log(`  renderer resident with ${n} nodes drawn and probed / at the sign-in view: ${fmt(drawnList / atSignInView)}  ${count >= 50000 ? '(goal <= 1.2)  ' : ''}${fmt(drawnList / 1024, 1)} MiB against ${fmt(atSignInView / 1024, 1)} MiB`);
    console.log(`  sort of ${n} rows by latency, the click to a laid-out list: ${fmt(r.sorted.on, 0)} ms, and back to the document's order ${fmt(r.sorted.off, 0)} ms  (goal <= 50)`);
    const [[first], ...rest] = r.typing.keys;
    const times = rest.map(([ms]) => ms);
    const slowest = [...rest].sort((a, b) => b[0] - a[0]).slice(0, 3).map(([ms, text]) => `${JSON.stringify(text)} ${fmt(ms, 0)}`);
    console.log(`  search, key to the frame after the result: first key ${fmt(first, 0)} ms (the document's first search), then median ${fmt(median(times), 0)} ms, longest ${fmt(Math.max(...times), 0)} ms over ${times.length} keys (slowest: ${slowest.join(', ')})`);
    console.log(`  search, main thread while typing: longest block ${fmt(r.typing.longest, 0)} ms (goal <= 50); long tasks ${r.typing.long.length ? r.typing.long.map((d) => fmt(d, 0)).join(' ') + ' ms' : 'none'}`);
  }
} finally {
  await browser.close();
  await server.close();
}
