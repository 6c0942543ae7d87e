// The page's work with the host: the one queue of engine and proxy commands, connecting and
// disconnecting, restarts for a new choice, the switch of the system proxy, the start-up's
// status and the sign-out's clean-up, and the engine check while connected, which the host's
// word of the engine's end brings forward.
import { errorText } from './net.js';
import { isObject } from './nodes.js';
import { state, session } from './state.js';
import { setStatus, connectedLine, showProxySwitch, refreshLocalKv } from './view.js';

const invoke = window.__KESTRAVA__.core.invoke.bind(window.__KESTRAVA__.core);

// While connected, the host is asked this often whether the engine still runs. The host also
// tells the page the moment its engine ends (the event below); the check stays for an end that
// comes while no page is there to be told.
const ENGINE_CHECK_MS = 3000;
const ENGINE_ENDED_EVENT = 'engine-ended';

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

function engineConfigText(tag) {
  const cfg = JSON.parse(JSON.stringify(state.subConfig));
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
    state.listener = reply.local_socks;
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
// only while no other is in flight, and at once when the host says the engine has ended: an
// ended engine shows as a failed start, and the system proxy, which would point at a dead
// port, is switched off unless the host has already put it back.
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
  confirmEngine();
}

window.__KESTRAVA__.events.listen((event) => {
  if (!event || event.name !== ENGINE_ENDED_EVENT || !session.live || !state.running) return;
  unwatchEngine();
  confirmEngine();
});

// Asks the host, behind the host work in flight, whether the engine still runs.
function confirmEngine() {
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

// `fetchMissingDocument` fetches the document when there is none yet; it rejects only when
// the document could not be fetched, after its message box, and so does the start.
function startConnection(fetchMissingDocument) {
  const asker = session;
  return trackEngineOp('start', async () => {
    if (!state.subConfig) await fetchMissingDocument();
    await queueHostWork(() => startEngine(asker));
  });
}

function stopConnection() {
  const asker = session;
  return trackEngineOp('stop', () => queueHostWork(() => stopEngine(asker)));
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

// What the host runs when the page loads: an engine left by an earlier load shows connected.
export function restoreHostStatus() {
  const asker = session;
  return queueHostWork(async () => {
    try {
      const reply = await invoke('status');
      state.running = reply.running;
      state.proxyEnabled = reply.proxy_enabled;
      state.listener = reply.local_socks;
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

// The sign-out's clean-up, once the session has ended: queued behind what the session still
// has in flight, so it stops whatever the host ended up running.
export function releaseHost() {
  unwatchEngine();
  return queueHostWork(async () => {
    if (state.running) await stopEngineAndProxy();
    if (state.proxyEnabled) {
      try {
        await invoke('set_system_proxy', { enable: false });
      } catch {
        // signing out goes on whatever the system proxy says
      }
    }
  });
}
