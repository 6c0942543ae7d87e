// Measuring through the nodes, as the page does its part, in Chromium with the host double:
// what "测速" asks of the host (the tags in the page's order, the document for a test engine),
// its progress and its stop; the host's batches of results as figures that say what they are
// (a timeout and a failure apart from a figure, and from a row not measured); the figures kept
// across a reload and dropped for tags a new document no longer holds; and the connected node
// measured once a connection is made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, useBrowser, waitStatus } from './harness.mjs';

const ui = useBrowser();

const DOC = {
  outbounds: [
    { type: 'vless', tag: 'JP-1', server: 'a' },
    { type: 'urltest', tag: 'auto', outbounds: ['JP-1', 'US-1'] },
    { type: 'vless', tag: 'US-1', server: 'b' },
    { type: 'trojan', tag: 'SG-1', server: 'c' },
    { type: 'trojan', tag: 'HK-1', server: 'd' },
    { type: 'direct', tag: 'direct' },
  ],
  route: { final: 'auto' },
};

const measures = (p) => p.page.evaluate(() => window.__host.measures);
const cell = (p, tag) =>
  p.page.evaluate((t) => {
    const c = document.querySelector(`[data-latency-for="${t}"]`);
    return { text: c.textContent, cls: c.className, title: c.title };
  }, tag);
const button = (p) => p.page.evaluate(() => {
  const b = document.getElementById('measureBtn');
  return { text: b.textContent, pressed: b.getAttribute('aria-pressed'), progress: document.getElementById('measureProgress').textContent };
});
const results = (run, list, done = false) => ({ name: 'measure-results', run, results: list, done });

test('测速: the tags in the page\'s order with the document; batches of results become figures that say what they are; kept across a reload', async () => {
  const p = await ui.open({ storage: signedIn({ 'ks.subConfig': JSON.stringify(DOC), 'ks.selectedTag': 'SG-1' }) });
  await until(p.page, () => document.querySelectorAll('.node-row').length === 5);
  const probesBefore = p.probes.length;
  await p.page.click('#measureBtn');
  await until(p.page, () => window.__host.measures.length === 1);
  const [asked] = await measures(p);
  // the chosen node first, then the rows in view in their order; every tag once, no direct
  assert.deepEqual(asked, { tags: ['SG-1', 'JP-1', 'auto', 'US-1', 'HK-1'], withDocument: true, running: false });
  assert.deepEqual(await button(p), { text: '停止测速', pressed: 'true', progress: '测速 0 / 5' });

  const at = Date.UTC(2026, 11, 18, 1, 2, 3);
  await p.hostEvent(results(1, [
    { tag: 'SG-1', delay_ms: 87, outcome: 'ok', at },
    { tag: 'JP-1', delay_ms: null, outcome: 'timeout', at },
  ]));
  assert.deepEqual(await button(p), { text: '停止测速', pressed: 'true', progress: '测速 2 / 5' });
  await p.hostEvent(results(1, [
    { tag: 'US-1', delay_ms: null, outcome: 'error', at },
    { tag: 'gone', delay_ms: 5, outcome: 'ok', at },
    { tag: 'HK-1', delay_ms: 650, outcome: 'ok', at },
  ], true));
  assert.deepEqual(await button(p), { text: '测速', pressed: 'false', progress: '' });
  const sg = await cell(p, 'SG-1');
  assert.deepEqual([sg.text, sg.cls], ['87 ms', 'node-latency fast through-node']);
  assert.match(sg.title, /^经节点测速 · 2026\/12\/18 \d\d:02:03$/);
  assert.deepEqual([(await cell(p, 'JP-1')).text, (await cell(p, 'JP-1')).cls], ['超时', 'node-latency slow through-node']);
  assert.deepEqual([(await cell(p, 'US-1')).text, (await cell(p, 'US-1')).cls], ['失败', 'node-latency failed through-node']);
  assert.deepEqual([(await cell(p, 'HK-1')).text, (await cell(p, 'HK-1')).cls], ['650 ms', 'node-latency slow through-node']);
  // the automatic node was not measured: it keeps what it showed, not marked as through a node
  const auto = await cell(p, 'auto');
  assert.equal(auto.cls.includes('through-node'), false);

  // kept in storage, by tag with their time
  assert.deepEqual(JSON.parse((await p.storage())['ks.nodeFigures']).sort(), [
    ['HK-1', 650, at], ['JP-1', 't', at], ['SG-1', 87, at], ['US-1', 'e', at],
  ]);
  // a reload shows them again, and the page's own check is not sent for the measured rows
  await p.page.reload();
  await until(p.page, () => document.querySelector('[data-latency-for="SG-1"]')?.textContent === '87 ms');
  assert.deepEqual([(await cell(p, 'US-1')).text, (await cell(p, 'JP-1')).text, (await cell(p, 'HK-1')).text], ['失败', '超时', '650 ms']);
  assert.equal(p.probes.length, probesBefore, 'no probe for rows measured through their node');
  await p.close();
});

