// The page's elements (looked up once, here) and what the status card, the SOCKS row and the
// system-proxy switch show.
import { escapeHtml } from './nodes.js';
import { state } from './state.js';

// Modules run after the document has been parsed, so every element is there already.
export const el = Object.fromEntries(
  [
    'loginView', 'mainView', 'apiBase', 'email', 'password', 'loginBtn', 'loginErr',
    'userName', 'statusDot', 'statusText', 'statusSub', 'connectBtn', 'nodeSearch', 'measureBtn', 'measureProgress', 'sortBtn', 'nodeCount', 'nodeList',
    'kvLocal', 'sysProxyToggle', 'kvSubUrl', 'statusTraffic', 'trafficSpeed', 'trafficSession',
  ].map((id) => [id, document.getElementById(id)]),
);

const STATUS_LOOK = {
  connected: { dot: 'dot connected', line: '已连接', btn: 'connect-btn connected', label: '断开' },
  connecting: { dot: 'dot connecting', line: '连接中...', btn: 'connect-btn', label: '连接' },
  idle: { dot: 'dot', line: '未连接', btn: 'connect-btn', label: '连接' },
};

// The kind of status shown last.
let shownKind = 'idle';
export const statusKind = () => shownKind;

export function setStatus(kind, text) {
  const look = STATUS_LOOK[kind] || STATUS_LOOK.idle;
  shownKind = STATUS_LOOK[kind] ? kind : 'idle';
  el.statusSub.textContent = text;
  el.statusDot.className = look.dot;
  el.statusText.textContent = look.line;
  el.connectBtn.className = look.btn;
  el.connectBtn.textContent = look.label;
  // the speed and the connection's total belong to a connection that shows as made
  if (kind !== 'connected') el.statusTraffic.hidden = true;
}

// 1024 bytes to the KB; whole kilobytes below a megabyte, one decimal from there on, as the
// host's status icon writes them.
export function sizeText(bytes) {
  const KB = 1024;
  if (bytes < KB) return `${bytes} B`;
  if (bytes < KB * KB) return `${Math.floor(bytes / KB)} KB`;
  const [unit, name] = bytes < KB * KB * KB ? [KB * KB, 'MB'] : [KB * KB * KB, 'GB'];
  const tenths = Math.floor((bytes * 10 + unit / 2) / unit);
  return `${Math.floor(tenths / 10)}.${tenths % 10} ${name}`;
}

// A text and its spoken form, written only when they change: each write lays out and paints
// the card again, once a second while connected, and an idle connection changes nothing.
function setText(node, text, label) {
  if (node.textContent !== text) node.textContent = text;
  if (node.getAttribute('aria-label') !== label) node.setAttribute('aria-label', label);
}

// The speed of the last second and the connection's totals, beside the status while
// connected. Read out as words: the arrows alone say little to a screen reader.
export function showTraffic({ up, down, session }) {
  const rate = (n) => sizeText(n) + '/s';
  setText(el.trafficSpeed, `↓${rate(down)} ↑${rate(up)}`, `下载 ${rate(down)}，上传 ${rate(up)}`);
  setText(el.trafficSession, `本次 ↓${sizeText(session.down)} ↑${sizeText(session.up)}`,
    `本次连接 下载 ${sizeText(session.down)}，上传 ${sizeText(session.up)}`);
  el.statusTraffic.hidden = false;
}

export function connectedLine(tag = state.selectedTag) {
  return '已连接 · ' + (tag || '自动');
}

// The system-proxy switch shows what the page knows of the proxy, to the eye and to a screen
// reader alike.
export function showProxySwitch(on = state.proxyEnabled) {
  el.sysProxyToggle.checked = !!on;
  el.sysProxyToggle.setAttribute('aria-checked', String(!!on));
}

export function refreshLocalKv() {
  el.kvLocal.innerHTML = state.running ? `<code>${escapeHtml(state.listener)}</code>` : '—';
  el.kvSubUrl.innerHTML = state.apiBase
    ? `<code>${escapeHtml(state.apiBase)}/sub/&lt;token&gt;</code>`
    : '—';
}
