// The engine's open connections, in their own view: the destination, the node chain, the
// rule, the bytes each way and the age of each, filtered by what the user types, each
// closable, and all of them at once ("关闭全部"). The list is asked for when the view is shown
// and then with every second of traffic the host reports, which it reports only while the
// window shows the page and an engine runs: so the list is read once a second exactly while
// it can be seen.
//
// The list is a list box, like the node list: one tab stop, the arrows, Page Up and Page
// Down, Home and End move the active row, Delete closes it; a screen reader reads each row
// whole.
import { closeConnections, listConnections } from './host.js';
import { errorText } from './net.js';
import { escapeHtml, isObject } from './nodes.js';
import { session } from './state.js';
import { sizeText } from './view.js';
import { shownView, whenViewShown } from './views.js';

const TRAFFIC_EVENT = 'traffic';
// The rows made at most; a filter finds the others.
const MAX_ROWS = 300;
const PAGE_ROWS = 10;

const el = Object.fromEntries(
  ['connList', 'connSearch', 'connCount', 'connTotals', 'connCloseAll', 'connEmpty'].map((id) => [id, document.getElementById(id)]),
);

// What the host answered last, and the row the keyboard is on (by id, so that it stays on
// its connection as the list changes).
let listed = { running: false, connections: [] };
let activeId = null;
let asking = false;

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
    start: Date.parse(text(c.start)),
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
  const age = Number.isFinite(c.start) ? ` · ${ageText(now - c.start)}` : '';
  return `${chainText(c)} · 规则 ${ruleText(c)} · ↑${sizeText(c.upload)} ↓${sizeText(c.download)}${age}`;
}

function matches(c, words) {
  const hay = [c.destination, c.network, c.source, c.rule, c.rulePayload, ...c.chains].join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

function shownConnections() {
  const words = el.connSearch.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  return listed.connections.filter((c) => matches(c, words));
}

const rowId = (index) => `conn-${index}`;

function render() {
  const now = Date.now();
  const all = shownConnections();
  const rows = all.slice(0, MAX_ROWS);
  if (activeId !== null && !rows.some((c) => c.id === activeId)) activeId = rows.length ? rows[0].id : null;
  el.connList.innerHTML = rows
    .map((c, i) => {
      const active = c.id === activeId;
      const net = c.network ? ` ${c.network.toUpperCase()}` : '';
      return `<div class="conn-row${active ? ' active' : ''}" role="option" id="${rowId(i)}" aria-selected="${active}" data-id="${escapeHtml(c.id)}">`
        + `<div class="conn-dest">${escapeHtml(c.destination || '—')}${net}</div>`
        + `<div class="conn-meta">${escapeHtml(metaText(c, now))}</div>`
        + `<button class="btn-ghost conn-close" type="button" tabindex="-1" aria-hidden="true">关闭</button></div>`;
    })
    .join('');
  const at = rows.findIndex((c) => c.id === activeId);
  if (at >= 0) el.connList.setAttribute('aria-activedescendant', rowId(at));
  else el.connList.removeAttribute('aria-activedescendant');
  const total = listed.connections.length;
  el.connCount.textContent = total === 0 ? '' : all.length > MAX_ROWS
    ? `显示 ${MAX_ROWS} / ${all.length}（共 ${total}）` : `显示 ${all.length} / ${total}`;
  el.connEmpty.textContent = !listed.running ? '未连接' : total === 0 ? '没有活动连接' : all.length === 0 ? '没有匹配的连接' : '';
  el.connTotals.textContent = listed.running ? `↑${sizeText(listed.uploadTotal)} ↓${sizeText(listed.downloadTotal)}` : '';
  el.connCloseAll.disabled = total === 0;
  if (at >= 0 && document.activeElement === el.connList) {
    document.getElementById(rowId(at)).scrollIntoView({ block: 'nearest' });
  }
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

function moveActive(key) {
  const rows = shownConnections().slice(0, MAX_ROWS);
  if (rows.length === 0) return false;
  const at = Math.max(0, rows.findIndex((c) => c.id === activeId));
  const to = {
    ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + PAGE_ROWS, PageUp: at - PAGE_ROWS, Home: 0, End: rows.length - 1,
  }[key];
  if (to === undefined) return false;
  activeId = rows[Math.min(rows.length - 1, Math.max(0, to))].id;
  render();
  return true;
}

// A new session starts with nothing listed.
export function dropConnections() {
  listed = { running: false, connections: [] };
  activeId = null;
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
  el.connSearch.addEventListener('input', render);
  el.connCloseAll.addEventListener('click', () => close(null));
  el.connList.addEventListener('click', (event) => {
    const row = event.target.closest('.conn-row');
    if (!row) return;
    if (event.target.closest('.conn-close')) {
      close(row.dataset.id);
      return;
    }
    activeId = row.dataset.id;
    render();
  });
  el.connList.addEventListener('focus', () => {
    if (activeId === null) moveActive('Home');
  });
  el.connList.addEventListener('keydown', (event) => {
    if (event.key === 'Delete' || event.key === 'Backspace') {
      if (activeId === null) return;
      event.preventDefault();
      close(activeId);
      return;
    }
    if (moveActive(event.key)) event.preventDefault();
  });
}
