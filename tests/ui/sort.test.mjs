// The order by latency, in Chromium: the rows by their figures (fastest first, the rows never
// measured after them, the timeouts last, the document's order among equals) and back to the
// document's order; the button's pressed state for the keyboard and a screen reader; and a
// sorted list of 50,000 rows that follows the figures as they come in without losing the
// choice or the row the keyboard is on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, useBrowser } from './harness.mjs';

const ui = useBrowser();

// In the page: the tags of the rows made, in order, with their figures.
const rowsNow = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('#nodeList .node-row')].map((r) => [r.dataset.tag, r.querySelector('.node-latency').textContent]),
  );
const pressed = (p) => p.page.evaluate(() => document.getElementById('sortBtn').getAttribute('aria-pressed'));

test('sort by latency: fastest first, unmeasured then timeouts last, equals in the document\'s order; and back', async () => {
  // every server row's probe is held until the test answers it, at a figure it sets
  const doc = {
    outbounds: [
      { type: 'vless', tag: 'slow', server: 'a' },
      { type: 'vless', tag: 'fast', server: 'b' },
      { type: 'urltest', tag: 'auto', outbounds: ['fast'] },
      { type: 'vless', tag: 'middle', server: 'c' },
      { type: 'vless', tag: 'silent', server: 'd' },
      { type: 'vless', tag: 'fast-too', server: 'e' },
    ],
  };
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify(doc), 'ks.selectedTag': 'middle' }),
    probe: 'hold',
    controlledNow: true,
  });
  const documentOrder = ['slow', 'fast', 'auto', 'middle', 'silent', 'fast-too'];
  await until(p.page, () => document.querySelectorAll('.node-latency').length === 6);
  await until(p.page, () => [...document.querySelectorAll('.node-latency')].filter((c) => c.textContent === '...').length === 5);
  assert.equal(p.probes.length, 5);
  // four answers, one at a time, at the figures the test sets; the fifth never comes
  const waiting = () => p.page.evaluate(() => [...document.querySelectorAll('.node-latency')].filter((c) => c.textContent === '...').length);
  for (const [k, ms] of [[0, 300], [1, 40], [2, 120], [3, 40]]) {
    await p.page.evaluate((t) => { window.__now = t; }, ms);
    p.probes[k].resolve();
    await until(p.page, (left) => [...document.querySelectorAll('.node-latency')].filter((c) => c.textContent === '...').length === left, 4 - k);
  }
  assert.equal(await waiting(), 1);
  await p.fireTimers();
  await until(p.page, () => ![...document.querySelectorAll('.node-latency')].some((c) => c.textContent === '...'));
  const unsorted = await rowsNow(p);
  assert.deepEqual(unsorted.map(([t]) => t), documentOrder);
  assert.deepEqual(unsorted.map(([, f]) => f).sort(), ['120 ms', '300 ms', '40 ms', '40 ms', '—', '超时']);
  assert.equal(await pressed(p), 'false');

  // by the keyboard: the button comes before the refresh and the search field, Space presses it
  await p.page.focus('#nodeSearch');
  await p.page.keyboard.press('Shift+Tab');
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'sortBtn');
  await p.page.keyboard.press('Space');
  assert.equal(await pressed(p), 'true');
  // which node got which answer is up to the order the requests were taken in; the order
  // expected is that of the figures, with the document's order among the two of 40 ms
  const figureOf = Object.fromEntries(unsorted);
  const sorted = await rowsNow(p);
  assert.deepEqual(sorted.map(([, f]) => f), ['40 ms', '40 ms', '120 ms', '300 ms', '—', '超时']);
  assert.deepEqual(sorted, sorted.map(([t]) => [t, figureOf[t]]));
  const [a, b] = sorted.slice(0, 2).map(([t]) => documentOrder.indexOf(t));
  assert.ok(a < b, `the rows of 40 ms in the document's order: ${sorted[0][0]}, ${sorted[1][0]}`);
  // positions follow the order a screen reader is told; the choice is where it went
  assert.deepEqual(
    await p.page.evaluate(() => [...document.querySelectorAll('.node-row')].map((r) => r.getAttribute('aria-posinset'))),
    ['1', '2', '3', '4', '5', '6'],
  );
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('.node-row.selected')].map((r) => r.dataset.tag)), ['middle']);
  // a search narrows the sorted rows and keeps their order
  await p.page.fill('#nodeSearch', 'vless');
  await until(p.page, () => document.getElementById('nodeCount').textContent === '显示 5 / 6');
  assert.deepEqual((await rowsNow(p)).map(([t]) => t), sorted.map(([t]) => t).filter((t) => t !== 'auto'));
  await p.page.fill('#nodeSearch', '');
  await until(p.page, () => document.getElementById('nodeCount').textContent === '显示 6 / 6');

  await p.page.click('#sortBtn');
  assert.equal(await pressed(p), 'false');
  assert.deepEqual((await rowsNow(p)).map(([t]) => t), documentOrder);
  await p.close();
});

