// How the page tests, the end-to-end tests and the benchmarks read the page and act in it as
// the user does: the page's selectors, and functions that run in the page. Each such function
// is self-contained (it is sent to the page as its source text) and takes the selector table
// as its first argument; inPage() makes the expression that calls it there, for Playwright's
// page.evaluate and waitForFunction, and for the program's driver after a "return".
//
//   await page.evaluate(inPage(readView))            // Playwright
//   await app.eval(`return ${inPage(readView)}`)     // the real window (tests/support/driver.mjs)

export const SELECTORS = {
  loginView: '#loginView',
  mainView: '#mainView',
  apiBase: '#apiBase',
  email: '#email',
  password: '#password',
  loginBtn: '#loginBtn',
  loginErr: '#loginErr',
  userName: '#userName',
  logoutBtn: '#mainView .user button',
  statusDot: '#statusDot',
  statusText: '#statusText',
  statusSub: '#statusSub',
  connectBtn: '#connectBtn',
  nodeSearch: '#nodeSearch',
  nodeCount: '#nodeCount',
  nodeList: '#nodeList',
  row: '#nodeList .node-row',
  latency: '#nodeList .node-latency',
  kvLocal: '#kvLocal',
  kvSubUrl: '#kvSubUrl',
  proxySwitch: '#sysProxyToggle',
  traffic: '#statusTraffic',
  trafficSpeed: '#trafficSpeed',
  trafficSession: '#trafficSession',
};

// The row of a tag, for a click.
export const rowOf = (tag) => `${SELECTORS.row}[data-tag=${JSON.stringify(tag)}]`;

// In the page: which view shows, the sign-in form's state, and the status card with the SOCKS
// row and the system-proxy switch, as the user sees them.
export function readView(s) {
  const q = (name) => document.querySelector(s[name]);
  return {
    login: getComputedStyle(q('loginView')).display,
    main: getComputedStyle(q('mainView')).display,
    user: q('userName').textContent,
    loginErr: q('loginErr').textContent,
    busy: q('loginBtn').disabled,
    status: q('statusText').textContent,
    sub: q('statusSub').textContent,
    dot: q('statusDot').className,
    btn: q('connectBtn').textContent,
    btnCls: q('connectBtn').className,
    kv: q('kvLocal').textContent,
    sw: q('proxySwitch').checked,
  };
}

// In the page: the speed and the connection's totals beside the status, as the eye sees them
// (a figure that does not fit in its box is marked "(cut off)") and as a screen reader reads
// them; null while they are not shown.
export function readTraffic(s) {
  const q = (name) => document.querySelector(s[name]);
  if (q('traffic').hidden || getComputedStyle(q('traffic')).display === 'none') return null;
  const box = q('traffic').getBoundingClientRect();
  const seen = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    const text = range.getBoundingClientRect();
    const fits = text.left >= box.left - 0.5 && text.right <= box.right + 0.5 &&
      text.top >= box.top - 0.5 && text.bottom <= box.bottom + 0.5;
    return fits ? node.textContent : `${node.textContent} (cut off)`;
  };
  return {
    speed: seen(q('trafficSpeed')),
    session: seen(q('trafficSession')),
    spoken: [q('trafficSpeed').getAttribute('aria-label'), q('trafficSession').getAttribute('aria-label')],
  };
}

// In the page: the node list's rows, each with its tag, classes, flag, title, meta line and
// latency cell.
export function readRows(s) {
  return [...document.querySelectorAll(s.row)].map((r) => ({
    tag: r.getAttribute('data-tag'),
    cls: r.className,
    flag: r.querySelector('.node-flag').textContent,
    name: r.querySelector('.node-name').textContent,
    meta: r.querySelector('.node-meta').textContent,
    latency: r.querySelector('.node-latency').textContent,
    latencyCls: r.querySelector('.node-latency').className,
  }));
}

// In the page: the tags of the rows and the one marked as chosen (null when none is).
export function readNodes(s) {
  const rows = [...document.querySelectorAll(s.row)];
  const marked = rows.find((r) => r.classList.contains('selected'));
  return { tags: rows.map((r) => r.dataset.tag), selected: marked ? marked.dataset.tag : null };
}

// In the page: whether every latency cell holds its figure (a time or 超时).
export function latenciesSettled(s) {
  return [...document.querySelectorAll(s.latency)].every((c) => / ms$|超时/.test(c.textContent));
}

// In the page: the sign-in form filled in and sent, as one task.
export function fillSignIn(s, base, email, password) {
  document.querySelector(s.apiBase).value = base;
  document.querySelector(s.email).value = email;
  document.querySelector(s.password).value = password;
  document.querySelector(s.loginBtn).click();
  return true;
}

// In the page: a click on the element of `selector`.
export function click(s, selector) {
  document.querySelector(selector).click();
  return true;
}

// The source text of `fn` called with `args`; functions among the args, and in plain objects
// among them, are passed as their source text, everything else as JSON.
export function callSource(fn, ...args) {
  return `(${fn})(${args.map(sourceOf).join(', ')})`;
}

function sourceOf(value) {
  if (typeof value === 'function') return String(value);
  if (value !== null && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    return `{${Object.entries(value).map(([k, v]) => `${JSON.stringify(k)}: ${sourceOf(v)}`).join(', ')}}`;
  }
  return value === undefined ? 'undefined' : JSON.stringify(value);
}

// The expression that runs the page function `fn` with the selectors and `args`.
export const inPage = (fn, ...args) => callSource(fn, SELECTORS, ...args);
