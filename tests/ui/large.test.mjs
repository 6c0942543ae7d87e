// Large subscriptions: every row reached by scrolling and probed, a bounded number of probes
// at a time, one drawing per sign-in, and a document larger than local storage can hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  happyControlPlane, signedIn, signIn, until, shown, waitStatus, rows, sampleConfig, CP, useBrowser,
} from './harness.mjs';
import { rowOf } from '../support/page_reader.mjs';

const ui = useBrowser();

// The bound on probes in flight, as the page's own module has it.
const probeBound = (p) => p.page.evaluate(async () => (await import('/node-list.js')).PROBES_IN_FLIGHT);

function socksNodes(count) {
  const prefixes = ['JP', 'US', 'SG', 'xx'];
  return Array.from({ length: count }, (_, i) => ({
    type: 'socks', tag: `${prefixes[i % 4]}-node-${i}`, server: `10.0.${(i >> 8) & 255}.${i & 255}`, server_port: 1080,
  }));
}

// In the page: the list scrolled to the place of row `at` of `count`, as a drag of its scroll
// bar takes it there, and after the next frames the row of `tag` as the user sees it (null
// when it is not made), with how many rows are made.
async function scrollToRow([tag, at, count]) {
  const list = document.getElementById('nodeList');
  list.scrollTop = (list.scrollHeight * at) / count;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const made = list.querySelectorAll('.node-row');
  const row = [...made].find((r) => r.dataset.tag === tag);
  if (!row) return { row: null, made: made.length };
  const box = row.getBoundingClientRect();
  const view = list.getBoundingClientRect();
  return {
    row: {
      tag: row.dataset.tag,
      name: row.querySelector('.node-name').textContent,
      meta: row.querySelector('.node-meta').textContent,
      flag: row.querySelector('.node-flag').textContent,
      latency: row.querySelector('.node-latency').textContent.replace(/^\d+ ms$/, 'N ms'),
      selected: row.classList.contains('selected'),
      inView: box.top >= view.top && box.bottom <= view.bottom && box.width > 0,
    },
    made: made.length,
  };
}

const COUNT = 50000;
const openLarge = async (selected) => {
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: socksNodes(COUNT) }), 'ks.selectedTag': selected }),
    probe: 'page',
  });
  p.page.setDefaultTimeout(60000);
  return p;
};

test('50,000 nodes: the first, middle and last rows are reached by scrolling, each with its text, flag and figure', async () => {
  const p = await openLarge('US-node-1');
  await p.page.waitForFunction((n) => window.__probesAnswered === n, COUNT, { polling: 100 });
  const want = [
    { at: 0, tag: 'JP-node-0', meta: 'socks · 10.0.0.0', flag: '🇯🇵' },
    { at: 25000, tag: 'JP-node-25000', meta: 'socks · 10.0.97.168', flag: '🇯🇵' },
    { at: 49999, tag: 'xx-node-49999', meta: 'socks · 10.0.195.79', flag: '🌐' },
  ];
  for (const w of want) {
    const { row, made } = await p.page.evaluate(scrollToRow, [w.tag, w.at, COUNT]);
    assert.deepEqual(row, { tag: w.tag, name: w.tag, meta: w.meta, flag: w.flag, latency: 'N ms', selected: false, inView: true });
    assert.ok(made < 1000, `${made} rows made`);
  }
  // each row had its own probe, never more at once than the bound
  assert.ok(await p.page.evaluate(() => window.__mostProbesInFlight) <= await probeBound(p));
  await p.close();
});

test('50,000 nodes: a click on a row far down selects it without a probe, and it is still marked after scrolling away and back', async () => {
  const p = await openLarge('JP-node-0');
  const tag = 'JP-node-40000';
  await p.page.waitForFunction((n) => window.__probesAnswered === n, COUNT, { polling: 100 });
  assert.equal((await p.page.evaluate(scrollToRow, [tag, 40000, COUNT])).row.selected, false);
  const scrolled = await p.page.evaluate(() => document.getElementById('nodeList').scrollTop);
  await p.page.click(rowOf(tag));
  await until(p.page, (t) => localStorage.getItem('ks.selectedTag') === t, tag);
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  // no row is probed again: every probe sent had been answered before the click
  assert.deepEqual(await p.page.evaluate(() => [window.__probesAnswered, window.__probesInFlight]), [COUNT, 0]);
  // the scroll position stays and the row is marked
  assert.equal(await p.page.evaluate(() => document.getElementById('nodeList').scrollTop), scrolled);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#nodeList .node-row.selected')].map((r) => r.dataset.tag)), [tag]);
  const away = await p.page.evaluate(scrollToRow, ['JP-node-0', 0, COUNT]);
  assert.equal(away.row.selected, false);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#nodeList .node-row.selected').length), 0);
  const back = await p.page.evaluate(scrollToRow, [tag, 40000, COUNT]);
  assert.equal(back.row.selected, true);
  assert.equal(back.row.inView, true);
  await p.close();
});

