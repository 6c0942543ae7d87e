import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, happyControlPlane, signedIn, until, rows, sampleConfig, useBrowser,
} from './harness.mjs';
import { HOSTILE_TAGS } from '../support/hostile_tags.mjs';

const ui = useBrowser();

const docWith = (outbounds, extra = {}) => JSON.stringify({ outbounds, ...extra });
const open = (storage, opts = {}) =>
  ui.open({ storage: signedIn(storage), ...opts });
const drawn = (p) => until(p.page, () => document.querySelector('#nodeList').children.length > 0);
const settle = (p) => p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));

test('node rows: flags, titles and meta lines', async () => {
  const table = [
    { node: { type: 'vless', tag: 'JP-Tokyo', server: 'jp.example' }, flag: '🇯🇵', name: 'JP-Tokyo', meta: 'vless · jp.example' },
    { node: { type: 'trojan', tag: 'US-', server: 'us.example' }, flag: '🇺🇸', name: 'US-', meta: 'trojan · us.example' },
    { node: { type: 'vmess', tag: 'jp-lower', server: 'a' }, flag: '🌐', name: 'jp-lower', meta: 'vmess · a' },
    { node: { type: 'vmess', tag: 'JPN-three', server: 'a' }, flag: '🌐', name: 'JPN-three', meta: 'vmess · a' },
    { node: { type: 'vmess', tag: 'J-one', server: 'a' }, flag: '🌐', name: 'J-one', meta: 'vmess · a' },
    { node: { type: 'vmess', tag: 'JP_under', server: 'a' }, flag: '🌐', name: 'JP_under', meta: 'vmess · a' },
    { node: { type: 'vmess', tag: 'Jp-mixed', server: 'a' }, flag: '🌐', name: 'Jp-mixed', meta: 'vmess · a' },
    { node: { type: 'shadowsocks', server: 'untagged.example' }, flag: '🌐', name: 'shadowsocks', meta: 'shadowsocks · untagged.example' },
    { node: { type: 'selector', tag: 'HK-pick' }, flag: '🇭🇰', name: 'HK-pick', meta: 'selector · ' },
    { node: { type: 'urltest', tag: 'auto', server: 'ignored' }, flag: '🌐', name: '自动选择最快节点', meta: 'urltest' },
    { node: { type: 'hysteria2', tag: 'a&b <i>', server: 's"q\'' }, flag: '🌐', name: 'a&b <i>', meta: 'hysteria2 · s"q\'' },
  ];
  const p = await open({ 'ks.subConfig': docWith(table.map((r) => r.node)), 'ks.selectedTag': 'auto' });
  await drawn(p);
  const got = await rows(p.page);
  assert.deepEqual(
    got.map(({ flag, name, meta }) => ({ flag, name, meta })),
    table.map(({ flag, name, meta }) => ({ flag, name, meta })),
  );
  assert.deepEqual(got.map((r) => r.tag), table.map((r) => r.node.tag ?? ''));
  assert.deepEqual(got.filter((r) => r.cls.includes('selected')).map((r) => r.tag), ['auto']);
  // the serverless row is not probed and keeps its dash
  assert.equal(got.find((r) => r.tag === 'HK-pick').latency, '—');
  await p.close();
});

const empties = [
  { name: 'no cached document', storage: { 'ks.subConfig': undefined }, text: '未订阅 · 点击「刷新订阅」' },
  { name: 'only direct, block and dns', storage: { 'ks.subConfig': docWith([{ type: 'direct' }, { type: 'block' }, { type: 'dns' }]) }, text: '订阅中没有节点' },
  { name: 'outbounds not an array', storage: { 'ks.subConfig': JSON.stringify({ outbounds: { a: 1 } }) }, text: '订阅中没有节点' },
  { name: 'no outbounds', storage: { 'ks.subConfig': '{}' }, text: '订阅中没有节点' },
];
for (const c of empties) {
  test(`node list empty state: ${c.name}`, async () => {
    const storage = signedIn(c.storage);
    for (const k of Object.keys(storage)) if (storage[k] === undefined) delete storage[k];
    const p = await ui.open({ storage });
    await drawn(p);
    assert.equal(await p.text('#nodeList'), c.text);
    assert.equal(await p.page.locator('#nodeList > div.node-meta').count(), 1);
    // The line's text sits inside the list with room around it: not against the card's edge,
    // and not clipped.
    const gaps = await p.page.evaluate(() => {
      const list = document.getElementById('nodeList').getBoundingClientRect();
      const text = document.createRange();
      text.selectNodeContents(document.querySelector('#nodeList > .node-meta'));
      const box = text.getBoundingClientRect();
      return { left: box.left - list.left, top: box.top - list.top, right: list.right - box.right, bottom: list.bottom - box.bottom };
    });
    assert.ok(Object.values(gaps).every((gap) => gap >= 8), JSON.stringify(gaps));
    await p.close();
  });
}