test('a new document drops the figures of tags it no longer holds', async () => {
  const at = Date.now();
  const kept = JSON.stringify([['JP-1', 40, at], ['SG-1', 90, at], ['old', 12, at]]);
  const p = await ui.open({ storage: signedIn({ 'ks.subConfig': JSON.stringify(DOC), 'ks.nodeFigures': kept }) });
  await until(p.page, () => document.querySelector('[data-latency-for="JP-1"]')?.textContent === '40 ms');
  assert.deepEqual(JSON.parse((await p.storage())['ks.nodeFigures']), [['JP-1', 40, at], ['SG-1', 90, at]]);
  await p.close();
});

test('stop: the host is told, the button is back; a measurement failure is told in a message box', async () => {
  const p = await ui.open({ storage: signedIn({ 'ks.subConfig': JSON.stringify(DOC) }) });
  await until(p.page, () => document.querySelectorAll('.node-row').length === 5);
  // by the keyboard: the button before the sort
  await p.page.focus('#sortBtn');
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'measureBtn');
  await p.page.keyboard.press('Enter');
  await until(p.page, () => window.__host.measures.length === 1);
  await p.page.keyboard.press('Enter');
  await until(p.page, () => window.__host.measureStops === 1);
  assert.deepEqual(await button(p), { text: '测速', pressed: 'false', progress: '' });
  // a result of the stopped run that was already on its way is still a figure
  await p.hostEvent(results(1, [{ tag: 'JP-1', delay_ms: 33, outcome: 'ok', at: Date.now() }]));
  assert.equal((await cell(p, 'JP-1')).text, '33 ms');

  await p.page.click('#measureBtn');
  await until(p.page, () => window.__host.measures.length === 2);
  await p.hostEvent({ ...results(2, [], true), error: 'the test engine did not start' });
  await until(p.page, () => window.__alerts.length === 1);
  assert.match((await p.alerts())[0], /^测速失败：\nthe test engine did not start$/);
  assert.deepEqual(await button(p), { text: '测速', pressed: 'false', progress: '' });
  await p.close();
});

test('a connection made measures its node through the running engine', async () => {
  const p = await ui.open({ storage: signedIn({ 'ks.subConfig': JSON.stringify(DOC), 'ks.selectedTag': 'US-1' }) });
  await until(p.page, () => document.querySelectorAll('.node-row').length === 5);
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · US-1');
  await until(p.page, () => window.__host.measures.length === 1);
  // the running engine needs no document
  assert.deepEqual(await measures(p), [{ tags: ['US-1'], withDocument: false, running: true }]);
  await p.hostEvent(results(1, [{ tag: 'US-1', delay_ms: 120, outcome: 'ok', at: Date.now() }], true));
  assert.deepEqual([(await cell(p, 'US-1')).text, (await cell(p, 'US-1')).cls], ['120 ms', 'node-latency fast through-node']);
  // An engine that ended before the page heard of it: the host refuses the request without
  // the document, and it goes again with it.
  await p.page.evaluate(() => { window.__host.running = false; });
  await p.page.click('#measureBtn');
  await until(p.page, () => window.__host.measures.length === 3);
  assert.deepEqual((await measures(p)).slice(1).map((m) => [m.withDocument, m.running]), [[false, false], [true, false]]);
  assert.deepEqual(await button(p), { text: '停止测速', pressed: 'true', progress: '测速 0 / 5' });
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});