// Socks nodes, every one with a server.
const manyNodes = (count) =>
  Array.from({ length: count }, (_, i) => ({ type: 'socks', tag: `n-${i}`, server: `10.0.${(i >> 8) & 255}.${i & 255}`, server_port: 1080 }));

// In the page: the keyboard's row, whether it is made and in the list's view, and the figures
// of the rows made, in order.
function keyboardRow() {
  const list = document.getElementById('nodeList');
  const id = list.getAttribute('aria-activedescendant');
  const row = id && document.getElementById(id);
  const box = list.getBoundingClientRect();
  const at = row && row.getBoundingClientRect();
  return {
    id,
    tag: row?.dataset.tag,
    focused: document.activeElement === list,
    inView: !!at && at.bottom > box.top && at.top < box.bottom,
    offset: at ? Math.round(at.top - box.top) : null,
    chosen: [...list.querySelectorAll('.node-row.selected')].map((r) => r.dataset.tag),
    figures: [...list.querySelectorAll('.node-latency')].map((c) => c.textContent),
  };
}

test('50,000 nodes sorted while their figures come in: the keyboard\'s row stays in view, the choice stays', async () => {
  const COUNT = 50000;
  const p = await ui.open({
    storage: signedIn({ 'ks.subConfig': JSON.stringify({ outbounds: manyNodes(COUNT) }), 'ks.selectedTag': 'n-20' }),
    // answers that take a few ms, so that the figures differ and the order keeps changing
    probe: 'page',
    probeDelayMs: 2,
  });
  p.page.setDefaultTimeout(120000);
  await until(p.page, () => document.getElementById('nodeCount').textContent === '显示 50000 / 50000');
  await p.page.click('#sortBtn');
  // the keyboard walks a few pages into the sorted list while figures keep coming
  await p.page.focus('#nodeList');
  for (let i = 0; i < 5; i++) await p.page.keyboard.press('PageDown');
  const before = await p.page.evaluate(keyboardRow);
  assert.ok(before.id && before.inView && before.focused, JSON.stringify(before));
  // the list is sorted again several times meanwhile
  for (let i = 0; i < 4; i++) {
    await p.page.waitForTimeout(500);
    const now = await p.page.evaluate(keyboardRow);
    assert.equal(now.id, before.id, 'the keyboard stays on its row');
    assert.ok(now.inView && now.focused, JSON.stringify(now));
    assert.deepEqual(now.chosen.filter((t) => t !== 'n-20'), [], 'no other row is marked chosen');
  }
  assert.ok(await p.page.evaluate(() => window.__probesAnswered < 50000), 'the figures were still coming in');
  await p.page.waitForFunction((n) => window.__probesAnswered === n, COUNT, { polling: 200 });
  // once all are in and the last sort has run, the rows made are in the order of their figures
  await p.page.waitForTimeout(1000);
  const after = await p.page.evaluate(keyboardRow);
  assert.equal(after.id, before.id);
  assert.ok(after.inView, JSON.stringify(after));
  const ms = after.figures.map((f) => Number.parseInt(f, 10));
  assert.ok(ms.every((m) => Number.isFinite(m)), after.figures.join(' '));
  assert.deepEqual(ms, [...ms].sort((a, b) => a - b));
  assert.equal((await p.storage())['ks.selectedTag'], 'n-20');
  await p.close();
});
