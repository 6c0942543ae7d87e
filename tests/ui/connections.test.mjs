// The open connections' view, in Chromium with the host double: its tab (one tab stop, the
// arrows), the host's list read when the view is shown and then with each second of traffic
// the host reports, and not while the view is hidden; each row's destination, node chain,
// rule, bytes and age; the filter; closing one row by the keyboard or the mouse and all of
// them at once; the list box as a screen reader gets it. With thousands of connections: every
// one reachable while only the rows near the view are made, and the seconds changing those
// rows in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, untilView, useBrowser } from './harness.mjs';
import { listBoxRead } from './ax.mjs';

const ui = useBrowser();

const SECOND = 1000;
// Started `ago` ms before now, as the engine lists it.
const conn = (id, destination, chains, rule, payload, upload, download, ago) => ({
  id, network: 'tcp', destination, source: '127.0.0.1:50000', chains, rule, rule_payload: payload,
  upload, download, start: new Date(Date.now() - ago).toISOString(),
});

const listCalls = (p) => p.page.evaluate(() => window.__trafficCalls.filter((c) => c.cmd !== 'traffic_totals'));
const rowsShown = (p) => p.page.evaluate(() => [...document.querySelectorAll('#connList .conn-row')].map((r) => ({
  dest: r.querySelector('.conn-dest').textContent,
  meta: r.querySelector('.conn-meta').textContent,
  active: r.getAttribute('aria-selected') === 'true',
})));
const viewText = (p) => p.page.evaluate(() => ({
  count: document.getElementById('connCount').textContent,
  empty: document.getElementById('connEmpty').textContent,
  totals: document.getElementById('connTotals').textContent,
  shown: !document.getElementById('connectionsPanel').hidden,
  home: !document.getElementById('homePanel').hidden,
}));
const second = (p) => p.hostEvent({ name: 'traffic', up: 0, down: 0, session: { up: 0, down: 0 }, today: { up: 0, down: 0 }, month: { up: 0, down: 0 } });

