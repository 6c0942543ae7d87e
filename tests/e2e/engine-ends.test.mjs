// An engine killed from outside while the page shows it connected, in the real window with
// the engine stand-in: the host starts it again with the same document, the proxy left on
// the listener, three times within a minute; killed once more, the host puts GNOME's proxy
// mode back to "none" and tells the page, with the state the end left and its reason, and
// the page shows "未连接" with it and a message box. The same program connects again afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, engineProcesses, processRunning, gsettingsGet, screenshotPath, page,
  startTargetServer, fetchThroughHttpProxy,
  DEMO_EMAIL, SELECTORS,
} from './services.mjs';

const skip = skipReason;

let client;
let app;
let configPath;

const view = () => app.eval(page.view);
const proxyMode = () => gsettingsGet(app.paths.configHome, 'org.gnome.system.proxy', 'mode');

async function connect() {
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).status === '已连接', { what: '已连接', timeout: 20000 });
  assert.equal(proxyMode(), "'manual'");
  const engines = engineProcesses(configPath);
  assert.equal(engines.length, 1);
  return engines[0].pid;
}

before(async () => {
  if (skip) return;
  client = await startClient('ends', { engine: true });
  ({ app, configPath } = client);
});

after(async () => {
  if (client) await client.stop();
});

const heard = () => app.eval('return window.__heard || []');

test('an engine killed while connected is started again, three times a minute; past that the proxy mode is "none" and the page says why', { skip }, async () => {
  await signIn(app, client.controlPlane.base, DEMO_EMAIL);
  const target = await startTargetServer();
  let pid;
  try {
    pid = await connect();
    const url = `http://127.0.0.1:${target.port}/through-the-engine`;
    assert.equal((await fetchThroughHttpProxy(url)).body, 'target says hello');
    // what the host tells the page, as the page's own listeners hear it
    await app.eval('window.__KESTRAVA__.events.listen((e) => { (window.__heard ||= []).push(e); })');

    for (let attempt = 1; attempt <= 3; attempt++) {
      process.kill(pid, 'SIGKILL');
      const next = await waitFor(async () => {
        const engines = engineProcesses(configPath);
        return engines.length === 1 && engines[0].pid !== pid ? engines[0].pid : null;
      }, { what: `the engine started again (${attempt})`, timeout: 20000 });
      await waitFor(async () => (await heard()).some((e) => e.name === 'engine-restarted' && e.state.running)
        && (await heard()).filter((e) => e.name === 'engine-restarting').length === attempt,
      { what: `the restart told (${attempt})`, timeout: 20000 });
      const restarting = (await heard()).filter((e) => e.name === 'engine-restarting');
      assert.deepEqual(restarting.at(-1), { name: 'engine-restarting', attempt, reason: 'signal 9' });
      await waitFor(async () => (await view()).status === '已连接', { what: '已连接 again' });
      // the proxy stayed on the listener, and traffic flows through the new engine
      assert.equal(proxyMode(), "'manual'");
      const reply = await waitFor(() => fetchThroughHttpProxy(url).catch(() => null), { what: 'the new engine listener' });
      assert.equal(reply.body, 'target says hello');
      assert.deepEqual(await app.dialogs(), []);
      pid = next;
    }

    // past the bound: the proxy goes back and the page shows 未连接 with the engine's end
    process.kill(pid, 'SIGKILL');
    await waitFor(async () => !processRunning(pid), { what: `engine ${pid} to end` });
    const { v, shown } = await waitFor(async () => {
      const [now, boxes] = [await view(), await app.dialogs()];
      return now.sub.startsWith('引擎多次退出') && boxes.length ? { v: now, shown: boxes } : null;
    }, { what: '引擎多次退出 and a message box', timeout: 20000 });
    // the reason: how the engine ended, after its last complaints when it made any
    const ended = (await heard()).filter((e) => e.name === 'engine-ended');
    const reason = ended[0]?.state?.reason;
    assert.match(reason, /^(signal 9|[^]+ \(signal 9\))$/);
    assert.deepEqual(ended, [{
      name: 'engine-ended',
      state: { running: false, proxy_enabled: false, local_socks: null, local_http: null, reason },
    }]);
    assert.equal(v.status, '未连接');
    assert.equal(v.sub, `引擎多次退出：${reason}`);
    assert.equal(v.sw, false);
    assert.deepEqual(shown.map((d) => d.text), [`sing-box 多次意外退出，已停止重启：\n${reason}`]);
  } finally {
    await target.close();
  }
  assert.equal(proxyMode(), "'none'");
  assert.deepEqual(engineProcesses(configPath), []);
  await app.screenshot(screenshotPath('x4-engine-ended'));
  await app.dismissDialogs();

  // The next click starts a new engine and points the proxy at it again.
  const next = await connect();
  assert.notEqual(next, pid);
  await app.eval(page.click(SELECTORS.connectBtn));
  await waitFor(async () => (await view()).sub === '已断开', { what: '已断开' });
  await waitFor(async () => engineProcesses(configPath).length === 0, { what: 'the engine to stop' });
  assert.equal(proxyMode(), "'none'");
  assert.deepEqual(await app.dialogs(), []);
});
