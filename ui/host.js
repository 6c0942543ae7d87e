// The page's work with the host: its commands, bound once; the one queue of engine and proxy
// commands, connecting and disconnecting, restarts for a new choice, the switch of the system
// proxy, the start-up's status and the sign-out's clean-up; the engine's end, as the host
// tells it or as the check while connected finds it; and the host's recovery of the connection
// after a sleep or a change of network.
import { errorText } from './net.js';
import { isObject } from './nodes.js';
import { documentText, state, session } from './state.js';
import { setStatus, connectedLine, showProxySwitch, refreshLocalKv } from './view.js';

// The host's commands, from the bridge's table of them (one function per command name, each
// calling invoke with it): bound here, once, so that no other line of the page names one.
const {
  start_singbox: startSingbox,
  stop_singbox: stopSingbox,
  set_system_proxy: switchSystemProxy,
  status: askHostStatus,
  measure_nodes: measureNodes,
  stop_measure: stopMeasure,
  get_settings: getSettings,
  set_settings: setSettings,
  startup_plan: startupPlan,
  network_state: networkState,
  traffic_totals: trafficTotals,
  list_connections: listConnections,
  close_connections: closeConnections,
  read_logs: readLogs,
  set_log_level: setLogLevel,
} = window.__KESTRAVA__.core.commands;

// The engine's traffic (traffic.js), its open connections (connections.js) and its log
// (logs.js): read beside the queue below, as the measurements are; none of it starts or
// stops the engine.
export { trafficTotals, listConnections, closeConnections, readLogs, setLogLevel };

// The settings' and the start-up's commands, for settings.js.
export const settingsCommands = { getSettings, setSettings, startupPlan, networkState };

// Measuring the nodes' latency through the engine (measure.js) goes beside the queue below:
// it changes neither the engine nor the proxy.
export { measureNodes, stopMeasure };

// Who hears of a connection made: the node it routes through, once the status shows it.
/** @type {((tag: string) => void)[]} */
const connectedListeners = [];
export function whenConnected(listener) {
  connectedListeners.push(listener);
}

// The host's word for the user about their proxy settings (a record of them it found damaged
// and kept aside), which comes with the answer of the status or a switch, or with the
// engine's end: each is shown once, in a message box.
function tellNotice(reply) {
  if (isObject(reply) && typeof reply.notice === 'string' && reply.notice !== '') alert(reply.notice);
}

async function setSystemProxy(args) {
  const reply = await switchSystemProxy(args);
  tellNotice(reply);
  return reply;
}

async function hostStatus() {
  const reply = await askHostStatus();
  tellNotice(reply);
  return reply;
}

// While connected, the host is asked this often whether the engine still runs. The host also
// tells the page the moment its engine ends (the event below); the check stays for an end that
// comes while no page is there to be told.
const ENGINE_CHECK_MS = 3000;
const ENGINE_ENDED_EVENT = 'engine-ended';
const ENGINE_RESTARTING_EVENT = 'engine-restarting';
const ENGINE_RESTARTED_EVENT = 'engine-restarted';
// The host is starting an engine that ended by itself again: the gap is not the end.
let hostRestarting = false;
// After a sleep or a change of network the host checks the engine and its node, closes its
// connections and starts it again when it has to (the recovering event), then says how that
// went, with the state it left (the recovered event): the gap is not the end either.
const RECOVERING_EVENT = 'recovering';
const RECOVERED_EVENT = 'recovered';
let hostRecovering = false;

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

// Whether the engine runs, or host work still in flight may leave it running.
export function engineMayRun() {
  return state.running || hostWorkPending > 0;
}

// The whole document, read again from its text: the page keeps only the list's part of it.
function engineConfigText(tag) {
  const text = documentText();
  if (text === null) throw new Error('订阅缓存已丢失，请刷新订阅');
  const cfg = JSON.parse(text);
  if (tag && isObject(cfg) && isObject(cfg.route)) cfg.route.final = tag;
  return JSON.stringify(cfg);
}

