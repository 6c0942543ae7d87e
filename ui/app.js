// The page's entry: the subscription and the node list with its latency probes, sign-in,
// sign-out and start-up, and the six operations the markup calls, made global. The other
// modules:
//   nodes.js  the nodes of a document, their default choice, flags, escaping and row markup
//   net.js    control-plane requests and the document, within their time limits
//   state.js  the state record, its local storage, and the session
//   view.js   the page's elements; the status card, the SOCKS row and the proxy switch
//   host.js   the one queue of engine and proxy commands, and the engine check
import * as host from './host.js';
import { controlPlane, errorText, fetchDocument } from './net.js';
import {
  defaultNode, emptyLine, hasServer, latencyClass, listOutbounds, nodeRowHtml, tagOf,
} from './nodes.js';
import { beginSession, clearSignIn, persistState, session, state } from './state.js';
import { el, refreshLocalKv, setStatus, showProxySwitch } from './view.js';

// Baseline round trip to the internet; per-node latency is the engine's urltest business.
const CONNECTIVITY_CHECK_URL = 'https://www.gstatic.com/generate_204';
const PROBE_TIMEOUT_MS = 4000;
// Probes are started a few at a time so that drawing a long list never stalls the page: at
// most this many in one task, and no more once the task has run this long.
const PROBE_BATCH = 50;
const PROBE_SLICE_MS = 8;

function api(method, path, body) {
  return controlPlane(state.apiBase, state.token, method, path, body);
}

/* ---------- subscription and node list ---------- */

// Fetches the document and caches it. Resolves to the document, or to null when the session
// that asked for it has ended meanwhile: what arrives then belongs to nobody and is dropped.
async function fetchSubscription() {
  const asker = session;
  if (!asker.live) return null;
  try {
    const reply = await api('GET', '/api/v1/me/subscription');
    const url = reply.formats.singbox.url;
    if (!url) throw new TypeError('formats.singbox.url is missing');
    const doc = await fetchDocument(url, state.apiBase);
    if (!asker.live) return null;
    state.subConfig = doc;
    persistState();
    return doc;
  } catch (e) {
    if (!asker.live) return null;
    alert('订阅同步失败: ' + errorText(e));
    throw e;
  }
}

async function syncSubscription() {
  const doc = await fetchSubscription();
  if (doc) renderNodes();
  return doc;
}

// Latency cells of the current drawing by tag, from their data-latency-for. Of rows that
// share a tag the first one holds the cell, as the first match of a selector over the list
// would.
/** @type {Map<string, HTMLElement>} */
let latencyCells = new Map();
let drawing = 0;

// Probes start a batch per task, so that no task of a long list runs long; a later drawing
// starts its own, and the batches of this one that have not started are dropped. The probes
// of a batch start in the same task and share one timer for their time limit.
function startProbes(nodes) {
  const targets = nodes.filter(hasServer);
  const mine = drawing;
  let next = 0;
  const runBatch = () => {
    if (mine !== drawing) return;
    const end = Math.min(next + PROBE_BATCH, targets.length);
    const until = performance.now() + PROBE_SLICE_MS;
    const limit = new AbortController();
    const probes = [];
    do probes.push(probeLatency(targets[next++], limit.signal));
    while (next < end && performance.now() < until);
    // armed once all have started, so that none gets less than the whole time limit
    const timer = setTimeout(() => limit.abort(), PROBE_TIMEOUT_MS);
    Promise.all(probes).then(() => clearTimeout(timer));
    if (next < targets.length) setTimeout(runBatch, 0);
  };
  if (targets.length) setTimeout(runBatch, 0);
}

// One listener for all rows: the tag is read back from the clicked row's attribute, so it
// never becomes script text, and long lists carry no per-row handler.
function onNodeListClick(event) {
  const row = event.target.closest('.node-row');
  if (row && this.contains(row)) selectNode(row.getAttribute('data-tag'));
}

