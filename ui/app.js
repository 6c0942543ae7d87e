// The page's behaviour, top to bottom:
//   host bridge, fixed values and the page's elements (looked up once, here)
//   state: the record `state`, its local storage
//   control-plane requests: api, replies read within a time limit and checked as UTF-8 text
//   subscription and node list: syncSubscription, renderNodes, latency probes (one cell map per drawing)
//   sessions and host work: what ends with a sign-out, the one queue of engine and proxy commands
//   connection and status: startConnection, stopConnection, toggleSystemProxy, the status display,
//     the engine check while connected
//   sign-in, sign-out and start-up: doLogin, doLogout, init
//   the six operations the markup calls, made global; start-up

const invoke = window.__KESTRAVA__.core.invoke.bind(window.__KESTRAVA__.core);

// Baseline round trip to the internet; per-node latency is the engine's urltest business.
const CONNECTIVITY_CHECK_URL = 'https://www.gstatic.com/generate_204';
const PROBE_TIMEOUT_MS = 4000;
// Probes are started a few at a time so that drawing a long list never stalls the page: at
// most this many in one task, and no more once the task has run this long.
const PROBE_BATCH = 50;
const PROBE_SLICE_MS = 8;
const LOCAL_PROXY = '127.0.0.1:2080';
// A control-plane request, or the fetch of the document, gets this long for its whole reply:
// a service that never answers, or trickles its answer, must not hold the page for good.
const REQUEST_TIME_LIMIT_MS = 30000;
const DOCUMENT_TIME_LIMIT_MS = 60000;
// Far beyond any real subscription, and small enough to read and parse without stalling the
// window and to hand to the host whole.
const DOCUMENT_MAX_MB = 32;
// While connected, the host is asked this often whether the engine still runs.
const ENGINE_CHECK_MS = 3000;
const NON_NODE_TYPES = ['direct', 'block', 'dns'];

const KEYS = {
  apiBase: 'ks.apiBase',
  token: 'ks.token',
  user: 'ks.user',
  subConfig: 'ks.subConfig',
  selectedTag: 'ks.selectedTag',
};

// The module runs after the document has been parsed, so every element is there already.
const el = Object.fromEntries(
  [
    'loginView', 'mainView', 'apiBase', 'email', 'password', 'loginBtn', 'loginErr',
    'userName', 'statusDot', 'statusText', 'statusSub', 'connectBtn', 'nodeList',
    'kvLocal', 'sysProxyToggle', 'kvSubUrl',
  ].map((id) => [id, document.getElementById(id)]),
);

/* ---------- state ---------- */

/**
 * The page's one state record; the first five fields persist in local storage (KEYS).
 * @typedef {object} PageState
 * @property {string} apiBase control-plane address as typed at sign-in, trimmed, one trailing "/" removed
 * @property {string} token access token received at sign-in, empty when there is none
 * @property {object|null} user user object received at sign-in, shown by its username, else its e-mail
 * @property {object|null} subConfig the cached subscription document, a sing-box configuration
 * @property {string} selectedTag tag of the chosen node, empty while none is chosen
 * @property {boolean} running the engine runs, as far as the host has told the page
 * @property {boolean} proxyEnabled the system proxy is on, as far as the host has told the page
 */

