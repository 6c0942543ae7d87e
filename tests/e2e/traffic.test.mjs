// Traffic in the real window (test build, WebKitGTK under Xvfb) through the engine stand-in:
// bytes carried through the listener show as the speed and the session's totals, an open
// connection is listed with its node chain and closed from the 连接 view, the 日志 view shows
// an engine line and a host line and neither log holds the session's token or password, and
// while the window is hidden the host asks the engine's controller for nothing (the stand-in
// logs every request it is sent as "controller: <method> <path>" to its error output, which
// the host keeps in the data folder).
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launchToEnd, waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, connectTo, stopAll, startStreamer, tunnelThroughListener, portInUse, page, signIn, sleep,
  DEMO_EMAIL, DEMO_PASSWORD,
} from './services.mjs';
import { LISTENER, LISTENER_PORT } from '../support/product.mjs';
import { inPage, readTraffic } from '../support/page_reader.mjs';

const skip = skipReason;

let client;
let app;
let streamer;
const tunnels = [];

const dataDir = () => path.dirname(client.configPath);
const engineOutput = () => {
  const file = path.join(dataDir(), 'engine-output.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};
const text = (id) => app.eval(`return document.getElementById('${id}').textContent`);
const showTab = (tab) => app.eval(page.click(`#${tab}`));
// The rows of the 连接 view: their connection's id and what they say.
const connectionRows = () => app.eval(`return [...document.querySelectorAll('#connList [data-id]')]
  .map((row) => ({ id: row.dataset.id, text: row.textContent }))`);
const logLines = () => app.eval(`return [...document.querySelectorAll('#logList .log-line')].map((l) => l.textContent)`);
const chooseLogSource = (source) => app.eval(`const s = document.getElementById('logSource');
  s.value = '${source}'; s.dispatchEvent(new Event('change')); return true;`);

// The controller requests the stand-in logged after `from` characters of its output.
function controllerRequestsAfter(from) {
  const output = engineOutput();
  assert.ok(output.length >= from, 'the engine output was not cut meanwhile');
  return output.slice(from).split('\n').filter((line) => line.includes('controller: '));
}

// A later launch shows the window of the copy that runs, and ends.
async function showWindow() {
  const later = await launchToEnd(client.program, [], app.environment);
  assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
}

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free`);
  streamer = await startStreamer();
  client = await startClient('traffic', { engine: true });
  app = client.app;
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  await connectTo(app, 'US-LA');
});

after(async () => {
  for (const t of tunnels) t.destroy();
  await stopAll(client, streamer);
});

test('bytes carried through the listener show as the speed and the session total', { skip }, async () => {
  await waitFor(async () => !(await app.eval(`return document.getElementById('statusTraffic').hidden`)),
    { what: 'the traffic line' });
  const tunnel = await tunnelThroughListener(streamer.port);
  tunnels.push(tunnel);
  tunnel.resume();
  // ~3 MB/s from the streamer: the speed reads in megabytes, the session total grows past one
  const speed = await waitFor(async () => {
    const shown = await text('trafficSpeed');
    return /↓\d+(\.\d)? MB\/s/.test(shown) ? shown : null;
  }, { what: 'a download speed in MB/s', timeout: 10000 });
  assert.match(speed, /↑\d+(\.\d)? (B|KB|MB)\/s/);
  await waitFor(async () => /↓\d+(\.\d)? MB/.test(await text('trafficSession')), { what: 'a session total in MB' });
  tunnel.destroy();
  // the widest figures fit in their box in the window's own fonts
  const widest = await app.eval(`document.getElementById('trafficSpeed').textContent = '↓1024.0 MB/s ↑1024.0 MB/s';
    document.getElementById('trafficSession').textContent = '本次 ↓9999.9 GB ↑9999.9 GB';
    return ${inPage(readTraffic)};`);
  assert.deepEqual([widest.speed, widest.session], ['↓1024.0 MB/s ↑1024.0 MB/s', '本次 ↓9999.9 GB ↑9999.9 GB']);
});

test('an open connection is listed with its node chain, and closed from the 连接 view', { skip }, async () => {
  const tunnel = await tunnelThroughListener(streamer.port);
  tunnels.push(tunnel);
  tunnel.resume();
  const closed = new Promise((resolve) => tunnel.once('close', resolve));
  await showTab('tabConnections');
  const destination = `127.0.0.1:${streamer.port}`;
  const row = await waitFor(async () => (await connectionRows()).find((r) => r.text.includes(destination)),
    { what: `the row of ${destination}` });
  assert.match(row.text, /US-LA/);
  await app.eval(`const row = [...document.querySelectorAll('#connList [data-id]')]
      .find((r) => r.dataset.id === ${JSON.stringify(row.id)});
    row.querySelector('.conn-close').click(); return true;`);
  await closed;
  await waitFor(async () => !(await connectionRows()).some((r) => r.id === row.id), { what: 'the row to go' });
});

test('the 日志 view shows the engine\'s lines and the host\'s, and no log holds the token or the password', { skip }, async () => {
  const token = await app.eval(`return localStorage.getItem('ks.token')`);
  assert.ok(token && token.length >= 8, 'a signed-in session has a token');
  await showTab('tabLogs');
  // the connections made in the tests before are in the engine's log
  const engineLines = await waitFor(async () => {
    const lines = await logLines();
    return lines.some((l) => l.includes(`outbound connection to 127.0.0.1:${streamer.port}`)) ? lines : null;
  }, { what: 'an engine line' });
  await chooseLogSource('host');
  const hostLines = await waitFor(async () => {
    const lines = await logLines();
    return lines.length > 0 && !lines.includes('暂无日志') ? lines : null;
  }, { what: 'a host line' });
  const kept = {
    'the engine log view': engineLines.join('\n'),
    'the host log view': hostLines.join('\n'),
    'the host log file': readFileSync(path.join(dataDir(), 'host.log'), 'utf8'),
    'the engine output file': engineOutput(),
  };
  for (const [where, content] of Object.entries(kept)) {
    assert.equal(content.includes(token), false, `the token in ${where}`);
    assert.equal(content.includes(DEMO_PASSWORD), false, `the password in ${where}`);
  }
  await chooseLogSource('engine');
});

test('while the window is hidden the engine\'s controller is asked nothing; shown again, the view is read again', { skip }, async () => {
  await showTab('tabConnections');
  const tunnel = await tunnelThroughListener(streamer.port);
  tunnels.push(tunnel);
  tunnel.resume();
  // shown: the list is asked for once a second
  let from = engineOutput().length;
  await sleep(2500);
  assert.ok(controllerRequestsAfter(from).some((l) => l.includes('GET /connections')), 'the list read while shown');

  await app.close();
  await waitFor(async () => (await app.window()).visible === false, { what: 'the window hidden' });
  await sleep(500); // a request already sent may still be logged
  from = engineOutput().length;
  await sleep(3000);
  assert.deepEqual(controllerRequestsAfter(from), []);
  // the icon's speed is still read: the stream opened before goes on, with no new request
  assert.equal((await app.eval(page.view)).sub, '已连接 · US-LA');

  from = engineOutput().length;
  await showWindow();
  await waitFor(async () => (await app.window()).visible, { what: 'the window shown' });
  await waitFor(() => controllerRequestsAfter(from).some((l) => l.includes('GET /connections')),
    { what: 'the list read again' });
  tunnel.destroy();
});