test('probes: however many rows, no more than the bound are in flight; the others wait their turn', async () => {
  const outbounds = socksNodes(20);
  const p = await ui.open({ storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds }), 'ks.selectedTag': 'JP-node-0' }), probe: 'hold' });
  const settle = () => p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  const bound = await probeBound(p);
  for (let sent = 0; sent < outbounds.length;) {
    const next = Math.min(outbounds.length, sent + bound);
    while (p.probes.length < next) await settle();
    await settle();
    // the bound is reached, and not passed while those wait for their answers
    assert.equal(p.probes.length, next);
    assert.equal(p.flight.now, next - sent);
    for (const probe of p.probes.slice(sent)) probe.resolve();
    sent = next;
  }
  await until(p.page, () => [...document.querySelectorAll('.node-latency')].every((c) => c.textContent.endsWith(' ms')));
  assert.equal(p.probes.length, outbounds.length);
  assert.equal(p.flight.most, bound);
  await p.close();
});

test('duplicate tags: the first row of a tag gets the figures, as before', async () => {
  const outbounds = [
    { type: 'vless', tag: 'JP-dup', server: 'a' },
    { type: 'vless', tag: 'US-1', server: 'b' },
    { type: 'trojan', tag: 'JP-dup', server: 'c' },
  ];
  const p = await ui.open({ storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds }), 'ks.selectedTag': 'US-1' }) });
  await until(p.page, () => window.__bodiesRead === 1);
  await until(p.page, () => document.querySelectorAll('.node-latency')[1].textContent.endsWith(' ms'));
  await until(p.page, () => document.querySelectorAll('.node-latency')[0].textContent.endsWith(' ms'));
  assert.equal(p.probes.length, 3, 'each server row sends its probe');
  assert.deepEqual((await rows(p.page)).map((r) => r.latency.replace(/\d+/, 'N')), ['N ms', 'N ms', '—']);
  await p.close();
});

test('one sign-in draws the list once and probes each server row once', async () => {
  const p = await ui.open();
  await p.page.evaluate(() => {
    window.__drawings = 0;
    new MutationObserver((records) => {
      window.__drawings += records.filter((r) => r.addedNodes.length).length;
    }).observe(document.getElementById('nodeList'), { childList: true });
  });
  await signIn(p);
  await shown(p, 'main');
  await until(p.page, () => [...document.querySelectorAll('.node-latency')].filter((c) => c.textContent.endsWith(' ms')).length === 2);
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  assert.equal(await p.page.evaluate(() => window.__drawings), 1);
  assert.equal(p.probes.length, 2);
  await p.close();
});

// Chromium's local storage holds about 5 million characters per origin.
const huge = () => {
  const cfg = sampleConfig();
  cfg.outbounds[1].padding = 'x'.repeat(6_000_000);
  return cfg;
};
const tooLarge = [
  {
    name: 'at sign-in',
    storage: {},
    tag: 'auto',
    act: async (p) => { await signIn(p); await shown(p, 'main'); },
  },
  {
    name: 'at a refresh, replacing a cached document',
    // the choice made for the older document stays, as on any refresh
    tag: 'OLD-1',
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: [{ type: 'vless', tag: 'OLD-1', server: 'o' }] }) }),
    act: async (p) => {
      await until(p.page, () => document.querySelector('.node-row')?.dataset.tag === 'OLD-1');
      await p.page.click('text=🔄 刷新订阅');
      await until(p.page, () => document.querySelector('.node-row')?.dataset.tag === 'JP-Tokyo-01');
    },
  },
];
for (const c of tooLarge) {
  test(`a document too large for local storage ${c.name}: its nodes show, the cache is skipped with a warning`, async () => {
    const p = await ui.open({ storage: c.storage, cp: happyControlPlane(huge()) });
    const warnings = [];
    p.page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await c.act(p);
    assert.deepEqual((await rows(p.page)).map((r) => r.tag), ['JP-Tokyo-01', 'auto', 'US-Seattle']);
    assert.deepEqual(await p.alerts(), []);
    const st = await p.storage();
    assert.equal(st['ks.subConfig'], undefined, 'neither the new document nor an older one is cached');
    assert.equal(st['ks.token'], 'tok-abc');
    assert.equal(st['ks.selectedTag'], c.tag);
    // connecting works from memory
    await p.page.click('#connectBtn');
    await waitStatus(p, `已连接 · ${c.tag}`);
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /^subscription not cached:/);
    assert.ok(warnings[0].length < 300, 'the warning does not carry the document');
    // after a restart there is no cache: the list is empty until the next refresh
    await p.page.reload();
    await shown(p, 'main');
    assert.equal(await p.text('#nodeList'), '未订阅 · 点击「刷新订阅」');
    await p.close();
  });
}