test('the connections\' view: its tab, read while shown with each second, every row told, filtered, closed one by one and all at once', async () => {
  const p = await ui.open({ storage: signedIn(), hostState: { running: true, proxy: true } });
  await untilView(p, (v) => v.status === '已连接');
  await p.page.evaluate((list) => {
    window.__host.connections = list;
  }, [
    conn('c1', 'www.example.com:443', ['JP-Tokyo-01', 'auto'], 'domain_suffix', 'example.com', 2048, 3 * 1024 * 1024, 5 * SECOND),
    conn('c2', '[2001:db8::1]:53', ['direct'], 'final', '', 10, 20, 3 * 60 * SECOND),
    conn('c3', 'api.test.org:80', ['US-Seattle'], 'final', '', 0, 0, 2 * 3600 * SECOND),
  ]);
  // seconds while the home view shows read nothing
  await second(p);
  assert.deepEqual(await listCalls(p), []);

  // the tabs: one stop, the arrow shows the next view and reads its list at once
  await p.page.focus('#tabHome');
  await p.page.keyboard.press('ArrowRight');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'tabConnections');
  await until(p.page, () => document.querySelectorAll('#connList .conn-row').length === 3);
  assert.deepEqual(await viewText(p), { count: '显示 3 / 3', empty: '', totals: '↑2 KB ↓3.0 MB', shown: true, home: false });
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('[role=tab]')].map((t) => [t.id, t.getAttribute('aria-selected'), t.tabIndex])),
    [['tabHome', 'false', -1], ['tabConnections', 'true', 0], ['tabLogs', 'false', -1]]);
  const rows = await rowsShown(p);
  assert.deepEqual(rows.map((r) => r.dest), ['www.example.com:443 TCP', '[2001:db8::1]:53 TCP', 'api.test.org:80 TCP']);
  assert.match(rows[0].meta, /^auto → JP-Tokyo-01 · 规则 domain_suffix\(example\.com\) · ↑2 KB ↓3\.0 MB · \d+ 秒$/);
  assert.equal(rows[1].meta, 'direct · 规则 final · ↑10 B ↓20 B · 3 分钟');
  assert.equal(rows[2].meta, 'US-Seattle · 规则 final · ↑0 B ↓0 B · 2 小时');

  // each second of traffic reads the list again while the view shows
  const before = (await listCalls(p)).length;
  await second(p);
  await until(p.page, (n) => window.__trafficCalls.filter((c) => c.cmd === 'list_connections').length > n, before);

  // the filter: destination, node, rule; words all count
  for (const [query, want, count] of [
    ['tokyo', ['www.example.com:443 TCP'], '显示 1 / 3'],
    ['final us', ['api.test.org:80 TCP'], '显示 1 / 3'],
    ['2001:db8', ['[2001:db8::1]:53 TCP'], '显示 1 / 3'],
    ['nothing-here', [], '显示 0 / 3'],
    ['', ['www.example.com:443 TCP', '[2001:db8::1]:53 TCP', 'api.test.org:80 TCP'], '显示 3 / 3'],
  ]) {
    await p.page.fill('#connSearch', query);
    assert.deepEqual((await rowsShown(p)).map((r) => r.dest), want, query);
    assert.equal((await viewText(p)).count, count, query);
  }
  assert.equal((await viewText(p)).empty, '');

  // the keyboard: into the list, down one row, Delete closes it
  await p.page.focus('#connList');
  let read = await listBoxRead(p, 'connList');
  assert.equal(read.name, '活动连接');
  assert.equal(read.focused, true);
  assert.match(read.at.name, /^www\.example\.com:443 TCP/);
  await p.page.keyboard.press('ArrowDown');
  read = await listBoxRead(p, 'connList');
  assert.match(read.at.name, /^\[2001:db8::1\]:53 TCP direct · 规则 final/);
  await p.page.keyboard.press('Delete');
  await until(p.page, () => document.querySelectorAll('#connList .conn-row').length === 2);
  assert.deepEqual((await listCalls(p)).filter((c) => c.cmd === 'close_connections').map((c) => c.args), [{ id: 'c2' }]);
  // the active row moves on to one still open
  assert.equal((await rowsShown(p)).filter((r) => r.active).length, 1);

  // the mouse: a row's own button
  await p.page.click('#connList .conn-row[data-id="c3"] .conn-close');
  await until(p.page, () => document.querySelectorAll('#connList .conn-row').length === 1);

  // "关闭全部"
  await p.page.click('#connCloseAll');
  await until(p.page, () => document.getElementById('connEmpty').textContent === '没有活动连接');
  assert.deepEqual((await listCalls(p)).filter((c) => c.cmd === 'close_connections').map((c) => c.args), [{ id: 'c2' }, { id: 'c3' }, {}]);
  assert.equal(await p.page.evaluate(() => document.getElementById('connCloseAll').disabled), true);

  // back to the home view: the seconds read nothing any more
  await p.page.focus('#tabConnections');
  await p.page.keyboard.press('Home');
  assert.deepEqual(await viewText(p).then((v) => [v.shown, v.home]), [false, true]);
  const after = (await listCalls(p)).length;
  await second(p);
  await second(p);
  assert.equal((await listCalls(p)).length, after);
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

test('disconnected, the view says so and offers nothing to close', async () => {
  const p = await ui.open({ storage: signedIn() });
  await untilView(p, (v) => v.status === '未连接');
  await p.page.click('#tabConnections');
  await until(p.page, () => document.getElementById('connEmpty').textContent === '未连接');
  assert.deepEqual(await viewText(p), { count: '', empty: '未连接', totals: '', shown: true, home: false });
  assert.equal(await p.page.evaluate(() => document.getElementById('connCloseAll').disabled), true);
  // signing out leaves the view for the home view of the next sign-in
  await p.page.click('#mainView .user button');
  await untilView(p, (v) => v.login === 'flex');
  assert.equal(await p.page.evaluate(() => document.getElementById('homePanel').hidden), false);
  await p.close();
});

