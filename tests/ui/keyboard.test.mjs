// The node search, the list box's keyboard and what a screen reader is given, in Chromium: the
// search's matching (case, width, country, type, server), its count and its keys; the choice and
// the figures across searches; and the whole of a user's day with the keyboard alone, through a
// list of 50,000 nodes. What a screen reader is given is read from Chromium's own accessibility
// tree (the DevTools protocol's Accessibility domain), not from the markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  happyControlPlane, signedIn, until, shown, waitStatus, CP, useBrowser,
} from './harness.mjs';
import { axTree, byRole, listBoxRead } from './ax.mjs';

const ui = useBrowser();

const COUNT = 50000;

// Socks nodes with four tag prefixes (one without a flag) and two types, every one with a server.
function manyNodes(count) {
  const prefixes = ['JP', 'US', 'SG', 'xx'];
  return Array.from({ length: count }, (_, i) => ({
    type: i % 2 ? 'trojan' : 'socks',
    tag: `${prefixes[i % 4]}-node-${i}`,
    server: `10.0.${(i >> 8) & 255}.${i & 255}`,
    server_port: 1080,
  }));
}

const SEARCH_NODES = [
  { type: 'vless', tag: 'JP-Tokyo-01', server: 'jp1.example.net' },
  { type: 'urltest', tag: 'auto', outbounds: ['JP-Tokyo-01'] },
  { type: 'trojan', tag: 'US-Seattle', server: 'us1.example.net' },
  { type: 'hysteria2', tag: 'ＨＫ　Ｃｅｎｔｒａｌ', server: 'hk.example.org' },
  { type: 'shadowsocks', tag: 'DE-Frankfurt', server: '203.0.113.7' },
  { type: 'vmess', tag: 'plain-node', server: 'Mixed.Case.Example' },
];

// In the page: the rows made, the count line and the list box's state.
function listState() {
  const list = document.getElementById('nodeList');
  const rows = [...list.querySelectorAll('.node-row')];
  return {
    tags: rows.map((r) => r.dataset.tag),
    count: document.getElementById('nodeCount').textContent,
    role: list.getAttribute('role'),
    text: rows.length ? '' : list.textContent,
  };
}

const state = (p) => p.page.evaluate(listState);
const focused = (p) => p.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
// Waits until the count line reads `count` (the search runs in the next frame).
const untilCount = (p, count) => until(p.page, (c) => document.getElementById('nodeCount').textContent === c, count);

const searches = [
  { query: '', want: ['JP-Tokyo-01', 'auto', 'US-Seattle', 'ＨＫ　Ｃｅｎｔｒａｌ', 'DE-Frankfurt', 'plain-node'] },
  { query: 'tokyo', want: ['JP-Tokyo-01'], why: 'case' },
  { query: 'TOKYO', want: ['JP-Tokyo-01'], why: 'case, upper' },
  { query: 'ｔｏｋｙｏ', want: ['JP-Tokyo-01'], why: 'full-width query' },
  { query: 'hk central', want: ['ＨＫ　Ｃｅｎｔｒａｌ'], why: 'full-width tag, two words' },
  { query: '日本', want: ['JP-Tokyo-01'], why: 'the flag\'s country, in Chinese' },
  { query: 'germany', want: ['DE-Frankfurt'], why: 'the flag\'s country, in English' },
  { query: 'us', want: ['US-Seattle'], why: 'the country code' },
  { query: 'trojan', want: ['US-Seattle'], why: 'type' },
  { query: 'urltest', want: ['auto'], why: 'type of the automatic node' },
  { query: '自动', want: ['auto'], why: 'the automatic node\'s title' },
  { query: '203.0.113', want: ['DE-Frankfurt'], why: 'server address' },
  { query: 'mixed.case', want: ['plain-node'], why: 'server name in mixed case' },
  { query: 'example.net', want: ['JP-Tokyo-01', 'US-Seattle'], why: 'several rows' },
  { query: 'tokyo seattle', want: [], why: 'every word must match' },
  { query: '  vless   jp ', want: ['JP-Tokyo-01'], why: 'spaces around and between words' },
];

