// Measuring each node's latency through the engine: the "测速" action and its stop, the host's
// results as they come (in batches, for the rows they name), the connected node measured once
// a connection is made, and the figures kept across restarts. The host measures through the
// running engine while connected, else through a test engine of its own made from the
// document; it schedules the requests itself, in the order the page gives.
import { measureNodes, stopMeasure, whenConnected } from './host.js';
import { errorText } from './net.js';
import { isObject } from './nodes.js';
import { measureOrder, nodeFiguresText, prepareTagRows, takeNodeFigures } from './node-list.js';
import { documentText, session, state, storeNodeFiguresText } from './state.js';
import { el } from './view.js';

const RESULTS_EVENT = 'measure-results';
// While results come in, the figures are stored at most this often (and once at the end).
const STORE_EVERY_MS = 5000;

// The run the page asked for last: its id once the host has answered, how many tags it asked
// for and how many have come back; null while none runs.
/** @type {{ id: number | null, total: number, done: number, session: object } | null} */
let run = null;
let storeTimer = 0;

function keepFigures() {
  clearTimeout(storeTimer);
  storeTimer = 0;
  if (!session.live || !state.nodes) return;
  const asker = session;
  nodeFiguresText((text) => {
    if (asker.live) storeNodeFiguresText(text);
  });
}

function showRun() {
  const button = el.measureBtn;
  button.textContent = run ? '停止测速' : '测速';
  button.setAttribute('aria-pressed', String(run !== null));
  el.measureProgress.textContent = run ? `测速 ${run.done} / ${run.total}` : '';
}

function endRun() {
  run = null;
  showRun();
  keepFigures();
}

// Without a running engine the host measures through a test engine made from the document,
// so the whole document goes with the request then. While connected it stays behind (at
// 50,000 nodes its text is megabytes to escape and hand over); should the engine have ended
// meanwhile, the host refuses and the request goes again with it.
async function measure(tags, asker) {
  const withDocument = () => ({ tags, config_json: documentText() ?? '' });
  const connected = state.running;
  let reply;
  try {
    reply = await measureNodes(connected ? { tags } : withDocument());
  } catch (e) {
    if (!connected || !asker.live) throw e;
    reply = await measureNodes(withDocument());
  }
  return asker.live && isObject(reply) ? reply : null;
}

async function startRun() {
  const tags = measureOrder();
  if (tags.length === 0) return;
  prepareTagRows();
  const mine = { id: null, total: tags.length, done: 0, session };
  run = mine;
  showRun();
  try {
    const reply = await measure(tags, mine.session);
    if (run === mine && reply) mine.id = reply.run;
  } catch (e) {
    if (run !== mine || !mine.session.live) return;
    endRun();
    alert('测速失败：\n' + errorText(e));
  }
}

async function stopRun() {
  endRun();
  try {
    await stopMeasure();
  } catch (e) {
    console.error('stopping the measurement failed:', e);
  }
}

function toggleMeasure() {
  if (!session.live || !state.nodes) return;
  if (run) stopRun();
  else startRun();
}

// Every result is a figure for its node, whichever run it belongs to; only the page's current
// run counts towards its progress and ends with its last batch.
function takeResults(event) {
  if (!session.live || !Array.isArray(event.results)) return;
  takeNodeFigures(event.results);
  storeTimer ||= setTimeout(keepFigures, STORE_EVERY_MS);
  if (!run) return;
  if (run.id === null && typeof event.run === 'number') run.id = event.run;
  if (event.run !== run.id) return;
  run.done += event.results.length;
  if (event.done) {
    const failure = typeof event.error === 'string' ? event.error : '';
    endRun();
    if (failure) alert('测速失败：\n' + failure);
  } else {
    showRun();
  }
}

// The sign-out ends a run without storing its figures: they belong to the session's user,
// whose keys the sign-out removes.
export function dropMeasure() {
  clearTimeout(storeTimer);
  storeTimer = 0;
  if (run) stopMeasure().catch(() => {});
  run = null;
  showRun();
}

export function watchMeasure() {
  el.measureBtn.addEventListener('click', toggleMeasure);
  window.__KESTRAVA__.events.listen((event) => {
    if (isObject(event) && event.name === RESULTS_EVENT) takeResults(event);
  });
  // The node a connection goes through is measured through the running engine, unless a run
  // of the whole list is under way (which a new request would cut short).
  whenConnected((tag) => {
    if (run || !tag) return;
    measure([tag], session).catch((e) => console.warn('measuring the connected node failed:', errorText(e)));
  });
}