// Many open connections: each one in the list, reachable by the keyboard, the filter and the
// scroll bar, while only the rows near the view are made; one closed in the middle; and the
// seconds changing only the rows made, in place.
const MANY = 2100;
const manyConnections = (count, download = 0) => Array.from({ length: count }, (_, i) => ({
  id: `m${i}`, network: 'tcp', destination: `host-${i}.example.net:443`, source: `127.0.0.1:${20000 + i}`,
  chains: [`JP-${i % 5}`, 'auto'], rule: 'final', rule_payload: '', upload: i, download: download + i,
  start: new Date(Date.now() - 1000).toISOString(),
}));
const made = (p) => p.page.evaluate(() => [...document.querySelectorAll('#connList .conn-row')].map((r) => r.dataset.id));
// The row of `id` as the user sees it: whether it is made and wholly inside the list's view.
const rowInView = (p, id) => p.page.evaluate((want) => {
  const row = document.querySelector(`#connList .conn-row[data-id="${want}"]`);
  if (!row) return false;
  const box = row.getBoundingClientRect();
  const view = document.getElementById('connList').getBoundingClientRect();
  return box.top >= view.top && box.bottom <= view.bottom && box.height > 0;
}, id);
const afterFrames = (p) => p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function openMany() {
  const p = await ui.open({ storage: signedIn(), hostState: { running: true, proxy: true } });
  await untilView(p, (v) => v.status === '已连接');
  await p.page.evaluate((list) => {
    window.__host.connections = list;
  }, manyConnections(MANY));
  await p.page.click('#tabConnections');
  await until(p.page, (n) => document.getElementById('connCount').textContent === `显示 ${n} / ${n}`, MANY);
  return p;
}