test('search: tag, type, server and the flag\'s country, ignoring case and width; the count follows', async () => {
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: SEARCH_NODES }), 'ks.selectedTag': 'auto' }),
  });
  await untilCount(p, '显示 6 / 6');
  for (const c of searches) {
    await p.page.fill('#nodeSearch', c.query);
    // the search runs in the next frame: until the rows and the count are those of this one
    await until(p.page, ([want, count]) => {
      const tags = [...document.querySelectorAll('#nodeList .node-row')].map((r) => r.dataset.tag);
      return document.getElementById('nodeCount').textContent === count && tags.join('\n') === want.join('\n');
    }, [c.want, `显示 ${c.want.length} / 6`]).catch(() => {});
    const got = await state(p);
    assert.deepEqual(got.tags, c.want, `${JSON.stringify(c.query)}: ${c.why || 'empty'}`);
    // a search that lets nothing through says so, and leaves no list box without options
    assert.equal(got.role, c.want.length ? 'listbox' : null);
    assert.equal(got.text, c.want.length ? '' : '没有匹配的节点');
  }
  await p.close();
});

test('search keys: "/" and Ctrl+F bring the keyboard to the field, Escape empties it, Down goes on to the list', async () => {
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: SEARCH_NODES }), 'ks.selectedTag': 'auto' }),
  });
  await untilCount(p, '显示 6 / 6');
  for (const key of ['/', 'Control+f']) {
    await p.page.locator('body').focus();
    await p.page.keyboard.press(key);
    assert.equal(await focused(p), 'nodeSearch', key);
    // the key itself is not typed into the field
    assert.equal(await p.page.inputValue('#nodeSearch'), '', key);
  }
  await p.page.keyboard.type('example');
  await untilCount(p, '显示 4 / 6');
  // "/" typed in the field is text like any other
  await p.page.keyboard.type('/');
  assert.equal(await p.page.inputValue('#nodeSearch'), 'example/');
  await untilCount(p, '显示 0 / 6');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.inputValue('#nodeSearch'), '');
  assert.equal((await state(p)).count, '显示 6 / 6');
  await p.page.keyboard.type('net');
  await untilCount(p, '显示 2 / 6');
  await p.page.keyboard.press('ArrowDown');
  assert.equal(await focused(p), 'nodeList');
  // the keyboard's row is the first shown, since the chosen one is not among them
  const { at } = await listBoxRead(p);
  assert.deepEqual({ ...at, name: at.name.replace(/\d+ ms$/, 'N ms') }, { name: '🇯🇵 JP-Tokyo-01 vless · jp1.example.net N ms', pos: 1, size: 2 });
  // on the sign-in view "/" is a character of the field
  await p.page.evaluate(() => window.doLogout());
  await shown(p, 'login');
  await p.page.focus('#apiBase');
  await p.page.keyboard.type('/');
  assert.equal(await p.page.inputValue('#apiBase'), `${CP}/`);
  // and the sign-out left no search behind
  assert.equal(await p.page.inputValue('#nodeSearch'), '');
  await p.close();
});

test('50,000 nodes: a search keeps the choice and the figures, and stays windowed', async () => {
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: manyNodes(COUNT) }), 'ks.selectedTag': 'SG-node-30002' }),
    probe: 'page',
  });
  p.page.setDefaultTimeout(60000);
  await p.page.waitForFunction((n) => window.__probesAnswered === n, COUNT, { polling: 100 });
  const figureOf = (tag) => p.page.evaluate((t) => document.querySelector(`[data-latency-for="${t}"]`)?.textContent, tag);
  // every row of "node-3000x" and "node-300xx": 1 + 10 + 100 + 1000 of them ... narrowed to the
  // chosen one's neighbours
  await p.page.fill('#nodeSearch', 'node-3000');
  await untilCount(p, `显示 11 / ${COUNT}`);
  let got = await state(p);
  assert.equal(got.tags.length, 11);
  assert.ok(got.tags.includes('SG-node-30002'));
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('.node-row.selected')].map((r) => r.dataset.tag)), ['SG-node-30002']);
  assert.match(await figureOf('SG-node-30002'), /^\d+ ms$/);
  // a search of thousands of rows makes only those near the view
  await p.page.fill('#nodeSearch', 'SG');
  await untilCount(p, `显示 ${COUNT / 4} / ${COUNT}`);
  got = await state(p);
  assert.ok(got.tags.length > 0 && got.tags.length < 100, `${got.tags.length} rows made`);
  assert.ok(got.tags.every((t) => t.startsWith('SG-')));
  await p.page.fill('#nodeSearch', '');
  await untilCount(p, `显示 ${COUNT} / ${COUNT}`);
  // no probe was sent again, the choice is stored as it was
  assert.equal(await p.page.evaluate(() => window.__probesSent), COUNT);
  assert.equal((await p.storage())['ks.selectedTag'], 'SG-node-30002');
  await p.close();
});

