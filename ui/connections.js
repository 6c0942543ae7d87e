// The engine's open connections, in their own view: the destination, the node chain, the
// rule, the bytes each way and the age of each, filtered by what the user types, each
// closable, and all of them at once ("关闭全部"). The list is asked for when the view is shown
// and then with every second of traffic the host reports, which it reports only while the
// window shows the page and an engine runs: so the list is read once a second exactly while
// it can be seen.
//
// The list is a list box, like the node list: one tab stop, the arrows, Page Up and Page
// Down, Home and End move the active row, Delete closes it; a screen reader reads each row
// whole, with its place in the list. Every connection is in the list, however many the engine
// has open; a long list makes only the rows in or near the view (row-window.js), and a second
// that leaves those rows where they are only changes the texts that changed in them.
import { closeConnections, listConnections } from './host.js';
import { errorText } from './net.js';
import { escapeHtml, isObject } from './nodes.js';
import {
  WHOLE_LIST_ROWS, drawWindow, emptyWindow, fitSpacers, isWindowed, measureRows, movedTo, rowsPerPage, rowsToMake, scrollToRow,
} from './row-window.js';
import { session } from './state.js';
import { sizeText } from './view.js';
import { shownView, whenViewShown } from './views.js';

const TRAFFIC_EVENT = 'traffic';
const ROW = '.conn-row';

const el = Object.fromEntries(
  ['connList', 'connSearch', 'connCount', 'connTotals', 'connCloseAll', 'connEmpty'].map((id) => [id, document.getElementById(id)]),
);

// What the host answered last, and the row the keyboard is on (by id, so that it stays on
// its connection as the list changes, and by its last position, so that when its connection
// is gone the keyboard stays where it was, on the next one).
let listed = { running: false, connections: [] };
let activeId = null;
let activePos = 0;
let asking = false;

// The list as drawn, a window of row-window.js: `rows` the connections the filter lets
// through, `first` to `end` the positions among them of the rows made, whose ids and texts
// are in `ids` and `metas` (by position from `first`), `size` the count the rows made say.
const drawn = { ...emptyWindow(), rows: [], ids: [], metas: [], size: 0 };

const text = (v) => (typeof v === 'string' ? v : '');
const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);

function connectionOf(c) {
  if (!isObject(c) || typeof c.id !== 'string' || c.id === '') return null;
  return {
    id: c.id,
    network: text(c.network),
    destination: text(c.destination),
    source: text(c.source),
    chains: Array.isArray(c.chains) ? c.chains.filter((x) => typeof x === 'string') : [],
    rule: text(c.rule),
    rulePayload: text(c.rule_payload),
    upload: count(c.upload),
    download: count(c.download),
    // read when the row is made: only the rows in view need it
    start: text(c.start),
  };
}

// "12 秒", "3 分钟", "2 小时", "1 天"
export function ageText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分钟`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时`;
  return `${Math.floor(s / 86400)} 天`;
}

// The route's outbound first, on to the node that carries it: "auto → JP-1".
const chainText = (c) => [...c.chains].reverse().join(' → ') || '—';
const ruleText = (c) => (c.rulePayload ? `${c.rule}(${c.rulePayload})` : c.rule || '—');

function metaText(c, now) {
  const start = Date.parse(c.start);
  const age = Number.isFinite(start) ? ` · ${ageText(now - start)}` : '';
  return `${chainText(c)} · 规则 ${ruleText(c)} · ↑${sizeText(c.upload)} ↓${sizeText(c.download)}${age}`;
}