test(`${MANY.toLocaleString('en')} connections: the last one reached by the keyboard, the filter and the scroll bar, with few rows made`, async () => {
  const p = await openMany();
  const last = `m${MANY - 1}`;
  const lastName = new RegExp(`^host-${MANY - 1}\\.example\\.net:443 TCP auto → JP-4 · 规则 final`);
  const initial = await made(p);
  assert.ok(initial.length > 0 && initial.length < 60, `${initial.length} rows made`);
  assert.equal(initial[0], 'm0');
  // the list is one tab stop, its rows' buttons none: Tab from the filter reaches the list,
  // the next Tab leaves it
  const focused = () => p.page.evaluate(() => [document.activeElement.id, !!document.activeElement.closest('#connList')]);
  await p.page.focus('#connSearch');
  await p.page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['connList', true]);
  await p.page.keyboard.press('Tab');
  assert.equal((await focused())[1], false);
  const cases = [
    {
      how: 'End on the list box',
      reach: async () => {
        await p.page.focus('#connList');
        await p.page.keyboard.press('End');
      },
      read: { pos: MANY, size: MANY },
    },
    {
      how: 'the filter',
      reach: async () => p.page.fill('#connSearch', `host-${MANY - 1}.`),
      count: `显示 1 / ${MANY}`,
      read: { pos: 1, size: 1 },
      focus: true,
    },
    {
      how: 'the filter to a fifth of them, still windowed, and End',
      reach: async () => {
        await p.page.fill('#connSearch', 'JP-4');
        await p.page.focus('#connList');
        await p.page.keyboard.press('End');
      },
      count: `显示 ${MANY / 5} / ${MANY}`,
      read: { pos: MANY / 5, size: MANY / 5 },
    },
    {
      how: 'the scroll bar dragged to the end',
      reach: async () => {
        await p.page.evaluate(() => {
          const list = document.getElementById('connList');
          list.scrollTop = list.scrollHeight;
        });
        await afterFrames(p);
      },
    },
  ];
  for (const c of cases) {
    await p.page.fill('#connSearch', '');
    await p.page.evaluate(() => { document.getElementById('connList').scrollTop = 0; });
    await afterFrames(p);
    await c.reach();
    await until(p.page, (id) => !!document.querySelector(`#connList .conn-row[data-id="${id}"]`), last);
    assert.equal(await rowInView(p, last), true, c.how);
    const rowsMade = await made(p);
    assert.ok(rowsMade.length < 60, `${c.how}: ${rowsMade.length} rows made`);
    assert.equal((await viewText(p)).count, c.count ?? `显示 ${MANY} / ${MANY}`, c.how);
    if (c.focus) {
      await p.page.focus('#connList');
      await p.page.keyboard.press('Home');
    }
    if (c.read) {
      const read = await listBoxRead(p, 'connList');
      assert.equal(read.focused, true, c.how);
      assert.match(read.at.name, lastName, c.how);
      assert.deepEqual([read.at.pos, read.at.size], [c.read.pos, c.read.size], c.how);
    }
  }
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

test(`${MANY.toLocaleString('en')} connections: one in the middle closed by the keyboard and one by its button; the seconds change the rows made in place`, async () => {
  const p = await openMany();
  const middle = MANY / 2;
  // the scroll bar to the middle, a click on a row there, Delete
  await p.page.evaluate(([at, count]) => {
    const list = document.getElementById('connList');
    list.scrollTop = (list.scrollHeight * at) / count;
  }, [middle, MANY]);
  await afterFrames(p);
  await until(p.page, (id) => !!document.querySelector(`#connList .conn-row[data-id="${id}"]`), `m${middle}`);
  await p.page.click(`#connList .conn-row[data-id="m${middle}"] .conn-dest`);
  await p.page.keyboard.press('Delete');
  await until(p.page, (n) => document.getElementById('connCount').textContent === `显示 ${n} / ${n}`, MANY - 1);
  // the keyboard's row is the next one, now at the closed one's place
  let read = await listBoxRead(p, 'connList');
  assert.match(read.at.name, new RegExp(`^host-${middle + 1}\\.example\\.net:443 TCP`));
  assert.deepEqual([read.at.pos, read.at.size], [middle + 1, MANY - 1]);
  // its neighbour's own button
  await p.page.click(`#connList .conn-row[data-id="m${middle - 1}"] .conn-close`);
  await until(p.page, (n) => document.getElementById('connCount').textContent === `显示 ${n} / ${n}`, MANY - 2);
  const rowsMade = await made(p);
  assert.ok(!rowsMade.includes(`m${middle}`) && !rowsMade.includes(`m${middle - 1}`));
  assert.ok(rowsMade.includes(`m${middle - 2}`) && rowsMade.includes(`m${middle + 1}`));
  assert.ok(rowsMade.length < 60, `${rowsMade.length} rows made`);
  assert.deepEqual((await listCalls(p)).filter((c) => c.cmd === 'close_connections').map((c) => c.args),
    [{ id: `m${middle}` }, { id: `m${middle - 1}` }]);

  // a second: every connection's bytes grow, one far above the view and one far below it go
  // and another comes; the rows made are the same elements, their texts changed, and the rows
  // in view stand where they stood
  const topOf = (id) => p.page.evaluate((want) => document.querySelector(`#connList .conn-row[data-id="${want}"]`).getBoundingClientRect().top, id);
  const keyed = `m${middle + 1}`;
  const keyedTop = await topOf(keyed);
  await p.page.evaluate(() => {
    window.__rowsBefore = [...document.querySelectorAll('#connList .conn-row')];
  });
  await p.page.evaluate((list) => {
    window.__host.connections = list;
  }, [
    ...manyConnections(MANY, 5 * 1024 * 1024).filter((c, i) => ![middle, middle - 1, MANY - 5, 5].includes(i)),
    { ...manyConnections(1)[0], id: 'm-new', destination: 'new.example.net:443' },
  ]);
  await second(p);
  await until(p.page, () => window.__rowsBefore.every((r) => r.querySelector('.conn-meta').textContent.includes('↓5.0 MB')));
  assert.deepEqual(await p.page.evaluate(() => {
    const now = [...document.querySelectorAll('#connList .conn-row')];
    return [now.length === window.__rowsBefore.length, now.every((r, k) => r === window.__rowsBefore[k])];
  }), [true, true]);
  assert.equal((await viewText(p)).count, `显示 ${MANY - 3} / ${MANY - 3}`);
  assert.equal(await topOf(keyed), keyedTop);
  read = await listBoxRead(p, 'connList');
  assert.match(read.at.name, new RegExp(`^host-${middle + 1}\\.example\\.net:443 TCP`));
  assert.deepEqual([read.at.pos, read.at.size], [middle - 1, MANY - 3]);
  // the list's end moved with its count: the new connection is its last row
  await p.page.keyboard.press('End');
  read = await listBoxRead(p, 'connList');
  assert.match(read.at.name, /^new\.example\.net:443 TCP/);
  assert.deepEqual([read.at.pos, read.at.size], [MANY - 3, MANY - 3]);
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});