// A damaged stored value must not keep the page from loading: it counts as absent.
function readStoredJson(key) {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** @returns {PageState} */
function loadState() {
  return {
    apiBase: localStorage.getItem(KEYS.apiBase) || '',
    token: localStorage.getItem(KEYS.token) || '',
    user: readStoredJson(KEYS.user),
    subConfig: readStoredJson(KEYS.subConfig),
    selectedTag: localStorage.getItem(KEYS.selectedTag) || '',
    running: false,
    proxyEnabled: false,
  };
}

/** @type {PageState} */
let state = loadState();

// The document that "ks.subConfig" was last given (or could not hold). A large document is
// turned into text and stored once when it arrives, not again at every click on a node.
let storedSubConfig = state.subConfig;

function persistState() {
  localStorage.setItem(KEYS.apiBase, state.apiBase || '');
  localStorage.setItem(KEYS.token, state.token || '');
  localStorage.setItem(KEYS.user, JSON.stringify(state.user ?? null));
  if (state.subConfig && state.subConfig !== storedSubConfig) storeSubConfig(state.subConfig);
  if (state.selectedTag) localStorage.setItem(KEYS.selectedTag, state.selectedTag);
}

// A document larger than local storage can hold is used from memory only. The older cached
// one is removed all the same, so that the next start shows no nodes instead of stale ones.
function storeSubConfig(doc) {
  storedSubConfig = doc;
  try {
    localStorage.setItem(KEYS.subConfig, JSON.stringify(doc));
  } catch (e) {
    localStorage.removeItem(KEYS.subConfig);
    console.warn('subscription not cached:', errorText(e));
  }
}

function errorText(e) {
  if (e instanceof Error) return e.message;
  return e == null ? '' : String(e);
}

function parseReplyBody(text) {
  if (text === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    return { detail: text };
  }
}

/* ---------- control-plane requests ---------- */

const TIMED_OUT = '服务器响应超时';

// Runs `work` with a signal that aborts it once `ms` have passed; what the abort ends fails
// with the time-out message instead of the web view's own abort error.
async function withinTime(ms, work) {
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), ms);
  try {
    return await work(limit.signal);
  } catch (e) {
    if (limit.signal.aborted) throw new Error(TIMED_OUT);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// The whole body as bytes, or null once it grows beyond `maxBytes`: the rest is not read and
// the transfer is cancelled. The chunks arrive in tasks of their own, so the window stays free.
async function readBody(res, maxBytes = Infinity) {
  if (!res.body) return new Uint8Array(0);
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      reader.cancel().catch(() => {});
      return null;
    }
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return all;
}

// The text of UTF-8 bytes, or null when they are not UTF-8: replacement characters would
// silently change a token or a node's password.
const utf8 = new TextDecoder('utf-8', { fatal: true });
function utf8Text(bytes) {
  try {
    return utf8.decode(bytes);
  } catch {
    return null;
  }
}

// A service's `detail` as a message: a text as it is, any other value (a validation error's
// list, an object) as its JSON text. Empty values, and an empty list or object, say nothing.
function detailText(detail) {
  if (!detail) return '';
  if (typeof detail === 'string') return detail;
  if (typeof detail !== 'object') return String(detail);
  const text = JSON.stringify(detail);
  return text === '[]' || text === '{}' ? '' : text;
}

function httpError(message, status) {
  const err = new Error(message);
  err.status = status;
  return err;
}

async function api(method, path, body) {
  if (!state.apiBase) throw new Error('API base not set');
  const url = state.apiBase.replace(/\/$/, '') + path;
  const headers = { 'Content-Type': 'application/json' };
  if (state.token) headers.Authorization = 'Bearer ' + state.token;
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  const { status, text } = await withinTime(REQUEST_TIME_LIMIT_MS, async (signal) => {
    const res = await fetch(url, { ...init, signal });
    return { status: res.status, text: utf8Text(await readBody(res)) };
  });
  const ok = status >= 200 && status <= 299;
  if (ok && text === null) throw httpError('服务返回的内容不是有效的 UTF-8 文本', status);
  // An error reply that is not text carries no detail.
  const data = text === null ? {} : parseReplyBody(text);
  if (!ok) throw httpError(detailText(data?.detail) || 'HTTP ' + status, status);
  return data;
}

/* ---------- subscription and node list ---------- */

