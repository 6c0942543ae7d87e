// 测速 in the real window (test build, WebKitGTK under Xvfb) against the stand-ins: node
// servers that hold every connection by a known delay or refuse it, the engine stand-in's
// controller, and the answerer its delay tests go to. Disconnected, the host measures through
// a test engine of its own, which is gone afterwards; connected, through the running engine,
// whose controller's secret never reaches the page.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, startAnswerer, commandLine, portInUse, page, signIn, DEMO_EMAIL, SELECTORS,
} from './services.mjs';
import { LISTENER, LISTENER_PORT } from '../support/product.mjs';

const skip = skipReason;
const DELAY = { 'JP-Tokyo': 40, 'US-LA': 160 };

let client;
let answerer;
let app;

// The figures of the rows, by tag: text, class and title.
const FIGURES = `return [...document.querySelectorAll('[data-latency-for]')].map((c) => [c.dataset.latencyFor, c.textContent, c.className, c.title]);`;
const figures = async () => Object.fromEntries((await app.eval(FIGURES)).map(([tag, ...rest]) => [tag, rest]));

// Engine processes that run a test engine's file, under this program's data folder.
function testEngines() {
  const dir = path.join(path.dirname(client.configPath), 'engine', 'measure');
  return readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map((pid) => commandLine(Number(pid)))
    .filter((argv) => argv?.length === 4 && path.basename(argv[0]) === 'sing-box' && argv[3].startsWith(dir + path.sep));
}

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free`);
  answerer = await startAnswerer();
  client = await startClient('measure', {
    engine: true,
    env: { KESTRAVA_STANDIN_TEST_TARGET: answerer.address },
    nodeArgs: { 'JP-Tokyo': ['--delay-ms', String(DELAY['JP-Tokyo'])], 'US-LA': ['--delay-ms', String(DELAY['US-LA'])], 'SG-Singapore': ['--fail'] },
  });
  app = client.app;
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
});

after(async () => {
  if (client) await client.stop();
  if (answerer) await answerer.stop();
});

test('connected: the node connected through is measured through the running engine, and 测速 too', { skip }, async () => {
  const before = await figures();
  assert.doesNotMatch(before['US-LA'][1], /through-node/, 'not measured through its node yet');
  await app.eval("window.selectNode('US-LA')");
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await app.eval(page.view)).sub === '已连接 · US-LA', { what: '已连接 · US-LA', timeout: 20000 });
  // the connected node, measured by itself at once
  const connected = await waitFor(async () => {
    const f = await figures();
    return /through-node/.test(f['US-LA'][1]) ? f : null;
  }, { what: 'the connected node measured', timeout: 20000 });
  assert.ok(Number.parseInt(connected['US-LA'][0], 10) >= DELAY['US-LA'], connected['US-LA'][0]);
  assert.doesNotMatch(connected['JP-Tokyo'][1], /through-node/, 'only the connected node');
  // 测速 while connected: every node, and no test engine is started for it
  let testEngineSeen = false;
  await app.eval(page.click('#measureBtn'));
  const done = await waitFor(async () => {
    testEngineSeen ||= testEngines().length > 0;
    const f = await figures();
    const button = await app.eval(`return document.getElementById('measureBtn').textContent`);
    return button === '测速' && f['SG-Singapore'][0] === '失败' && /through-node/.test(f['JP-Tokyo'][1]) ? f : null;
  }, { what: 'the figures of the run', timeout: 60000, interval: 50 });
  assert.equal(testEngineSeen, false);
  assert.ok(Number.parseInt(done['JP-Tokyo'][0], 10) >= DELAY['JP-Tokyo'], done['JP-Tokyo'][0]);
  // The controller's secret is in the running engine's file, and nowhere in the page: not in
  // its document, its storage or the figures' titles.
  const secret = JSON.parse(readFileSync(client.configPath, 'utf8')).experimental.clash_api.secret;
  assert.ok(secret.length >= 32);
  const seen = await app.eval('return document.documentElement.outerHTML + JSON.stringify({ ...localStorage })');
  assert.equal(seen.includes(secret), false);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await app.eval(page.view)).sub === '已断开', { what: '已断开' });
});

test('disconnected: 测速 measures every node through a test engine, which is gone afterwards', { skip }, async () => {
  await app.eval(page.click('#measureBtn'));
  const done = await waitFor(async () => {
    const f = await figures();
    const button = await app.eval(`return document.getElementById('measureBtn').textContent`);
    return button === '测速' && f['SG-Singapore'][0] === '失败' && /ms$/.test(f['US-LA'][0]) ? f : null;
  }, { what: 'the figures of the run', timeout: 60000 });
  const ms = (tag) => Number.parseInt(done[tag][0], 10);
  // each node's figure is at least its hold; the slower node measures slower
  assert.ok(ms('JP-Tokyo') >= DELAY['JP-Tokyo'], `JP-Tokyo ${done['JP-Tokyo'][0]}`);
  assert.ok(ms('US-LA') >= DELAY['US-LA'], `US-LA ${done['US-LA'][0]}`);
  assert.ok(ms('JP-Tokyo') < ms('US-LA'));
  // the automatic node measures through its first member
  assert.ok(ms('auto') >= DELAY['JP-Tokyo'], `auto ${done.auto[0]}`);
  for (const tag of ['JP-Tokyo', 'US-LA', 'SG-Singapore', 'auto']) {
    assert.match(done[tag][1], /through-node/, tag);
    assert.match(done[tag][2], /^经节点测速 · /, tag);
  }
  // the test engine has ended and its file is gone
  await waitFor(() => testEngines().length === 0, { what: 'the test engine to end' });
  const dir = path.join(path.dirname(client.configPath), 'engine', 'measure');
  assert.deepEqual(existsSync(dir) ? readdirSync(dir) : [], []);
  // kept by tag for the next start
  const kept = JSON.parse(await app.eval(`return localStorage.getItem('ks.nodeFigures')`));
  assert.deepEqual(kept.map(([tag]) => tag).sort(), ['JP-Tokyo', 'SG-Singapore', 'US-LA', 'auto']);
});