// The start or stop asked for last and not finished yet: a second click that asks for the
// same joins it instead of sending the same command again.
/** @type {{ kind: 'start' | 'stop', session: import('./state.js').Session, done: Promise<void> } | null} */
let engineOp = null;
// The session whose restart is queued and has not begun; that restart takes the newest choice.
/** @type {import('./state.js').Session | null} */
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
  let stopped = true;
  try {
    await stopSingbox();
  } catch (e) {
    console.error('stopping sing-box failed:', e);
    stopped = false;
  }
  state.running = false;
  // a stop asked for is what the page shows, even when the engine had ended before it came,
  // and it ends the host's restarts as well
  untoldEnd = null;
  hostRestarting = false;
  hostRecovering = false;
  if (!stopped) return false;
  if (state.proxyEnabled) {
    try {
      await setSystemProxy({ enable: false });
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
  if (!asker.live || !state.nodes) return;
  setStatus('connecting', '正在启动 sing-box...');
  const wasRunning = state.running;
  const tag = state.selectedTag;
  let engineStarted = false;
  try {
    const reply = await startSingbox({ req: { config_json: engineConfigText(tag) } });
    engineStarted = true;
    // the engine told of as ended, or being started again, if any, has been replaced
    untoldEnd = null;
    hostRestarting = false;
    hostRecovering = false;
    state.running = true;
    state.proxyEnabled = reply.proxy_enabled;
    state.listener = reply.local_socks;
    if (!asker.live) return;
    if (!state.proxyEnabled) {
      await setSystemProxy({ enable: true });
      state.proxyEnabled = true;
    }
    if (!asker.live) return;
    setStatus('connected', connectedLine(tag));
    refreshLocalKv();
    showProxySwitch();
    for (const listener of connectedListeners) listener(tag);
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

// An engine can end by itself (a crash, a kill from outside). The host then puts the system
// proxy back if it pointed there and tells the page, with the state it is left in (the
// engine-ended event). While connected the page also asks now and then, as host work of its own
// and only while no other is in flight, for an end that came while no page was there to be
// told. Either way an ended engine shows as a failed start, and a proxy that the host still has
// on, which would point at a dead port, is switched off.
let engineCheck = null;
// The end that the host told of and that no host work has shown or overtaken yet.
let untoldEnd = null;

// Arms the next check while connected; host work in flight arms it again when it is done.
function watchEngine() {
  if (engineCheck !== null || !session.live || !state.running || hostWorkPending > 0 || hostRestarting || hostRecovering) return;
  engineCheck = setTimeout(checkEngine, ENGINE_CHECK_MS);
}

function unwatchEngine() {
  clearTimeout(engineCheck);
  engineCheck = null;
}

// The flags as a status reply, or the state of the host's event, says they are.
function takeHostState(reply) {
  state.running = reply.running;
  state.proxyEnabled = reply.proxy_enabled;
  state.listener = reply.local_socks;
}

// Asks the host whether the engine still runs.
function checkEngine() {
  engineCheck = null;
  if (!session.live || !state.running || hostWorkPending > 0) return;
  const asker = session;
  queueHostWork(async () => {
    if (!state.running) return;
    let reply;
    try {
      reply = await hostStatus();
    } catch (e) {
      console.warn('the engine check failed:', e);
      return;
    }
    if (reply.running || reply.restarting || reply.recovering) return;
    // As after a failed start, the flags follow the host even for a session that has ended,
    // so that the sign-out queued behind knows what is left to switch off.
    takeHostState(reply);
    await showEngineEnded(asker);
  });
}

// The flags take the host's word at once, so that host work in flight builds on it: a stop
// that follows does not switch off the proxy the host has put back. What the page shows waits
// for that work, whose later answers may have overtaken the word (a restart has started a new
// engine, a stop asked for shows as one).
window.__KESTRAVA__.events.listen((event) => {
  if (!event || !session.live || !state.running) return;
  // An engine started again: the page shows it connecting, then connected, as the host tells.
  if (event.name === ENGINE_RESTARTING_EVENT) {
    hostRestarting = true;
    unwatchEngine();
    if (hostWorkPending === 0) setStatus('connecting', '引擎已退出，正在重启（第 ' + event.attempt + ' 次）');
    return;
  }
  if (event.name === ENGINE_RESTARTED_EVENT && isObject(event.state)) {
    hostRestarting = false;
    takeHostState(event.state);
    if (hostWorkPending === 0 && state.running) setStatus('connected', connectedLine());
    watchEngine();
    return;
  }
  // The recovery's word is shown unless a start or a stop the user asked for is under way,
  // which shows its own when it ends; a check in flight shows nothing while all is well.
  const startOrStopAhead = engineOp !== null || restartWaiting !== null;
  if (event.name === RECOVERING_EVENT) {
    hostRecovering = true;
    unwatchEngine();
    if (!startOrStopAhead) setStatus('connecting', '恢复中');
    return;
  }
  if (event.name === RECOVERED_EVENT && isObject(event.state)) {
    hostRecovering = false;
    takeHostState(event.state);
    tellNotice(event.state);
    if (state.running) {
      // kept or started again; a proxy the user changed meanwhile is theirs, and shows off
      if (!startOrStopAhead) {
        setStatus('connected', connectedLine());
        refreshLocalKv();
        showProxySwitch();
      }
      watchEngine();
      return;
    }
    const lost = { reason: typeof event.reason === 'string' ? event.reason : '' };
    untoldEnd = lost;
    const asker = session;
    queueHostWork(async () => {
      if (untoldEnd === lost) await showEnd(asker, '恢复失败', '休眠或网络变化后无法恢复连接，已断开：\n' + lost.reason);
    });
    return;
  }
  if (event.name !== ENGINE_ENDED_EVENT || !isObject(event.state)) return;
  hostRestarting = false;
  unwatchEngine();
  takeHostState(event.state);
  tellNotice(event.state);
  const end = { reason: typeof event.state.reason === 'string' ? event.state.reason : '' };
  untoldEnd = end;
  const asker = session;
  queueHostWork(async () => {
    if (untoldEnd === end) await showEngineEnded(asker, end.reason);
  });
});

// An engine that the flags say has ended shows as a failed start, with a message box; one that
// the host gave up starting again shows "未连接" with the reason the host gives.
function showEngineEnded(asker, reason = '') {
  return showEnd(
    asker,
    reason ? '引擎多次退出：' + reason : '启动失败',
    reason ? 'sing-box 多次意外退出，已停止重启：\n' + reason : 'sing-box 已意外退出，连接已断开',
  );
}

// A connection that the flags say has ended: a proxy the host still has on is switched off,
// then "未连接" with `line`, and `message` in a message box.
async function showEnd(asker, line, message) {
  untoldEnd = null;
  if (state.running) return;
  if (state.proxyEnabled) {
    try {
      await setSystemProxy({ enable: false });
      state.proxyEnabled = false;
    } catch {
      // the switch goes on showing the proxy that the host still has on
    }
  }
  if (!asker.live) return;
  setStatus('idle', line);
  refreshLocalKv();
  showProxySwitch();
  alert(message);
}

// `fetchMissingDocument` fetches the document when there is none yet; it rejects only when
// the document could not be fetched, after its message box, and so does the start.
function startConnection(fetchMissingDocument) {
  const asker = session;
  return trackEngineOp('start', async () => {
    if (!state.nodes) await fetchMissingDocument();
    await queueHostWork(() => startEngine(asker));
  });
}

function stopConnection() {
  const asker = session;
  return trackEngineOp('stop', () => queueHostWork(() => stopEngine(asker)));
}

// Connects to `tag` as the "连接" button does, when nothing runs yet (the connect at start);
// `choose` makes it the choice, as a click on its row does. A tag the document no longer has
// leaves the choice as it is.
export async function connectTo(tag, fetchMissingDocument, choose) {
  if (!session.live || engineMayRun()) return;
  try {
    if (!state.nodes) await fetchMissingDocument();
  } catch {
    return;
  }
  if (!session.live || engineMayRun()) return;
  if (state.nodes && state.nodes.tags.includes(tag)) choose(tag);
  await startConnection(fetchMissingDocument);
}

export async function toggleConnect(fetchMissingDocument) {
  if (!session.live) return;
  const kind = state.running ? 'stop' : 'start';
  try {
    if (engineOp && engineOp.kind === kind && engineOp.session === session) await engineOp.done;
    else if (kind === 'stop') await stopConnection();
    else await startConnection(fetchMissingDocument);
  } catch {
    // the document could not be fetched; its message box has said so
  }
}

// Restarts the engine with the current choice if it runs when the restart's turn comes.
export function restartEngine() {
  if (restartWaiting === session) return;
  const asker = session;
  restartWaiting = asker;
  queueHostWork(() => {
    if (restartWaiting === asker) restartWaiting = null;
    return state.running ? startEngine(asker) : undefined;
  });
}

export function toggleSystemProxy(enable) {
  const asker = session;
  return queueHostWork(async () => {
    if (!asker.live) return;
    try {
      await setSystemProxy({ enable });
      state.proxyEnabled = enable;
    } catch (e) {
      if (asker.live) alert(errorText(e));
    }
    if (!asker.live) return;
    refreshLocalKv();
    showProxySwitch();
  });
}

// What the host runs when the page loads: an engine left by an earlier load shows connected,
// and what the host's start has to tell the user (a record of the proxy settings it could not
// read, after a crash while connected) shows in a message box.
export function restoreHostStatus() {
  const asker = session;
  return queueHostWork(async () => {
    let reply;
    try {
      reply = await hostStatus();
      takeHostState(reply);
    } catch (e) {
      console.warn('asking the host at start-up failed:', e);
      return;
    }
    if (!asker.live) return;
    if (state.running) setStatus('connected', connectedLine());
    else setStatus('idle', '未连接');
    showProxySwitch();
    refreshLocalKv();
  });
}

// The sign-out's clean-up, once the session has ended: queued behind what the session still
// has in flight, so it stops whatever the host ended up running.
export function releaseHost() {
  unwatchEngine();
  return queueHostWork(async () => {
    if (state.running) await stopEngineAndProxy();
    if (state.proxyEnabled) {
      try {
        await setSystemProxy({ enable: false });
      } catch {
        // signing out goes on whatever the system proxy says
      }
    }
  });
}
