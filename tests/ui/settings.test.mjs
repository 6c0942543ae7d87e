// The settings' switches and the connect at start, in Chromium against the host model: the
// start-up's plan names the node the last run ended connected through; a start at log-in waits
// for the network first and says so; the switches send each change and follow the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, shown, until, useBrowser } from './harness.mjs';

const ui = useBrowser();

const settingsCalls = (p) => p.page.evaluate(() => window.__settingsCalls.map((c) => c.cmd));
const startedWith = (p) => p.page.evaluate(() => window.__calls
  .filter((c) => c.cmd === 'start_singbox')
  .map((c) => JSON.parse(c.args.req.config_json).route.final));

const plans = [
  {
    name: 'auto_connect on, the last run ended connected: connects to that node',
    hostState: { settings: { start_at_login: false, auto_connect: true }, resumeNode: 'US-Seattle' },
    started: ['US-Seattle'],
  },
  {
    name: 'auto_connect off: stays disconnected',
    hostState: { settings: { start_at_login: false, auto_connect: false }, resumeNode: 'US-Seattle' },
    started: [],
  },
  {
    name: 'the last run ended disconnected: stays disconnected',
    hostState: { settings: { start_at_login: false, auto_connect: true }, resumeNode: null },
    started: [],
  },
  {
    name: 'a node the document no longer has: connects with the choice as it is',
    hostState: { settings: { start_at_login: false, auto_connect: true }, resumeNode: 'gone-node' },
    started: ['JP-Tokyo-01'],
  },
];

test('start-up: the plan decides whether the page connects, and to which node', async () => {
  for (const c of plans) {
    const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'JP-Tokyo-01' }), hostState: c.hostState });
    await shown(p, 'main');
    await until(p.page, () => window.__settingsCalls.some((call) => call.cmd === 'startup_plan'));
    if (c.started.length) {
      await until(p.page, () => window.__host.running && window.__host.proxy);
      assert.equal(await p.text('#statusSub'), `已连接 · ${c.started[0]}`, c.name);
    } else {
      // the plan's answer has been taken: nothing follows it
      await until(p.page, () => window.__calls.length === 1);
    }
    assert.deepEqual(await startedWith(p), c.started, c.name);
    assert.deepEqual(await p.alerts(), [], c.name);
    await p.close();
  }
});

test('start-up at log-in: waits for the network, saying so, then connects', async () => {
  const p = await ui.open({
    storage: signedIn(),
    hostState: { settings: { start_at_login: true, auto_connect: true }, resumeNode: 'US-Seattle', atLogin: true, network: false },
  });
  await shown(p, 'main');
  await until(p.page, () => document.getElementById('statusSub').textContent === '正在等待网络…');
  assert.deepEqual(await p.timers(), [1000]);
  await p.fireTimers();
  await until(p.page, () => window.__settingsCalls.filter((c) => c.cmd === 'network_state').length === 2);
  assert.deepEqual(await p.timers(), [2000], 'the wait doubles');
  assert.deepEqual(await startedWith(p), []);
  await p.page.evaluate(() => { window.__host.network = true; });
  await p.fireTimers();
  await until(p.page, () => window.__host.running && window.__host.proxy);
  assert.equal(await p.text('#statusSub'), '已连接 · US-Seattle');
  assert.deepEqual(await startedWith(p), ['US-Seattle']);
  await p.close();
});

test('the switches: each change is sent and the switch follows the host; a refused one goes back', async () => {
  const p = await ui.open({ storage: signedIn(), host: { set_settings: [{}, { reject: '磁盘已满' }] } });
  await shown(p, 'main');
  await until(p.page, () => window.__settingsCalls.some((c) => c.cmd === 'get_settings'));
  const read = (id) => p.page.evaluate((i) => {
    const s = document.getElementById(i);
    return { checked: s.checked, aria: s.getAttribute('aria-checked') };
  }, id);
  // the keyboard operates them: focus, then space
  await p.page.focus('#startAtLoginToggle');
  await p.page.keyboard.press('Space');
  await until(p.page, () => window.__host.settings.start_at_login === true);
  assert.deepEqual(await read('startAtLoginToggle'), { checked: true, aria: 'true' });
  await p.page.click('#autoConnectToggle + .slider');
  await until(p.page, () => window.__alerts.length === 1);
  assert.deepEqual(await read('autoConnectToggle'), { checked: false, aria: 'false' });
  assert.deepEqual(await p.alerts(), ['无法保存设置：磁盘已满']);
  assert.equal(await p.page.evaluate(() => window.__host.settings.auto_connect), false);
  assert.deepEqual((await settingsCalls(p)).filter((c) => c === 'set_settings').length, 2);
  await p.close();
});