test('node list: entries that are not objects are skipped', async () => {
  const p = await open({ 'ks.subConfig': docWith([null, 5, 'JP-x', ['a'], { type: 'vless', tag: 'US-ok', server: 's' }]) });
  await drawn(p);
  assert.deepEqual((await rows(p.page)).map((r) => r.tag), ['US-ok']);
  await p.close();
});

const defaults = [
  {
    name: 'urltest not first is still the default',
    outbounds: [{ type: 'vless', tag: 'JP-1', server: 'a' }, { type: 'urltest', tag: 'auto' }],
    want: 'auto',
  },
  {
    name: 'no urltest: the first node',
    outbounds: [{ type: 'direct', tag: 'd' }, { type: 'vless', tag: 'JP-1', server: 'a' }, { type: 'vless', tag: 'US-1', server: 'b' }],
    want: 'JP-1',
  },
  {
    name: 'untagged urltest: the first tagged urltest',
    outbounds: [{ type: 'urltest' }, { type: 'vless', tag: 'JP-1', server: 'a' }, { type: 'urltest', tag: 'auto2' }],
    want: 'auto2',
  },
  {
    name: 'untagged urltest and first node: the first tagged node',
    outbounds: [{ type: 'urltest', tag: '' }, { type: 'vless', server: 'a' }, { type: 'vless', tag: 'US-1', server: 'b' }],
    want: 'US-1',
  },
  {
    name: 'no tagged node: no choice and no endless redraw',
    outbounds: [{ type: 'urltest' }, { type: 'vless', server: 'a' }],
    want: '',
  },
];
for (const c of defaults) {
  test(`default choice: ${c.name}`, async () => {
    const p = await open({ 'ks.subConfig': docWith(c.outbounds) });
    await drawn(p);
    await settle(p);
    const marked = (await rows(p.page)).filter((r) => r.cls.split(' ').includes('selected')).map((r) => r.tag);
    assert.deepEqual(marked, c.want ? [c.want] : []);
    assert.equal((await p.storage())['ks.selectedTag'], c.want || undefined);
    await p.close();
  });
}

test('probes: a drawing probes each server row once, the one that makes the default choice too; a click on a row marks it and probes nothing', async () => {
  const p = await open({});
  await drawn(p);
  // sample config: two nodes with a server, one urltest without
  const settled = () => until(p.page, () => [...document.querySelectorAll('.node-latency')].filter((c) => c.textContent.endsWith(' ms')).length === 2);
  await settled();
  await settle(p);
  assert.equal((await rows(p.page)).find((r) => r.cls.includes('selected')).tag, 'auto');
  assert.equal(p.probes.length, 2);
  const before = await rows(p.page);
  for (const tag of ['US-Seattle', 'JP-Tokyo-01', 'auto']) {
    await p.page.click(`.node-row[data-tag="${tag}"]`);
    await until(p.page, (t) => localStorage.getItem('ks.selectedTag') === t, tag);
    await settle(p);
    const now = await rows(p.page);
    assert.deepEqual(now.filter((r) => r.cls.split(' ').includes('selected')).map((r) => r.tag), [tag]);
    // the figures stay as they were, and no probe was sent
    assert.deepEqual(now.map((r) => [r.latency, r.latencyCls]), before.map((r) => [r.latency, r.latencyCls]));
    assert.equal(p.probes.length, 2);
  }
  // a refresh draws the list again, and probes again
  await p.page.click('text=🔄 刷新订阅');
  for (let i = 0; i < 100 && p.probes.length < 4; i++) await settle(p);
  await settled();
  await settle(p);
  assert.equal(p.probes.length, 4);
  await p.close();
});

const latencies = [
  { ms: 12, text: '12 ms', cls: 'node-latency fast' },
  { ms: 199, text: '199 ms', cls: 'node-latency fast' },
  { ms: 199.4, text: '199 ms', cls: 'node-latency fast' },
  { ms: 200, text: '200 ms', cls: 'node-latency' },
  { ms: 499, text: '499 ms', cls: 'node-latency' },
  { ms: 500, text: '500 ms', cls: 'node-latency slow' },
  { ms: 3999, text: '3999 ms', cls: 'node-latency slow' },
];
for (const c of latencies) {
  test(`latency figure ${c.ms} ms shows ${c.text} with ${c.cls}`, async () => {
    const cfg = docWith([{ type: 'vless', tag: 'JP-1', server: 'a' }]);
    const p = await open({ 'ks.subConfig': cfg, 'ks.selectedTag': 'JP-1' }, { probe: 'hold', controlledNow: true });
    await until(p.page, () => document.querySelector('.node-latency').textContent === '...');
    assert.equal(await p.cls('.node-latency'), 'node-latency');
    assert.equal(p.probes.length, 1);
    await p.page.evaluate((ms) => { window.__now = ms; }, c.ms);
    p.probes[0].resolve();
    await until(p.page, () => document.querySelector('.node-latency').textContent !== '...');
    assert.equal(await p.text('.node-latency'), c.text);
    assert.equal(await p.cls('.node-latency'), c.cls);
    await p.close();
  });
}