// Presses Tab (or Shift+Tab) until the element of `id` has the focus, and gives back the ids
// passed on the way.
async function tabTo(p, id, back = false) {
  const passed = [];
  for (let i = 0; i < 12; i++) {
    await p.page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const now = await focused(p);
    passed.push(now);
    if (now === id) return passed;
  }
  throw new Error(`${id} not reached by Tab: ${passed.join(' ')}`);
}

test('keyboard only, 50,000 nodes: sign in, search, walk to a far row, choose it, connect, switch the proxy, disconnect, sign out', async () => {
  const nodes = manyNodes(COUNT);
  const p = await ui.open({ cp: happyControlPlane({ outbounds: nodes, route: { final: 'direct' } }), probe: 'page' });
  p.page.setDefaultTimeout(60000);
  // sign in: the fields in order, each with its name
  const names = Object.fromEntries(byRole(await axTree(p), 'textbox').map((n) => [n.id, n.name]));
  assert.deepEqual(names, { apiBase: '控制面地址', email: '邮箱', password: '密码' });
  assert.deepEqual(await tabTo(p, 'apiBase'), ['apiBase']);
  await p.page.keyboard.type(CP);
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.type('alice@example.com');
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.type('pw');
  assert.deepEqual(await tabTo(p, 'loginBtn'), ['loginBtn']);
  await p.page.keyboard.press('Enter');
  await shown(p, 'main');
  await untilCount(p, `显示 ${COUNT} / ${COUNT}`);

  // the list box: named, one tab stop, pointing at the chosen row (the first, by default)
  await p.page.keyboard.press('/');
  assert.deepEqual(await tabTo(p, 'nodeList'), ['nodeList']);
  let read = await listBoxRead(p);
  assert.equal(read.name, '节点列表');
  assert.equal(read.focused, true);
  assert.deepEqual({ pos: read.at.pos, size: read.at.size }, { pos: 1, size: COUNT });
  assert.deepEqual(read.chosen.map((n) => n.split(' ')[1]), ['JP-node-0']);

  // End, Page Up, Up: rows that were never made are made as the keyboard reaches them
  const walk = [
    { key: 'End', pos: COUNT },
    { key: 'PageUp', pos: null },
    { key: 'ArrowUp', pos: null },
    { key: 'ArrowUp', pos: null },
    { key: 'Home', pos: 1 },
    { key: 'PageDown', pos: null },
    { key: 'ArrowDown', pos: null },
    { key: 'End', pos: COUNT },
    { key: 'ArrowDown', pos: COUNT },
    { key: 'ArrowUp', pos: COUNT - 1 },
  ];
  let last = 1;
  let perPage = 0;
  for (const step of walk) {
    await p.page.keyboard.press(step.key);
    read = await listBoxRead(p);
    const box = await p.page.evaluate(() => {
      const list = document.getElementById('nodeList');
      const row = document.getElementById(list.getAttribute('aria-activedescendant'));
      const a = row.getBoundingClientRect();
      const b = list.getBoundingClientRect();
      return { inView: a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5, made: list.querySelectorAll('.node-row').length };
    });
    assert.ok(box.inView, `${step.key}: the keyboard's row is in view`);
    assert.ok(box.made < 100, `${step.key}: ${box.made} rows made`);
    assert.equal(read.at.size, COUNT);
    if (step.key === 'PageUp') perPage = last - read.at.pos;
    if (step.key === 'PageDown') assert.equal(read.at.pos - last, perPage, 'Page Down moves as far as Page Up');
    if (step.key === 'ArrowUp' && step.pos === null) assert.equal(read.at.pos, last - 1);
    if (step.key === 'ArrowDown' && step.pos === null) assert.equal(read.at.pos, last + 1);
    if (step.pos !== null) assert.equal(read.at.pos, step.pos, step.key);
    last = read.at.pos;
  }
  assert.ok(perPage > 1, `a page is ${perPage} rows`);
  // the row the keyboard is on carries the focus ring
  const ring = await p.page.evaluate(() => getComputedStyle(document.querySelector('.node-row[data-keyboard]')).outlineStyle);
  assert.equal(ring, 'solid');

  // Enter chooses the row, as a click does; a screen reader hears it chosen
  const far = nodes[COUNT - 2].tag;
  await p.page.keyboard.press('Enter');
  await until(p.page, (t) => localStorage.getItem('ks.selectedTag') === t, far);
  read = await listBoxRead(p);
  assert.deepEqual(read.chosen.map((n) => n.split(' ')[1]), [far]);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.node-row.selected .node-name'), '::after').content), '"✓" / ""');

  // a search, and Space chooses from what it shows
  await p.page.keyboard.press('Control+f');
  await p.page.keyboard.type('ｕｓ-node-4999');
  // US-node-49993 and US-node-49997
  await untilCount(p, `显示 2 / ${COUNT}`);
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('End');
  read = await listBoxRead(p);
  assert.deepEqual(read.at && { pos: read.at.pos, size: read.at.size }, { pos: 2, size: 2 });
  await p.page.keyboard.press(' ');
  await until(p.page, () => localStorage.getItem('ks.selectedTag') === 'US-node-49997');
  await p.page.keyboard.press('Shift+Tab');
  await p.page.keyboard.press('Escape');
  await untilCount(p, `显示 ${COUNT} / ${COUNT}`);

  // connect: the status is a polite live region, and says what happened
  assert.deepEqual(await tabTo(p, 'connectBtn', true), ['(refresh)', 'sortBtn', 'measureBtn', 'connectBtn'].map((x) => x === '(refresh)' ? 'BUTTON' : x));
  await p.page.keyboard.press('Enter');
  await waitStatus(p, '已连接 · US-node-49997');
  const live = byRole(await axTree(p), 'status').map((n) => ({ id: n.id, live: n.props.live, atomic: n.props.atomic }));
  assert.deepEqual(live, [
    { id: 'statusLive', live: 'polite', atomic: true },
    { id: 'nodeCount', live: 'polite', atomic: true },
  ]);
  assert.equal(await p.page.locator('#statusLive').innerText(), '已连接\n已连接 · US-node-49997');

  // the system-proxy switch: a named switch that Space turns
  const sw = async () => byRole(await axTree(p), 'switch').map((n) => ({ name: n.name, checked: n.props.checked }));
  // the settings' switches follow, named by their texts, both off
  const settingsSwitches = [{ name: '开机启动', checked: 'false' }, { name: '自动连接', checked: 'false' }];
  assert.deepEqual(await sw(), [{ name: '系统代理', checked: 'true' }, ...settingsSwitches]);
  assert.deepEqual(await tabTo(p, 'sysProxyToggle'), ['measureBtn', 'sortBtn', 'BUTTON', 'nodeSearch', 'nodeList', 'sysProxyToggle']);
  await p.page.keyboard.press(' ');
  await until(p.page, () => window.__host.proxy === false);
  await until(p.page, () => document.getElementById('sysProxyToggle').getAttribute('aria-checked') === 'false');
  assert.deepEqual(await sw(), [{ name: '系统代理', checked: 'false' }, ...settingsSwitches]);
  await p.page.keyboard.press(' ');
  await until(p.page, () => window.__host.proxy === true);
  assert.deepEqual(await sw(), [{ name: '系统代理', checked: 'true' }, ...settingsSwitches]);

  // disconnect and sign out
  await tabTo(p, 'connectBtn', true);
  await p.page.keyboard.press('Enter');
  await waitStatus(p, '已断开');
  assert.equal(await p.page.evaluate(() => window.__host.running), false);
  const out = await tabTo(p, 'BUTTON', true);
  assert.equal(await p.page.evaluate(() => document.activeElement.textContent), '退出', out.join(' '));
  await p.page.keyboard.press('Enter');
  await shown(p, 'login');
  assert.deepEqual(await p.host(), { running: false, proxy: false });
  await p.close();
});
