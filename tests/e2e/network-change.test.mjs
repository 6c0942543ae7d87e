// A change of network while connected, in the real window (test build, WebKitGTK under Xvfb):
// the whole test runs in a network namespace of its own (an unprivileged user namespace with
// it), where it adds an interface pair and a default route, so that nothing of the machine's own
// network is touched and no traffic leaves it. The host hears the change and recovers the
// connection as after a wake: the engine's connections are closed, traffic flows again
// through the same node, and the page hears "recovering" and then how it went.
//
// Inside the namespace its loopback is the test's alone, the product's fixed listener too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { settles, waitFor } from '../support/driver.mjs';
import { logindSkip, startFakeLogind } from '../support/fake_logind.mjs';
import {
  skipReason, startClient, startAnswerer, MEASURABLE_NODE, startStreamer, tunnelThroughListener, connectTo, stopAll,
  page, signIn, DEMO_EMAIL,
} from './services.mjs';

const INSIDE = 'KESTRAVA_IN_NETWORK_NAMESPACE';
const inside = process.env[INSIDE] === '1';
const namespaceSkip = (() => {
  if (inside) return false;
  const probe = spawnSync('unshare', ['-rn', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' });
  return probe.status === 0 ? false : 'no unprivileged network namespace here (unshare -rn) or no ip command';
})();
const skip = skipReason || logindSkip || namespaceSkip;

if (!inside) {
  // Outside: this file again, alone, inside a namespace of its own.
  test('a change of network while connected is recovered from (in a network namespace of its own)', { skip }, () => {
    // A test runner of its own inside, not a child of this one's.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const run = spawnSync('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" --test "$1"',
      process.execPath, fileURLToPath(import.meta.url)], {
      env: { ...env, [INSIDE]: '1' }, encoding: 'utf8', timeout: 180000,
    });
    assert.equal(run.status, 0, `inside the namespace:\n${run.stdout}\n${run.stderr}`);
  });
} else {
  let logind;
  let answerer;
  let streamer;
  let client;
  let app;
  const tunnels = [];

  before(async () => {
    // A system bus of the test's own: no network manager of the machine answers on it, so
    // that GIO watches the kernel's routes (netlink), which the namespace makes the test's.
    logind = await startFakeLogind();
    answerer = await startAnswerer();
    streamer = await startStreamer({ chunk: 1024, everyMs: 50 });
    client = await startClient('network', { engine: true, nodeArgs: { 'US-LA': MEASURABLE_NODE }, env: { ...logind.env, KESTRAVA_STANDIN_TEST_TARGET: answerer.address } });
    app = client.app;
    await signIn(app, client.controlPlane.base, DEMO_EMAIL);
    await connectTo(app, 'JP-Tokyo');
  });

  after(async () => {
    for (const t of tunnels) t.destroy();
    await stopAll(client, streamer, answerer, logind);
  });

  const flowing = async () => {
    const tunnel = await tunnelThroughListener(streamer.port);
    tunnels.push(tunnel);
    const got = new Promise((resolve) => tunnel.once('data', resolve));
    tunnel.resume();
    await settles(got, { what: 'bytes through the tunnel' });
    return tunnel;
  };

  test('a new interface and default route: connections closed, traffic through the same node again', async () => {
    const before = await flowing();
    const ended = new Promise((resolve) => before.once('close', resolve));
    await app.eval(`window.__heardEvents = [];
      window.__KESTRAVA__.events.listen((e) => window.__heardEvents.push(e));
      return true;`);

    for (const args of [
      ['link', 'add', 'kv0', 'type', 'veth', 'peer', 'name', 'kv1'],
      ['addr', 'add', '10.213.0.2/24', 'dev', 'kv0'],
      ['link', 'set', 'kv1', 'up'],
      ['link', 'set', 'kv0', 'up'],
      ['route', 'add', 'default', 'via', '10.213.0.1', 'dev', 'kv0'],
    ]) execFileSync('ip', args);

    const events = await waitFor(async () => {
      const heard = await app.eval('return window.__heardEvents');
      return heard.some((e) => e.name === 'recovered') ? heard : null;
    }, { what: 'the recovery to end', timeout: 30000 });
    const recovered = events.find((e) => e.name === 'recovered');
    assert.equal(events.find((e) => e.name === 'recovering' || e.name === 'recovered').name, 'recovering');
    assert.equal(recovered.outcome, 'ok');
    assert.equal(recovered.state.running, true);
    await settles(ended, { what: 'the tunnel opened before the change to end' });

    await flowing();
    const listed = await app.eval(`return await window.__KESTRAVA__.core.invoke('list_connections')`);
    const through = listed.connections.filter((c) => c.destination === `127.0.0.1:${streamer.port}`);
    assert.ok(through.length >= 1 && through.every((c) => c.chains.includes('JP-Tokyo')), JSON.stringify(through));
    assert.equal((await app.eval(page.view)).sub, '已连接 · JP-Tokyo');
  });
}