test('latency: no answer within 4000 ms shows 超时 in orange', async () => {
  const cfg = docWith([{ type: 'vless', tag: 'JP-1', server: 'a' }]);
  // The fake clock belongs to the whole browser context, so it gets a browser of its own.
  const own = await launchBrowser();
  const p = await openPage(own, ui.server.base, {
    storage: signedIn({ 'ks.subConfig': cfg, 'ks.selectedTag': 'JP-1' }),
    probe: 'hold',
    clock: true,
  });
  await until(p.page, () => document.querySelector('.node-latency')?.textContent === '—');
  // probes start from a task of their own, after the drawing
  await p.page.clock.runFor(1);
  await until(p.page, () => document.querySelector('.node-latency').textContent === '...');
  await p.page.clock.runFor(3990);
  assert.equal(await p.text('.node-latency'), '...');
  await p.page.clock.runFor(20);
  await until(p.page, () => document.querySelector('.node-latency').textContent !== '...');
  assert.equal(await p.text('.node-latency'), '超时');
  assert.equal(await p.cls('.node-latency'), 'node-latency slow');
  await p.close();
  await own.close();
});

test('latency: a failed check shows 超时 in orange', async () => {
  const cfg = docWith([{ type: 'vless', tag: 'JP-1', server: 'a' }]);
  const p = await open({ 'ks.subConfig': cfg, 'ks.selectedTag': 'JP-1' }, { probe: 'fail' });
  await until(p.page, () => document.querySelector('.node-latency').textContent === '超时');
  assert.equal(await p.cls('.node-latency'), 'node-latency slow');
  await p.close();
});

test('hostile tags are shown literally, probed, and a click chooses exactly that tag', async () => {
  const outbounds = HOSTILE_TAGS.map((tag) => ({ type: 'vless', tag, server: `${tag}.example` }));
  const p = await open({ 'ks.subConfig': docWith(outbounds), 'ks.selectedTag': 'none-yet' });
  await drawn(p);
  await until(p.page, () => [...document.querySelectorAll('.node-latency')].every((c) => c.textContent.endsWith(' ms')));
  const got = await rows(p.page);
  assert.deepEqual(got.map((r) => r.tag), HOSTILE_TAGS);
  assert.deepEqual(got.map((r) => r.name), HOSTILE_TAGS);
  assert.deepEqual(got.map((r) => r.meta), HOSTILE_TAGS.map((t) => `vless · ${t}.example`));
  assert.equal(await p.page.locator('#nodeList img, #nodeList script').count(), 0);
  for (let i = 0; i < HOSTILE_TAGS.length; i++) {
    await p.page.locator('.node-row').nth(i).click();
    await until(p.page, (t) => localStorage.getItem('ks.selectedTag') === t, HOSTILE_TAGS[i]);
    const marked = (await rows(p.page)).filter((r) => r.cls.includes('selected')).map((r) => r.tag);
    assert.deepEqual(marked, [HOSTILE_TAGS[i]]);
  }
  assert.deepEqual(await p.alerts(), []);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test('refresh: a new document redraws; a vanished choice stays chosen and marks no row', async () => {
  const cp = happyControlPlane({ outbounds: [{ type: 'vless', tag: 'US-New', server: 'n' }] });
  const p = await open({ 'ks.selectedTag': 'JP-Tokyo-01' }, { cp });
  await drawn(p);
  assert.equal((await rows(p.page)).length, 3);
  await p.page.click('text=🔄 刷新订阅');
  await until(p.page, () => document.querySelector('.node-row')?.dataset.tag === 'US-New');
  const got = await rows(p.page);
  assert.deepEqual(got.map((r) => r.cls), ['node-row']);
  const st = await p.storage();
  assert.equal(st['ks.selectedTag'], 'JP-Tokyo-01');
  assert.equal(JSON.parse(st['ks.subConfig']).outbounds[0].tag, 'US-New');
  await p.close();
});

test('refresh failure: message box, cached document and list unchanged', async () => {
  const cp = happyControlPlane();
  cp['GET /sub/tok123'] = () => ({ status: 503, body: '', headers: {} });
  const p = await open({ 'ks.selectedTag': 'auto' }, { cp });
  await drawn(p);
  const before = await rows(p.page);
  await p.page.click('text=🔄 刷新订阅');
  await until(p.page, () => window.__alerts.length === 1);
  assert.deepEqual(await p.alerts(), ['订阅同步失败: 订阅拉取失败：HTTP 503']);
  assert.deepEqual((await rows(p.page)).map((r) => r.tag), before.map((r) => r.tag));
  assert.deepEqual(JSON.parse((await p.storage())['ks.subConfig']), sampleConfig());
  await p.close();
});