function escapeHtml(s) {
  if (s === undefined || s === null) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function escapeAttr(s) {
  return escapeHtml(s).replace(/`/g, '&#96;');
}

function countryFlag(tag) {
  const m = /^([A-Z]{2})-/.exec(tag || '');
  if (!m) return '🌐';
  return String.fromCodePoint(m[1].charCodeAt(0) + 127397, m[1].charCodeAt(1) + 127397);
}

function tagOf(node) {
  return node.tag === undefined || node.tag === null ? '' : String(node.tag);
}

function hasServer(node) {
  return node.server !== undefined && node.server !== null && node.server !== '';
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function listOutbounds(cfg) {
  if (!cfg || !Array.isArray(cfg.outbounds)) return [];
  return cfg.outbounds.filter((o) => isObject(o) && !NON_NODE_TYPES.includes(o.type));
}

async function fetchDocument(url, signal) {
  const res = await fetch(url, { signal });
  if (!res.ok) throw new Error('订阅拉取失败：HTTP ' + res.status);
  const bytes = await readBody(res, DOCUMENT_MAX_MB * 1024 * 1024);
  if (bytes === null) throw new Error(`订阅文件过大（超过 ${DOCUMENT_MAX_MB} MB）`);
  const text = utf8Text(bytes);
  if (text === null) throw new Error('订阅内容不是有效的 UTF-8 文本');
  return JSON.parse(text);
}

// Fetches the document and caches it. Resolves to the document, or to null when the session
// that asked for it has ended meanwhile: what arrives then belongs to nobody and is dropped.
async function fetchSubscription() {
  const asker = session;
  if (!asker.live) return null;
  try {
    const reply = await api('GET', '/api/v1/me/subscription');
    const url = reply.formats.singbox.url;
    if (!url) throw new TypeError('formats.singbox.url is missing');
    const doc = await withinTime(DOCUMENT_TIME_LIMIT_MS, (signal) => fetchDocument(url, signal));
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

function emptyLine(text) {
  return `<div class="node-meta" style="padding:14px">${text}</div>`;
}

function nodeRowHtml(node) {
  const tag = tagOf(node);
  const auto = node.type === 'urltest';
  const flag = auto ? '🌐' : countryFlag(tag);
  const title = auto ? '自动选择最快节点' : escapeHtml(tag || node.type);
  const meta = auto ? 'urltest' : escapeHtml(node.type) + ' · ' + escapeHtml(node.server);
  const selected = state.selectedTag && tag === state.selectedTag ? ' selected' : '';
  const attrTag = escapeAttr(tag);
  return (
    `<div class="node-row${selected}" data-tag="${attrTag}">` +
    `<div class="node-info"><span class="node-flag">${flag}</span>` +
    `<div><div class="node-name">${title}</div><div class="node-meta">${meta}</div></div></div>` +
    `<div class="node-latency" data-latency-for="${attrTag}">—</div></div>`
  );
}

// The automatic node is preferred; nodes without a tag cannot be chosen.
function defaultNode(nodes) {
  const tagged = nodes.filter((n) => tagOf(n) !== '');
  return tagged.find((n) => n.type === 'urltest') || tagged[0] || null;
}

// Latency cells of the current drawing by tag. Of rows that share a tag the first one holds
// the cell, as the first match of a selector over the list would.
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
  list.innerHTML = nodes.map(nodeRowHtml).join('');
  // Row i is node i: each row's last child is its latency cell.
  const rows = list.children;
  for (let i = 0; i < nodes.length; i++) {
    const tag = tagOf(nodes[i]);
    if (!latencyCells.has(tag)) latencyCells.set(tag, rows[i].lastElementChild);
  }
  startProbes(nodes);
}

function latencyClass(ms) {
  if (ms < 200) return 'node-latency fast';
  if (ms < 500) return 'node-latency';
  return 'node-latency slow';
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

/* ---------- sessions and host work ---------- */

// A session runs from a sign-in (or a start-up with a stored one) to its sign-out. Work that
// completes after its session has ended shows and stores nothing: by then the page belongs to
// whoever signs in next.
/** @typedef {{ live: boolean }} Session */
/** @type {Session} */
let session = { live: true };

// Everything the page asks of the engine and the proxy runs here, one piece after another and
// each to its end: starts, stops, switches of the proxy, the start-up's status and the
// sign-out's clean-up never overlap. Each piece sees the flags that the one before left, and
// the last one to run decides what the page shows, as it decides what the host does.
let hostWork = Promise.resolve();
let hostWorkPending = 0;

function queueHostWork(work) {
  hostWorkPending++;
  const done = hostWork.then(work).finally(() => {
    hostWorkPending--;
    if (hostWorkPending === 0) watchEngine();
  });
  hostWork = done.catch(() => {});
  return done;
}

/* ---------- connection and status ---------- */

const STATUS_LOOK = {
  connected: { dot: 'dot connected', line: '已连接', btn: 'connect-btn connected', label: '断开' },
  connecting: { dot: 'dot connecting', line: '连接中...', btn: 'connect-btn', label: '连接' },
  idle: { dot: 'dot', line: '未连接', btn: 'connect-btn', label: '连接' },
};

function setStatus(kind, text) {
  const look = STATUS_LOOK[kind] || STATUS_LOOK.idle;
  el.statusSub.textContent = text;
  el.statusDot.className = look.dot;
  el.statusText.textContent = look.line;
  el.connectBtn.className = look.btn;
  el.connectBtn.textContent = look.label;
}

function connectedLine(tag = state.selectedTag) {
  return '已连接 · ' + (tag || '自动');
}

// The system-proxy switch shows what the page knows of the proxy.
function showProxySwitch(on = state.proxyEnabled) {
  el.sysProxyToggle.checked = !!on;
}

function refreshLocalKv() {
  el.kvLocal.innerHTML = state.running ? `<code>${LOCAL_PROXY}</code>` : '—';
  el.kvSubUrl.innerHTML = state.apiBase
    ? `<code>${escapeHtml(state.apiBase)}/sub/&lt;token&gt;</code>`
    : '—';
}

function engineConfigText(tag) {
  const cfg = JSON.parse(JSON.stringify(state.subConfig));
  if (tag && isObject(cfg) && isObject(cfg.route)) cfg.route.final = tag;
  return JSON.stringify(cfg);
}

// The start or stop asked for last and not finished yet: a second click that asks for the
// same joins it instead of sending the same command again.
/** @type {{ kind: 'start' | 'stop', session: Session, done: Promise<void> } | null} */
let engineOp = null;
// The session whose restart is queued and has not begun; that restart takes the newest choice.
/** @type {Session | null} */
let restartWaiting = null;

function trackEngineOp(kind, run) {
  const op = { kind, session, done: null };
  engineOp = op;
  op.done = run().finally(() => {
    if (engineOp === op) engineOp = null;
  });
  return op.done;
}

// Stops the engine and, once it has stopped, switches off the proxy that the page knows on.
// Sets the flags only; resolves to whether the stop succeeded.
async function stopEngineAndProxy() {
  try {
    await invoke('stop_singbox');
  } catch (e) {
    console.error('stop_singbox failed:', e);
    state.running = false;
    return false;
  }
  state.running = false;
  if (state.proxyEnabled) {
    try {
      await invoke('set_system_proxy', { enable: false });
      state.proxyEnabled = false;
    } catch {
      // The host still has the proxy on, so the flag (and with it the switch) says so: a proxy
      // that points at a stopped engine must not hide behind a switch that shows it off.
    }
  }
  return true;
}

// One start of the engine with the current choice, run as host work. The flags follow the
// host's answers even for a session that has ended, so that the sign-out queued behind it
// knows what to stop; the display and the proxy are left alone then.
async function startEngine(asker) {
  if (!asker.live || !state.subConfig) return;
  setStatus('connecting', '正在启动 sing-box...');
  const wasRunning = state.running;
  const tag = state.selectedTag;
  let engineStarted = false;
  try {
    const reply = await invoke('start_singbox', { req: { config_json: engineConfigText(tag) } });
    engineStarted = true;
    state.running = true;
    state.proxyEnabled = reply.proxy_enabled;
    if (!asker.live) return;
    if (!state.proxyEnabled) {
      await invoke('set_system_proxy', { enable: true });
      state.proxyEnabled = true;
    }
    if (!asker.live) return;
    setStatus('connected', connectedLine(tag));
    refreshLocalKv();
    showProxySwitch();
  } catch (e) {
    // Nothing may run behind a "启动失败" display: neither an engine whose proxy could not be
    // switched on, nor the engine of before a failed restart, which the host keeps running
    // when the start failed before it replaced it.
    if (engineStarted || wasRunning) await stopEngineAndProxy();
    if (!asker.live) return;
    setStatus('idle', '启动失败');
    refreshLocalKv();
    showProxySwitch();
    alert('无法启动 sing-box：\n' + errorText(e));
  }
}

async function stopEngine(asker) {
  if (!asker.live) return;
  setStatus('connecting', '正在停止...');
  const stopped = await stopEngineAndProxy();
  if (!asker.live) return;
  setStatus('idle', '已断开');
  refreshLocalKv();
  // After a failed stop the flag is kept for the sign-out, but the display is that of a stop.
  showProxySwitch(stopped && state.proxyEnabled);
}

// An engine can end by itself (a crash, a kill from outside) and the host then reports it no
// longer running. While connected the host is asked now and then, as host work of its own and
// only while no other is in flight: an ended engine shows as a failed start, and the system
// proxy, which would point at a dead port, is switched off.
let engineCheck = null;

// Arms the next check while connected; host work in flight arms it again when it is done.
function watchEngine() {
  if (engineCheck !== null || !session.live || !state.running || hostWorkPending > 0) return;
  engineCheck = setTimeout(checkEngine, ENGINE_CHECK_MS);
}

function unwatchEngine() {
  clearTimeout(engineCheck);
  engineCheck = null;
}

function checkEngine() {
  engineCheck = null;
  if (!session.live || !state.running || hostWorkPending > 0) return;
  const asker = session;
  queueHostWork(async () => {
    if (!state.running) return;
    let reply;
    try {
      reply = await invoke('status');
    } catch (e) {
      console.warn('status failed:', e);
      return;
    }
    if (reply.running) return;
    // As after a failed start, the flags follow the host even for a session that has ended,
    // so that the sign-out queued behind knows what is left to switch off.
    state.running = false;
    state.proxyEnabled = reply.proxy_enabled;
    if (state.proxyEnabled) {
      try {
        await invoke('set_system_proxy', { enable: false });
        state.proxyEnabled = false;
      } catch {
        // the switch goes on showing the proxy that the host still has on
      }
    }
    if (!asker.live) return;
    setStatus('idle', '启动失败');
    refreshLocalKv();
    showProxySwitch();
    alert('sing-box 已意外退出，连接已断开');
  });
}

// Rejects only when the missing document could not be fetched, after its message box.
function startConnection() {
  const asker = session;
  return trackEngineOp('start', async () => {
    if (!state.subConfig) await syncSubscription();
    await queueHostWork(() => startEngine(asker));
  });
}

function stopConnection() {
  const asker = session;
  return trackEngineOp('stop', () => queueHostWork(() => stopEngine(asker)));
}

async function toggleConnect() {
  if (!session.live) return;
  const kind = state.running ? 'stop' : 'start';
  try {
    if (engineOp && engineOp.kind === kind && engineOp.session === session) await engineOp.done;
    else if (kind === 'stop') await stopConnection();
    else await startConnection();
  } catch {
    // the document could not be fetched; its message box has said so
  }
}

// Restarts the engine with the current choice if it runs when the restart's turn comes.
function restartEngine() {
  if (restartWaiting === session) return;
  const asker = session;
  restartWaiting = asker;
  queueHostWork(() => {
    if (restartWaiting === asker) restartWaiting = null;
    return state.running ? startEngine(asker) : undefined;
  });
}

function selectNode(tag) {
  if (!session.live) return;
  state.selectedTag = tag;
  persistState();
  renderNodes();
  // The engine must route through the row now marked: it is restarted when it runs, and when
  // host work still in flight (a start, the start-up's status) may leave it running.
  if (state.running || hostWorkPending > 0) restartEngine();
}

function toggleSystemProxy(enable) {
  const asker = session;
  return queueHostWork(async () => {
    if (!asker.live) return;
    try {
      await invoke('set_system_proxy', { enable });
      state.proxyEnabled = enable;
    } catch (e) {
      if (asker.live) alert(errorText(e));
    }
    if (!asker.live) return;
    refreshLocalKv();
    showProxySwitch();
  });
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
  session = { live: true };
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
  // clean-up is queued behind it, so it stops whatever the host ended up running.
  session.live = false;
  unwatchEngine();
  await queueHostWork(async () => {
    if (state.running) await stopEngineAndProxy();
    if (state.proxyEnabled) {
      try {
        await invoke('set_system_proxy', { enable: false });
      } catch {
        // signing out goes on whatever the system proxy says
      }
    }
  });
  const apiBase = state.apiBase;
  state = {
    apiBase,
    token: '',
    user: null,
    subConfig: null,
    selectedTag: '',
    running: false,
    proxyEnabled: false,
  };
  for (const key of Object.values(KEYS)) localStorage.removeItem(key);
  localStorage.setItem(KEYS.apiBase, apiBase);
  storedSubConfig = null;
  // Whoever comes to the machine next has to type the password again.
  el.password.value = '';
  // The switch follows the fresh record; a bare switch-off does not move it, and the next
  // sign-in would show the proxy on.
  showProxySwitch();
  showLogin();
}

function restoreHostStatus() {
  const asker = session;
  return queueHostWork(async () => {
    try {
      const reply = await invoke('status');
      state.running = reply.running;
      state.proxyEnabled = reply.proxy_enabled;
    } catch (e) {
      console.warn('status failed:', e);
      return;
    }
    if (!asker.live) return;
    if (state.running) setStatus('connected', connectedLine());
    else setStatus('idle', '未连接');
    showProxySwitch();
    refreshLocalKv();
  });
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
  restoreHostStatus();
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
  toggleConnect,
  toggleSystemProxy,
});

el.nodeList.addEventListener('click', onNodeListClick);
init();