function renderNodes() {
  const list = el.nodeList;
  drawing++;
  latencyCells = new Map();
  if (!state.subConfig) {
    list.innerHTML = emptyLine('未订阅 · 点击「刷新订阅」');
    return;
  }
  const nodes = listOutbounds(state.subConfig);
  if (nodes.length === 0) {
    list.innerHTML = emptyLine('订阅中没有节点');
    return;
  }
  // The default is taken before drawing, so that the list is drawn and probed once.
  if (!state.selectedTag) {
    const pick = defaultNode(nodes);
    if (pick) {
      state.selectedTag = tagOf(pick);
      persistState();
    }
  }
  list.innerHTML = nodes.map((node) => nodeRowHtml(node, state.selectedTag)).join('');
  for (const cell of list.querySelectorAll('[data-latency-for]')) {
    const tag = cell.getAttribute('data-latency-for');
    if (!latencyCells.has(tag)) latencyCells.set(tag, cell);
  }
  startProbes(nodes);
}

// `signal` aborts the request when the probe's time limit is up.
async function probeLatency(node, signal) {
  const cell = latencyCells.get(tagOf(node));
  if (!cell) return;
  cell.textContent = '...';
  cell.className = 'node-latency';
  const started = performance.now();
  try {
    await fetch(CONNECTIVITY_CHECK_URL, { method: 'GET', mode: 'no-cors', signal });
    const ms = Math.round(performance.now() - started);
    cell.textContent = ms + ' ms';
    cell.className = latencyClass(ms);
  } catch {
    cell.textContent = '超时';
    cell.className = 'node-latency slow';
  }
}

function selectNode(tag) {
  if (!session.live) return;
  state.selectedTag = tag;
  persistState();
  renderNodes();
  // The engine must route through the row now marked: it is restarted when it runs, and when
  // host work still in flight (a start, the start-up's status) may leave it running.
  if (host.engineMayRun()) host.restartEngine();
}

/* ---------- sign-in, sign-out and start-up ---------- */

function showLogin() {
  el.loginView.style.display = 'flex';
  el.mainView.style.display = 'none';
  el.apiBase.value = state.apiBase || '';
}

function showMain() {
  el.loginView.style.display = 'none';
  el.mainView.style.display = 'flex';
  el.userName.textContent = state.user?.username || state.user?.email || '已登录';
  setStatus('idle', '未连接');
  refreshLocalKv();
  renderNodes();
}

async function doLogin() {
  el.loginErr.textContent = '';
  el.loginBtn.disabled = true;
  state.apiBase = el.apiBase.value.trim().replace(/\/$/, '');
  const email = el.email.value.trim();
  const password = el.password.value;
  if (!state.apiBase || !email || !password) {
    el.loginErr.textContent = '请填完整三个字段';
    el.loginBtn.disabled = false;
    return;
  }
  beginSession();
  try {
    const reply = await api('POST', '/api/v1/auth/login', { email, password });
    state.token = reply.access_token || '';
    state.user = reply.user ?? null;
    persistState();
    // the main view draws the list, once
    await fetchSubscription();
    showMain();
  } catch (e) {
    el.loginErr.textContent = errorText(e) || '登录失败';
  } finally {
    el.loginBtn.disabled = false;
  }
}

let signingOut = null;

function doLogout() {
  signingOut ??= signOut().finally(() => {
    signingOut = null;
  });
  return signingOut;
}

async function signOut() {
  // What the session still has in flight completes without showing or storing anything; the
  // host's clean-up is queued behind it.
  session.live = false;
  await host.releaseHost();
  clearSignIn();
  // Whoever comes to the machine next has to type the password again.
  el.password.value = '';
  // The switch follows the fresh record; a bare switch-off does not move it, and the next
  // sign-in would show the proxy on.
  showProxySwitch();
  showLogin();
}

async function init() {
  if (!state.token || !state.apiBase) {
    showLogin();
    return;
  }
  const asker = session;
  showMain();
  // The host is asked at once, not after the profile check: an engine left running by an
  // earlier load of the page must show even when the control plane does not answer, and must
  // be known before a rejected token signs out, since the sign-out has to stop it.
  host.restoreHostStatus();
  try {
    await api('GET', '/api/v1/me/profile');
  } catch (e) {
    // Only the session whose token was checked is signed out, never one begun since.
    if ((e.status === 401 || e.status === 403) && asker.live) doLogout();
  }
}

/* ---------- the markup's operations, and start-up ---------- */

Object.assign(window, {
  doLogin,
  doLogout,
  syncSubscription,
  selectNode,
  toggleConnect: () => host.toggleConnect(syncSubscription),
  toggleSystemProxy: host.toggleSystemProxy,
});

el.nodeList.addEventListener('click', onNodeListClick);
init();
