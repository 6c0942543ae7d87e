// The page's elements (looked up once, here) and what the status card, the SOCKS row and the
// system-proxy switch show.
import { escapeHtml } from './nodes.js';
import { state } from './state.js';

// Modules run after the document has been parsed, so every element is there already.
export const el = Object.fromEntries(
  [
    'loginView', 'mainView', 'apiBase', 'email', 'password', 'loginBtn', 'loginErr',
    'userName', 'statusDot', 'statusText', 'statusSub', 'connectBtn', 'nodeSearch', 'measureBtn', 'measureProgress', 'sortBtn', 'nodeCount', 'nodeList',
    'kvLocal', 'sysProxyToggle', 'kvSubUrl',
  ].map((id) => [id, document.getElementById(id)]),
);

const STATUS_LOOK = {
  connected: { dot: 'dot connected', line: '已连接', btn: 'connect-btn connected', label: '断开' },
  connecting: { dot: 'dot connecting', line: '连接中...', btn: 'connect-btn', label: '连接' },
  idle: { dot: 'dot', line: '未连接', btn: 'connect-btn', label: '连接' },
};

export function setStatus(kind, text) {
  const look = STATUS_LOOK[kind] || STATUS_LOOK.idle;
  el.statusSub.textContent = text;
  el.statusDot.className = look.dot;
  el.statusText.textContent = look.line;
  el.connectBtn.className = look.btn;
  el.connectBtn.textContent = look.label;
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
