// Pictures of the three main looks of the page at the window's size, for a human to compare
// with the style; the assertions check the computed style rules they depend on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startPageServer, launchBrowser, openPage, signedIn, until, waitStatus, shotDir, sampleConfig,
} from './harness.mjs';

let server;
let browser;
before(async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  await server.close();
});

const style = (p, sel, props) =>
  p.page.evaluate(
    ([s, ps]) => {
      const cs = getComputedStyle(document.querySelector(s));
      return Object.fromEntries(ps.map((k) => [k, cs.getPropertyValue(k)]));
    },
    [sel, props],
  );

test('sign-in view', async () => {
  const p = await openPage(browser, server.base);
  await p.page.fill('#email', 'alice@example.com');
  await p.page.click('#loginBtn');
  await until(p.page, () => document.getElementById('loginErr').textContent !== '');
  await p.page.screenshot({ path: path.join(shotDir, 'signin.png') });
  assert.deepEqual(await style(p, '.login-card', ['width', 'padding-top', 'border-top-left-radius', 'background-color']), {
    width: '380px', 'padding-top': '36px', 'border-top-left-radius': '14px', 'background-color': 'rgb(20, 23, 31)',
  });
  assert.deepEqual(await style(p, '#loginErr', ['color']), { color: 'rgb(255, 69, 58)' });
  assert.deepEqual(await style(p, 'body', ['overflow', 'background-color', 'user-select']), {
    overflow: 'hidden', 'background-color': 'rgb(11, 13, 19)', 'user-select': 'none',
  });
  assert.equal((await style(p, '#email', ['user-select']))['user-select'], 'text');
  await p.close();
});

test('the empty error line keeps its height', async () => {
  const p = await openPage(browser, server.base);
  const h = await p.page.evaluate(() => document.getElementById('loginErr').getBoundingClientRect().height);
  assert.ok(h >= 18, `height ${h}`);
  await p.close();
});

const manyNodes = () => {
  const cfg = sampleConfig();
  for (let i = 0; i < 12; i++) cfg.outbounds.push({ type: 'vless', tag: `US-Node-${i}`, server: `n${i}.example` });
  return cfg;
};

test('main view with nodes, and the list scrolling within the page', async () => {
  const p = await openPage(browser, server.base, {
    storage: signedIn({
      'ks.selectedTag': 'auto',
      'ks.subConfig': JSON.stringify(manyNodes()),
      'ks.apiBase': 'https://control-plane.example.com/' + 'a-very-long-path-segment/'.repeat(8) + 'end',
    }),
  });
  await until(p.page, () => [...document.querySelectorAll('.node-latency')].some((c) => c.textContent.endsWith('ms')));
  await p.page.screenshot({ path: path.join(shotDir, 'main-nodes.png') });
  const list = await p.page.evaluate(() => {
    const l = document.getElementById('nodeList');
    return { h: l.getBoundingClientRect().height, sh: l.scrollHeight };
  });
  assert.ok(list.h <= 280 && list.sh > list.h, JSON.stringify(list));
  // a long address wraps inside its column
  const grid = await p.page.evaluate(() => {
    const v = document.getElementById('kvSubUrl');
    const kv = v.parentElement;
    return { v: v.getBoundingClientRect().right, kv: kv.getBoundingClientRect().right, h: v.getBoundingClientRect().height };
  });
  assert.ok(grid.v <= grid.kv + 0.5 && grid.h > 20, JSON.stringify(grid));
  // only the main area scrolls, never the header or the page
  await p.page.evaluate(() => { document.querySelector('main').scrollTop = 1000; });
  const pos = await p.page.evaluate(() => ({
    header: document.querySelector('header').getBoundingClientRect().top,
    page: document.scrollingElement.scrollTop,
    main: document.querySelector('main').scrollTop,
  }));
  assert.equal(pos.header, 0);
  assert.equal(pos.page, 0);
  assert.ok(pos.main > 0);
  await p.close();
});

test('connected state', async () => {
  const p = await openPage(browser, server.base, { storage: signedIn({ 'ks.selectedTag': 'JP-Tokyo-01' }) });
  await until(p.page, () => window.__calls.length >= 1);
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · JP-Tokyo-01');
  await until(p.page, () => [...document.querySelectorAll('.node-latency')].filter((c) => c.textContent.endsWith('ms')).length === 2);
  await p.page.mouse.move(0, 0);
  await p.page.screenshot({ path: path.join(shotDir, 'main-connected.png') });
  assert.deepEqual(await style(p, '#connectBtn', ['background-color', 'border-top-left-radius', 'min-width']), {
    'background-color': 'rgb(255, 69, 58)', 'border-top-left-radius': '28px', 'min-width': '120px',
  });
  assert.deepEqual(await style(p, '#statusDot', ['background-color', 'box-shadow', 'width', 'height']), {
    'background-color': 'rgb(52, 199, 89)', 'box-shadow': 'rgba(52, 199, 89, 0.6) 0px 0px 12px 0px', width: '14px', height: '14px',
  });
  assert.equal((await style(p, '.node-row.selected', ['border-top-color']))['border-top-color'], 'rgb(94, 161, 255)');
  // the track changes colour over 0.2 s
  await until(p.page, () => getComputedStyle(document.querySelector('.slider')).backgroundColor === 'rgb(52, 199, 89)');
  await p.close();
});