function matches(c, words) {
  const hay = [c.destination, c.network, c.source, c.rule, c.rulePayload, ...c.chains].join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

function shownConnections() {
  const words = el.connSearch.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  return words.length ? listed.connections.filter((c) => matches(c, words)) : listed.connections;
}

const rowId = (pos) => `conn-${pos}`;

function rowHtml(c, pos, size, now) {
  const active = c.id === activeId;
  const net = c.network ? ` ${c.network.toUpperCase()}` : '';
  return `<div class="conn-row${active ? ' active' : ''}" role="option" id="${rowId(pos)}" aria-selected="${active}"`
    + ` aria-posinset="${pos + 1}" aria-setsize="${size}" data-id="${escapeHtml(c.id)}">`
    + `<div class="conn-dest">${escapeHtml(c.destination || '—')}${net}</div>`
    + `<div class="conn-meta">${escapeHtml(metaText(c, now))}</div>`
    + `<button class="btn-ghost conn-close" type="button" tabindex="-1" aria-hidden="true">关闭</button></div>`;
}

// Makes the rows in or near the view: at once when `force`, else only when the view has
// reached rows not made.
function drawRows(force, now = Date.now()) {
  const list = el.connList;
  const { rows } = drawn;
  const size = rows.length;
  const ids = [];
  const metas = [];
  const made = drawWindow(list, drawn, size, force, (pos) => {
    const c = rows[pos];
    ids.push(c.id);
    metas.push(metaText(c, now));
    return rowHtml(c, pos, size, now);
  });
  if (!made) return;
  drawn.ids = ids;
  drawn.metas = metas;
  drawn.size = size;
  pointAtActive();
}

// The rows made stay when the connections they hold are still shown one after the other and
// still cover the view: then only what changed in them is changed (their texts, their place
// and count in the list, the spacers around them) and nothing is made, so that connections
// that close or open elsewhere in the list leave the rows in view alone. Whether they stayed.
function updateRows(now) {
  const list = el.connList;
  const { rows, ids } = drawn;
  const size = rows.length;
  if (ids.length === 0 || ids.length !== drawn.end - drawn.first) return false;
  const first = rows[drawn.first]?.id === ids[0] ? drawn.first : rows.findIndex((c) => c.id === ids[0]);
  const end = first + ids.length;
  if (first < 0 || end > size) return false;
  for (let k = 1; k < ids.length; k++) if (rows[first + k].id !== ids[k]) return false;
  // a list drawn whole has all its rows made
  if (!isWindowed(drawn, size) && (first !== 0 || end !== Math.min(size, WHOLE_LIST_ROWS))) return false;
  const moved = first !== drawn.first;
  if (!fitSpacers(list, drawn, size, first, end) || rowsToMake(list, drawn, size, false) !== null) return false;
  const made = list.querySelectorAll(ROW);
  for (let k = 0; k < ids.length; k++) {
    const row = made[k];
    const meta = metaText(rows[first + k], now);
    if (meta !== drawn.metas[k]) {
      row.querySelector('.conn-meta').textContent = meta;
      drawn.metas[k] = meta;
    }
    if (moved) {
      row.id = rowId(first + k);
      row.setAttribute('aria-posinset', String(first + k + 1));
    }
    if (size !== drawn.size) row.setAttribute('aria-setsize', String(size));
  }
  drawn.size = size;
  return true;
}

// The connection at the top of the view and how far the view stands below its top, while the
// list is windowed and scrolled away from its top (the user reads on from there); none at the
// top (the user watches the head of the list, which is then what stays in view).
function rowAtTop() {
  const list = el.connList;
  const { rows, stride } = drawn;
  if (list.scrollTop === 0 || !isWindowed(drawn, rows.length)) return null;
  const pos = Math.floor(list.scrollTop / stride);
  return pos < rows.length ? { id: rows[pos].id, pos, within: list.scrollTop - pos * stride } : null;
}

// The list scrolled so that the connection `top` (rowAtTop) stands where it stood, when
// connections before it closed or opened; when it is gone, the view stays where it was.
function keepAtTop(top) {
  const { rows, stride } = drawn;
  if (!top || !isWindowed(drawn, rows.length)) return;
  const pos = rows[top.pos]?.id === top.id ? top.pos : rows.findIndex((c) => c.id === top.id);
  if (pos >= 0 && pos !== top.pos) el.connList.scrollTop = pos * stride + top.within;
}

// The row the keyboard is on is marked among the rows made, and the list box points at it
// while it is made (a screen reader reads the row it points at).
function pointAtActive() {
  const list = el.connList;
  const at = activeId === null ? -1 : drawn.ids.indexOf(activeId);
  for (const row of list.querySelectorAll(`${ROW}.active`)) {
    row.classList.remove('active');
    row.setAttribute('aria-selected', 'false');
  }
  if (at < 0) {
    list.removeAttribute('aria-activedescendant');
    return;
  }
  const row = document.getElementById(rowId(drawn.first + at));
  row.classList.add('active');
  row.setAttribute('aria-selected', 'true');
  list.setAttribute('aria-activedescendant', row.id);
}

// The keyboard's row after the list changed: its connection while it is still shown, else
// the one now at its place (the next one), else none.
function keepActive() {
  const { rows } = drawn;
  if (activeId === null) return;
  const pos = rows.findIndex((c) => c.id === activeId);
  if (pos >= 0) {
    activePos = pos;
    return;
  }
  if (rows.length === 0) {
    activeId = null;
    return;
  }
  activePos = Math.min(activePos, rows.length - 1);
  activeId = rows[activePos].id;
}

function render() {
  const now = Date.now();
  const list = el.connList;
  const top = rowAtTop();
  drawn.rows = shownConnections();
  const { rows } = drawn;
  keepActive();
  keepAtTop(top);
  const total = listed.connections.length;
  el.connCount.textContent = total === 0 ? '' : `显示 ${rows.length} / ${total}`;
  el.connEmpty.textContent = !listed.running ? '未连接' : total === 0 ? '没有活动连接' : rows.length === 0 ? '没有匹配的连接' : '';
  el.connTotals.textContent = listed.running ? `↑${sizeText(listed.uploadTotal)} ↓${sizeText(listed.downloadTotal)}` : '';
  el.connCloseAll.disabled = total === 0;
  if (rows.length > WHOLE_LIST_ROWS && drawn.stride === 0) measureRows(list, drawn, rowHtml(rows[0], 0, 1, now) + rowHtml(rows[1], 1, 1, now));
  if (!updateRows(now)) drawRows(true, now);
  pointAtActive();
}

// Moves the keyboard's row to position `pos` and brings it into view.
function reveal(pos) {
  const list = el.connList;
  const { rows } = drawn;
  activeId = rows[pos].id;
  activePos = pos;
  scrollToRow(list, drawn, pos, rows.length);
  drawRows(false);
  pointAtActive();
  document.getElementById(rowId(pos))?.scrollIntoView({ block: 'nearest' });
}

function moveActive(key) {
  const { rows } = drawn;
  if (rows.length === 0) return false;
  const at = Math.max(0, rows.findIndex((c) => c.id === activeId));
  const to = movedTo(key, at, rows.length - 1, () => rowsPerPage(el.connList, drawn, ROW));
  if (to === null) return false;
  reveal(to);
  return true;
}

// The list's size changes when it is first laid out (when the view is first shown) and with
// the window's size; either may bring rows not made into view. A hidden view keeps its rows as
// they are, and its stride, until it is shown again.
function onListResize() {
  const { rows } = drawn;
  if (rows.length <= WHOLE_LIST_ROWS || el.connList.clientHeight === 0) return;
  const was = drawn.stride;
  measureRows(el.connList, drawn, rowHtml(rows[0], 0, 1, Date.now()) + rowHtml(rows[1], 1, 1, Date.now()));
  drawRows(drawn.stride !== was);
}

// Asks the host for the list, one request at a time; a second that comes while one is in
// flight is skipped.
async function refresh() {
  if (asking || !session.live || shownView() !== 'connections') return;
  asking = true;
  const asker = session;
  try {
    const reply = await listConnections();
    if (!asker.live || !isObject(reply)) return;
    listed = {
      running: reply.running === true,
      uploadTotal: count(reply.upload_total),
      downloadTotal: count(reply.download_total),
      connections: Array.isArray(reply.connections) ? reply.connections.map(connectionOf).filter(Boolean) : [],
    };
    render();
  } catch (e) {
    console.warn('listing the connections failed:', e);
  } finally {
    asking = false;
  }
}

async function close(id) {
  try {
    await closeConnections(id === null ? {} : { id });
  } catch (e) {
    alert('关闭连接失败：' + errorText(e));
  }
  await refresh();
}

// A new session starts with nothing listed.
export function dropConnections() {
  listed = { running: false, connections: [] };
  activeId = null;
  activePos = 0;
  el.connSearch.value = '';
  render();
}

export function watchConnections() {
  render();
  whenViewShown((name) => {
    if (name === 'connections') refresh();
  });
  window.__KESTRAVA__.events.listen((event) => {
    if (isObject(event) && event.name === TRAFFIC_EVENT) refresh();
  });
  // a new filter shows its rows from the top
  el.connSearch.addEventListener('input', () => {
    el.connList.scrollTop = 0;
    render();
  });
  el.connCloseAll.addEventListener('click', () => close(null));
  el.connList.addEventListener('click', (event) => {
    const row = event.target.closest('.conn-row');
    if (!row) return;
    if (event.target.closest('.conn-close')) {
      // the button goes with its row: the focus stays in the list, not on a button gone
      el.connList.focus({ preventScroll: true });
      close(row.dataset.id);
      return;
    }
    activeId = row.dataset.id;
    activePos = drawn.first + drawn.ids.indexOf(activeId);
    pointAtActive();
  });
  // focus that comes from the keyboard shows the keyboard's row; focus from a click leaves the
  // list where it is, under the pointer
  el.connList.addEventListener('focus', () => {
    const { rows } = drawn;
    if (rows.length === 0) return;
    if (activeId === null) {
      activeId = rows[0].id;
      activePos = 0;
    }
    if (el.connList.matches(':focus-visible')) reveal(activePos);
    else pointAtActive();
  });
  el.connList.addEventListener('scroll', () => drawRows(false), { passive: true });
  new ResizeObserver(onListResize).observe(el.connList);
  el.connList.addEventListener('keydown', (event) => {
    if (event.key === 'Delete' || event.key === 'Backspace') {
      if (activeId === null) return;
      event.preventDefault();
      close(activeId);
      return;
    }
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (moveActive(event.key)) event.preventDefault();
  });
}
