// The page's entry: sign-in, sign-out and start-up, the subscription and the choice of a
// node, and the globals: the five operations the markup calls, and the choice of a node, which
// the node list's click makes. The other modules:
//   node-list.js  the node list: its rows drawn near the view, the chosen row's mark, the
//                 search, the order by latency, the list box's keys, the latency probes with
//                 their bound, and the figures measured through the nodes
//   measure.js    measuring the nodes through the engine: the action, the host's results,
//                 the figures kept
//   nodes.js      the nodes of a document, their default choice, flags, escaping and row markup
//   net.js        control-plane requests and the document, within their time limits
//   addresses.js  which control-plane and subscription addresses may be used
//   state.js      the state record, its local storage (with the document's text), and the
//                 session
//   view.js       the page's elements; the status card, the SOCKS row and the proxy switch
//   host.js       the host's commands, bound once; the one queue of engine and proxy
//                 commands; the engine check and the host's word of the engine's end
//   settings.js   the switches of the host's settings, and the connect at start
//   traffic.js    the speed and the connection's totals beside the status
//   views.js      the main view's tabs: the home view, the open connections and the log
//   connections.js the engine's open connections: listed, filtered, closed
//   logs.js       the engine's log and the host's own, filtered and copied
import * as host from './host.js';
import { controlPlane, errorText, fetchDocument } from './net.js';
import { clearSearch, dropProbes, renderNodes, showChoice, watchNodeList } from './node-list.js';
import { dropMeasure, watchMeasure } from './measure.js';
import { connectAtStart, watchSettings } from './settings.js';
import { watchTraffic } from './traffic.js';
import { showView, watchViews } from './views.js';
import { dropConnections, watchConnections } from './connections.js';
import { dropLogs, watchLogs } from './logs.js';
import { beginSession, clearSignIn, persistState, session, state, takeDocument } from './state.js';
import { el, refreshLocalKv, setStatus, showProxySwitch } from './view.js';

function api(method, path, body) {
  return controlPlane(state.apiBase, state.token, method, path, body);
}

/* ---------- the subscription and the choice of a node ---------- */

// Fetches the document and caches it. Resolves to the list's nodes of it, or to null when the
// session that asked for it has ended meanwhile: what arrives then belongs to nobody and is
// dropped.
async function fetchSubscription() {
  const asker = session;
  if (!asker.live) return null;
  try {
    const reply = await api('GET', '/api/v1/me/subscription');
    const url = reply.formats.singbox.url;
    if (!url) throw new TypeError('formats.singbox.url is missing');
    const { text, doc } = await fetchDocument(url, state.apiBase);
    if (!asker.live) return null;
    takeDocument(text, doc);
    return state.nodes;
  } catch (e) {
    if (!asker.live) return null;
    alert('订阅同步失败: ' + errorText(e));
    throw e;
  }
}

async function syncSubscription() {
  const nodes = await fetchSubscription();
  if (nodes) renderNodes();
  return nodes;
}

function selectNode(tag) {
  if (!session.live) return;
  state.selectedTag = tag;
  persistState();
  showChoice();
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
  dropProbes();
  dropMeasure();
  dropConnections();
  dropLogs();
  showView('home');
  clearSearch();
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
  const restored = host.restoreHostStatus();
  try {
    await api('GET', '/api/v1/me/profile');
  } catch (e) {
    // Only the session whose token was checked is signed out, never one begun since.
    if ((e.status === 401 || e.status === 403) && asker.live) doLogout();
  }
  await restored;
  if (asker.live) await connectAtStart(syncSubscription, selectNode);
}

/* ---------- the globals, and start-up ---------- */

Object.assign(window, {
  doLogin,
  doLogout,
  syncSubscription,
  selectNode,
  toggleConnect: () => host.toggleConnect(syncSubscription),
  // a screen reader hears the switch move at once, as the eye sees it
  toggleSystemProxy: (enable) => {
    el.sysProxyToggle.setAttribute('aria-checked', String(enable));
    return host.toggleSystemProxy(enable);
  },
});

watchNodeList(selectNode);
watchMeasure();
watchSettings();
watchTraffic();
watchViews();
watchConnections();
watchLogs();
init();
