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
  PROBES_IN_FLIGHT, defaultNode, emptyLine, hasServer, latencyClass, listOutbounds, nodeRowHtml,
  spacerHtml, tagOf,
} from './nodes.js';
import { beginSession, clearSignIn, persistState, session, state } from './state.js';
import { el, refreshLocalKv, setStatus, showProxySwitch } from './view.js';

// Baseline round trip to the internet; per-node latency is the engine's urltest business.
const CONNECTIVITY_CHECK_URL = 'https://www.gstatic.com/generate_204';
const PROBE_TIMEOUT_MS = 4000;
// A list of up to this many rows is drawn whole; a longer one makes only the rows in or near
// the view, between spacers that give the list its whole height.
const WHOLE_LIST_ROWS = 100;
// Rows made beyond each edge of the view, so that scrolling a few rows makes none.
const ROWS_BEYOND_VIEW = 10;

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

// The list as drawn. `first` to `end` are the rows made; `stride` is the distance from one
// row's top to the next one's, measured from real rows (0 for a list drawn whole). Of rows that
// share a tag the first one holds the tag's figure, as the first match of a selector over the
// whole list would, and `cells` holds the latency cells of such rows while they are made.
const drawn = {
  doc: null,
  nodes: [],
  firstOfTag: new Map(),
  first: 0,
  end: 0,
  stride: 0,
  gap: 0,
  /** @type {Map<string, HTMLElement>} */
  cells: new Map(),
};
// Latency figures by tag ({ text, cls, probe }), kept for the rows that are not made and across
// drawings of the same document; `probe` is the latest probe begun for the tag, the one whose
// answer counts.
const figures = new Map();
let probesBegun = 0;

function showFigure(tag, figure) {
  figures.set(tag, figure);
  const cell = drawn.cells.get(tag);
  if (cell) {
    cell.textContent = figure.text;
    cell.className = figure.cls;
  }
}

// The distance between two rows of this list, from two real rows put after its current
// content (so that its height, and with it the scroll position, stays) and taken away again.
// Zero while the list is not laid out.
function measureRows(nodes) {
  const list = el.nodeList;
  list.insertAdjacentHTML('beforeend', nodeRowHtml(nodes[0], '') + nodeRowHtml(nodes[1], ''));
  const second = list.lastElementChild;
  const first = second.previousElementSibling;
  const a = first.getBoundingClientRect();
  const b = second.getBoundingClientRect();
  first.remove();
  second.remove();
  drawn.stride = b.top - a.top;
  drawn.gap = drawn.stride - a.height;
}

// Makes the rows in or near the view: at once when `force`, else only when the view has
// reached rows not made. A list drawn whole has all its rows made; a long one that could not
// be measured yet (not laid out) its first rows, until it is.
function drawRows(force) {
  const list = el.nodeList;
  const { nodes, stride, gap } = drawn;
  let first = 0;
  let end = Math.min(nodes.length, WHOLE_LIST_ROWS);
  if (stride > 0) {
    const top = Math.floor(list.scrollTop / stride);
    const bottom = Math.ceil((list.scrollTop + list.clientHeight) / stride);
    if (!force && top >= drawn.first && bottom <= drawn.end) return;
    first = Math.max(0, top - ROWS_BEYOND_VIEW);
    end = Math.min(nodes.length, bottom + ROWS_BEYOND_VIEW);
  } else if (!force) {
    return;
  }
  let html = first > 0 ? spacerHtml(first * stride - gap) : '';
  for (let i = first; i < end; i++) html += nodeRowHtml(nodes[i], state.selectedTag);
  if (end < nodes.length && stride > 0) html += spacerHtml((nodes.length - end) * stride - gap);
  list.innerHTML = html;
  drawn.first = first;
  drawn.end = end;
  drawn.cells = new Map();
  let i = first;
  for (const cell of list.querySelectorAll('[data-latency-for]')) {
    const tag = cell.getAttribute('data-latency-for');
    if (drawn.firstOfTag.get(tag) === i++) {
      drawn.cells.set(tag, cell);
      const figure = figures.get(tag);
      if (figure) {
        cell.textContent = figure.text;
        cell.className = figure.cls;
      }
    }
  }
}

// Probes of the current drawing wait here for their turn; a later drawing replaces them with
// its own. Those in flight count against the bound whichever drawing began them.
let probeQueue = [];
let probeNext = 0;
let probesInFlight = 0;

function runProbes() {
  while (probesInFlight < PROBES_IN_FLIGHT && probeNext < probeQueue.length) {
    probesInFlight++;
    probeLatency(probeQueue[probeNext++]).finally(() => {
      probesInFlight--;
      runProbes();
    });
  }
}

// The first probes begin in a task after the drawing's.
function startProbes(nodes) {
  probeQueue = nodes.filter(hasServer);
  probeNext = 0;
  if (probeQueue.length) setTimeout(runProbes, 0);
}

// One listener for all rows: the tag is read back from the clicked row's attribute, so it
// never becomes script text, and long lists carry no per-row handler.
function onNodeListClick(event) {
  const row = event.target.closest('.node-row');
  if (row && this.contains(row)) selectNode(row.getAttribute('data-tag'));
}

function renderNodes() {
  const list = el.nodeList;
  drawn.nodes = [];
  drawn.stride = 0;
  drawn.cells = new Map();
  probeQueue = [];
  // Figures belong to the document's tags; those of another document are not shown.
  if (state.subConfig !== drawn.doc) figures.clear();
  drawn.doc = state.subConfig;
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
  drawn.nodes = nodes;
  drawn.firstOfTag = new Map();
  nodes.forEach((node, i) => {
    const tag = tagOf(node);
    if (!drawn.firstOfTag.has(tag)) drawn.firstOfTag.set(tag, i);
  });
  if (nodes.length > WHOLE_LIST_ROWS) measureRows(nodes);
  drawRows(true);
  startProbes(nodes);
}

// The list's size changes when it is first laid out (a long list drawn before that is
// measured then) and with the window's width, which may wrap a row's text; either may bring
// rows not made into view.
function onNodeListResize() {
  if (drawn.nodes.length <= WHOLE_LIST_ROWS) return;
  const was = drawn.stride;
  measureRows(drawn.nodes);
  drawRows(drawn.stride !== was);
}

// Never rejects. The figure is that of the latest probe begun for the tag.
async function probeLatency(node) {
  const tag = tagOf(node);
  const probe = ++probesBegun;
  showFigure(tag, { text: '...', cls: 'node-latency', probe });
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), PROBE_TIMEOUT_MS);
  const started = performance.now();
  let figure;
  try {
    await fetch(CONNECTIVITY_CHECK_URL, { method: 'GET', mode: 'no-cors', signal: limit.signal });
    const ms = Math.round(performance.now() - started);
    figure = { text: ms + ' ms', cls: latencyClass(ms), probe };
  } catch {
    figure = { text: '超时', cls: 'node-latency slow', probe };
  } finally {
    clearTimeout(timer);
  }
  if (figures.get(tag)?.probe === probe) showFigure(tag, figure);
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
  // the probes still waiting would measure for a list no longer shown
  probeQueue = [];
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
el.nodeList.addEventListener('scroll', () => drawRows(false), { passive: true });
new ResizeObserver(onNodeListResize).observe(el.nodeList);
init();
