// The log view: the engine's log at the level the user chooses, and the host's own messages,
// as the host keeps them (the last lines only, with every secret blotted out), filtered by what
// the user types and copied as shown. Read when the view is shown and then with every second
// of traffic the host reports (only while the window shows the page and an engine runs).
import { readLogs, setLogLevel } from './host.js';
import { errorText } from './net.js';
import { escapeHtml, isObject } from './nodes.js';
import { session } from './state.js';
import { shownView, whenViewShown } from './views.js';

const TRAFFIC_EVENT = 'traffic';
// The engine's lines the page keeps; the host keeps no more either.
const KEPT = 1000;

const el = Object.fromEntries(
  ['logList', 'logSearch', 'logCount', 'logLevel', 'logSource', 'logCopy'].map((id) => [id, document.getElementById(id)]),
);

let engine = [];
let host = [];
let lastSeq = 0;
let asking = false;

const two = (n) => String(n).padStart(2, '0');
function timeText(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The lines of the source chosen, as text, with their level for the look.
function lines() {
  if (el.logSource.value === 'host') return host.map((text) => ({ level: '', text }));
  return engine.map((l) => ({ level: l.level, text: `${timeText(l.at)} ${l.level.toUpperCase()} ${l.text}` }));
}

function shownLines() {
  const words = el.logSearch.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  return lines().filter((l) => words.every((w) => l.text.toLowerCase().includes(w)));
}

function render() {
  const all = lines();
  const shown = shownLines();
  const atEnd = el.logList.scrollTop + el.logList.clientHeight >= el.logList.scrollHeight - 4;
  el.logList.innerHTML = shown.length
    ? shown.map((l) => `<div class="log-line ${escapeHtml(l.level)}">${escapeHtml(l.text)}</div>`).join('')
    : `<div class="log-line">${all.length ? '没有匹配的日志' : '暂无日志'}</div>`;
  el.logCount.textContent = all.length ? `显示 ${shown.length} / ${all.length}` : '';
  el.logLevel.disabled = el.logSource.value === 'host';
  // the newest line stays in view unless the user has scrolled up to read
  if (atEnd) el.logList.scrollTop = el.logList.scrollHeight;
}

function take(reply) {
  if (!isObject(reply)) return;
  if (typeof reply.level === 'string' && [...el.logLevel.options].some((o) => o.value === reply.level)) {
    el.logLevel.value = reply.level;
  }
  if (Array.isArray(reply.engine)) {
    for (const l of reply.engine) {
      if (!isObject(l) || !Number.isSafeInteger(l.seq) || l.seq <= lastSeq || typeof l.text !== 'string') continue;
      engine.push({ seq: l.seq, at: Number(l.at) || 0, level: typeof l.level === 'string' ? l.level : '', text: l.text });
      lastSeq = l.seq;
    }
    if (engine.length > KEPT) engine = engine.slice(-KEPT);
  }
  if (Array.isArray(reply.host)) host = reply.host.filter((t) => typeof t === 'string');
}

async function refresh() {
  if (asking || !session.live || shownView() !== 'logs') return;
  asking = true;
  const asker = session;
  try {
    const reply = await readLogs({ after: lastSeq });
    if (!asker.live) return;
    take(reply);
    render();
  } catch (e) {
    console.warn('reading the log failed:', e);
  } finally {
    asking = false;
  }
}

async function chooseLevel() {
  try {
    await setLogLevel({ level: el.logLevel.value });
  } catch (e) {
    alert('无法设置日志级别：' + errorText(e));
  }
  await refresh();
}

// The text on the clipboard: by the clipboard's own call where the web view offers it, else
// by a selection copied as the edit menu copies it.
async function toClipboard(text) {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('剪贴板不可用');
}

// Copies the lines shown, as they read.
async function copyShown() {
  const shown = shownLines();
  try {
    await toClipboard(shown.map((l) => l.text).join('\n'));
    el.logCount.textContent = `已复制 ${shown.length} 行`;
  } catch (e) {
    alert('复制失败：' + errorText(e));
  }
}

// A new session starts with nothing read.
export function dropLogs() {
  engine = [];
  host = [];
  lastSeq = 0;
  el.logSearch.value = '';
  render();
}

export function watchLogs() {
  render();
  whenViewShown((name) => {
    if (name === 'logs') refresh();
  });
  window.__KESTRAVA__.events.listen((event) => {
    if (isObject(event) && event.name === TRAFFIC_EVENT) refresh();
  });
  el.logSearch.addEventListener('input', render);
  el.logSource.addEventListener('change', render);
  el.logLevel.addEventListener('change', chooseLevel);
  el.logCopy.addEventListener('click', copyShown);
}
