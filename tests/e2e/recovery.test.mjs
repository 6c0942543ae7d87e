// Waking from sleep while connected, in the real window (test build, WebKitGTK under Xvfb),
// with a logind of the test's own on a private bus given to the program as its system bus:
// the host recovers the connection by itself. The engine's connections are closed (a client's
// tunnel through the listener sees its end), traffic flows again through the same node, the
// system proxy still points at the listener, and the page hears "recovering" and then how it
// went. Settings the user changed while the machine slept are left as the user made them.
//
// The engine listens on the product's fixed listener (product.json); nothing else may use it
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { settles, waitFor } from '../support/driver.mjs';
import { logindSkip, startFakeLogind } from '../support/fake_logind.mjs';
import {
  skipReason, startClient, startAnswerer, MEASURABLE_NODE, startStreamer, tunnelThroughListener, connectTo, stopAll, engineProcesses,
  portInUse, gsettingsGet, page, signIn, DEMO_EMAIL, PROXY_SCHEMA,
} from './services.mjs';
import { LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';

const skip = skipReason || logindSkip;

let logind;
let answerer;
let streamer;
let client;
let app;
const tunnels = [];

const configHome = () => path.join(client.home, '.config');
const proxy = () => ({
  mode: gsettingsGet(configHome(), PROXY_SCHEMA, 'mode'),
  host: gsettingsGet(configHome(), `${PROXY_SCHEMA}.http`, 'host'),
  port: gsettingsGet(configHome(), `${PROXY_SCHEMA}.http`, 'port'),
});
const LISTENER_PROXY = { mode: "'manual'", host: `'${LISTENER_HOST}'`, port: String(LISTENER_PORT) };

// The host's events the page hears, by name, from now on.
const listenForEvents = () => app.eval(`if (!window.__heardEvents) {
    window.__KESTRAVA__.events.listen((e) => window.__heardEvents.push(e));
  }
  window.__heardEvents = [];
  return true;`);
const heardEvents = () => app.eval('return window.__heardEvents');

// A tunnel through the listener to the streamer that receives its bytes; resolves with the
// tunnel once bytes came through it.
async function flowingTunnel() {
  const tunnel = await tunnelThroughListener(streamer.port);
  tunnels.push(tunnel);
  const flowing = new Promise((resolve) => tunnel.once('data', resolve));
  tunnel.resume();
  await settles(flowing, { what: 'bytes through the tunnel' });
  return tunnel;
}

// Sleep and wake; resolves with the recovery's last event once the page heard it.
async function sleepAndWake(whileAsleep = () => {}) {
  await listenForEvents();
  await logind.sleep();
  await whileAsleep();
  await logind.wake();
  const events = await waitFor(async () => {
    const heard = await heardEvents();
    return heard.some((e) => e.name === 'recovered') ? heard : null;
  }, { what: 'the recovery to end', timeout: 30000 });
  const names = events.map((e) => e.name).filter((n) => n === 'recovering' || n === 'recovered');
  assert.deepEqual(names, ['recovering', 'recovered']);
  return events.find((e) => e.name === 'recovered');
}

before(async () => {
  if (skip) return;
  assert.equal(await portInUse(LISTENER_PORT), false, `${LISTENER} must be free`);
  logind = await startFakeLogind();
  answerer = await startAnswerer();
  streamer = await startStreamer({ chunk: 1024, everyMs: 50 });
  client = await startClient('recovery', {
    engine: true,
    nodeArgs: { 'US-LA': MEASURABLE_NODE },
    env: { ...logind.env, KESTRAVA_STANDIN_TEST_TARGET: answerer.address },
  });
  app = client.app;
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  await connectTo(app, 'US-LA');
});

after(async () => {
  for (const t of tunnels) t.destroy();
  await stopAll(client, streamer, answerer, logind);
});

test('woken from sleep: the engine\'s connections are closed, and traffic flows again through the same node', { skip }, async () => {
  const [engine] = engineProcesses(client.configPath).map((e) => e.pid);
  assert.deepEqual(proxy(), LISTENER_PROXY);
  const before = await flowingTunnel();
  const ended = new Promise((resolve) => before.once('close', resolve));

  const recovered = await sleepAndWake();
  assert.equal(recovered.outcome, 'ok');
  assert.equal(recovered.state.running, true);
  await settles(ended, { what: 'the tunnel opened before the sleep to end' });

  await flowingTunnel();
  const listed = await app.eval(`return await window.__KESTRAVA__.core.invoke('list_connections')`);
  const through = listed.connections.filter((c) => c.destination === `127.0.0.1:${streamer.port}`);
  assert.equal(through.length, 1);
  assert.ok(through[0].chains.includes('US-LA'), JSON.stringify(through[0].chains));
  // the same engine, the proxy as it was, and the page connected
  assert.deepEqual(engineProcesses(client.configPath).map((e) => e.pid), [engine]);
  assert.deepEqual(proxy(), LISTENER_PROXY);
  const view = await app.eval(page.view);
  assert.equal(view.sub, '已连接 · US-LA');
  assert.equal(view.sw, true);
});

test('proxy settings the user changed while the machine slept are left as the user made them', { skip }, async () => {
  const users = { mode: "'manual'", host: "'corp.example'", port: '3128' };
  const recovered = await sleepAndWake(() => {
    execFileSync('gsettings', ['set', `${PROXY_SCHEMA}.http`, 'host', 'corp.example'],
      { env: { ...process.env, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: configHome() } });
    execFileSync('gsettings', ['set', `${PROXY_SCHEMA}.http`, 'port', '3128'],
      { env: { ...process.env, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: configHome() } });
  });
  assert.equal(recovered.outcome, 'ok');
  assert.equal(recovered.state.running, true);
  assert.equal(recovered.state.proxy_enabled, false);
  assert.deepEqual(proxy(), users);
  // still connected through the engine, with the switch off
  await flowingTunnel();
  const view = await waitFor(async () => {
    const v = await app.eval(page.view);
    return v.sw === false ? v : null;
  }, { what: 'the switch off' });
  assert.equal(view.sub, '已连接 · US-LA');
});
