// Large subscriptions: every row drawn and probed, one drawing per sign-in, and a document
// larger than local storage can hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  happyControlPlane, signedIn, signIn, until, shown, waitStatus, rows, sampleConfig, CP, useBrowser,
} from './harness.mjs';

const ui = useBrowser();


function socksNodes(count) {
  const prefixes = ['JP', 'US', 'SG', 'xx'];
  return Array.from({ length: count }, (_, i) => ({
    type: 'socks', tag: `${prefixes[i % 4]}-node-${i}`, server: `10.0.${(i >> 8) & 255}.${i & 255}`, server_port: 1080,
  }));
}

test('a 20,000-node document draws every row, and each latency cell gets its figure', async () => {
  const nodes = socksNodes(20000);
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: nodes }), 'ks.selectedTag': 'US-node-1' }),
    probe: 'page',
  });
  p.page.setDefaultTimeout(60000);
  await until(p.page, () => document.querySelectorAll('#nodeList .node-row').length === 20000);
  const picked = [0, 10000, 19999];
  const got = await p.page.evaluate((at) => {
    const all = document.querySelectorAll('#nodeList .node-row');
    return at.map((i) => ({
      tag: all[i].dataset.tag,
      name: all[i].querySelector('.node-name').textContent,
      meta: all[i].querySelector('.node-meta').textContent,
      flag: all[i].querySelector('.node-flag').textContent,
    }));
  }, picked);
  assert.deepEqual(got, [
    { tag: 'JP-node-0', name: 'JP-node-0', meta: 'socks · 10.0.0.0', flag: '🇯🇵' },
    { tag: 'JP-node-10000', name: 'JP-node-10000', meta: 'socks · 10.0.39.16', flag: '🇯🇵' },
    { tag: 'xx-node-19999', name: 'xx-node-19999', meta: 'socks · 10.0.78.31', flag: '🌐' },
  ]);
  await p.page.waitForFunction(() => window.__probesAnswered === 20000, null, { polling: 100 });
  await p.page.waitForFunction(
    () => [...document.querySelectorAll('#nodeList .node-latency')].every((c) => / ms$/.test(c.textContent)),
    null, { polling: 100 });
  // the last row, scrolled to, is laid out and painted like the first
  const last = await p.page.evaluate(() => {
    const row = document.querySelector('#nodeList .node-row:last-child');
    row.scrollIntoView();
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const name = row.querySelector('.node-name').getBoundingClientRect();
      resolve({ selected: document.querySelectorAll('.node-row.selected').length, nameWidth: name.width > 0 });
    })));
  });
  assert.deepEqual(last, { selected: 1, nameWidth: true });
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
