// The engine's traffic beside the status, as the page shows it, in Chromium with the host
// double: the host's reports once a second (the traffic event) in the same units as the
// status icon, the totals asked for once a connection is made, and nothing shown while no
// connection shows as made (before it, during a restart of the engine, after a stop).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, traffic, until, untilView, useBrowser, waitStatus } from './harness.mjs';

const ui = useBrowser();

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * MB;
const report = (up, down, session) => ({
  name: 'traffic', up, down, session, today: session, month: session,
});
const connected = (p) => untilView(p, (v) => v.status === '已连接');

test('the speed and the connection\'s totals show while connected, in the status icon\'s units, and go with the connection', async () => {
  const p = await ui.open({ storage: signedIn() });
  await waitStatus(p, '未连接');
  // before a connection there is nothing to show, whatever comes
  await p.hostEvent(report(5, 6, { up: 7, down: 8 }));
  assert.equal(await traffic(p), null);

  await p.page.evaluate(({ up, down }) => {
    window.__host.traffic.session = { up, down };
  }, { up: 3 * KB, down: 12 * MB + MB / 2 });
  await p.page.click('#connectBtn');
  await connected(p);
  // the totals are asked for once the connection is made, before the first second comes
  await until(p.page, () => window.__trafficCalls.length === 1);
  assert.deepEqual(await traffic(p), {
    speed: '↓0 B/s ↑0 B/s',
    session: '本次 ↓12.5 MB ↑3 KB',
    spoken: ['下载 0 B/s，上传 0 B/s', '本次连接 下载 12.5 MB，上传 3 KB'],
  });

  const cases = [
    { up: 0, down: 1023, session: { up: 1023, down: 1024 }, speed: '↓1023 B/s ↑0 B/s', total: '本次 ↓1 KB ↑1023 B' },
    { up: 80 * KB + 512, down: 1258291 /* 1.2 MB */, session: { up: MB - 1, down: MB }, speed: '↓1.2 MB/s ↑80 KB/s', total: '本次 ↓1.0 MB ↑1023 KB' },
    // the widest figures still fit in the box beside the status
    { up: GB - 1, down: GB - 1, session: { up: Math.round(9999.9 * GB), down: Math.round(9999.9 * GB) }, speed: '↓1024.0 MB/s ↑1024.0 MB/s', total: '本次 ↓9999.9 GB ↑9999.9 GB' },
    { up: MB + MB / 4, down: 5 * GB / 2, session: { up: 999 * MB, down: 3 * GB }, speed: '↓2.5 GB/s ↑1.3 MB/s', total: '本次 ↓3.0 GB ↑999.0 MB' },
  ];
  for (const c of cases) {
    await p.hostEvent(report(c.up, c.down, c.session));
    assert.deepEqual(await traffic(p).then((t) => t && { speed: t.speed, session: t.session }),
      { speed: c.speed, session: c.total }, c.speed);
  }
  // what is not a report changes nothing
  for (const bad of [{ name: 'traffic', up: -1, down: 0, session: { up: 0, down: 0 } },
    { name: 'traffic', up: 1, down: 1, session: { up: '1', down: 0 } }, { name: 'traffic' }]) {
    await p.hostEvent(bad);
  }
  assert.equal((await traffic(p)).speed, '↓2.5 GB/s ↑1.3 MB/s');

  // an engine being started again shows no speed until it is connected again
  await p.hostEvent({ name: 'engine-restarting', attempt: 1, reason: 'signal 9' });
  await untilView(p, (v) => v.status === '连接中...');
  assert.equal(await traffic(p), null);
  await p.hostEvent(report(1, 2, { up: 3, down: 4 }));
  assert.equal(await traffic(p), null);
  await p.hostEvent({ name: 'engine-restarted', state: { running: true, proxy_enabled: true, local_socks: '127.0.0.1:2080', local_http: '127.0.0.1:2080' } });
  await connected(p);
  await p.hostEvent(report(1, 2, { up: 3, down: 4 }));
  assert.equal((await traffic(p)).session, '本次 ↓4 B ↑3 B');

  // disconnected: gone, and a late second brings it back no more
  await p.page.click('#connectBtn');
  await waitStatus(p, '已断开');
  assert.equal(await traffic(p), null);
  await p.hostEvent(report(1, 2, { up: 3, down: 4 }));
  assert.equal(await traffic(p), null);
  assert.deepEqual(await p.page.evaluate(() => window.__trafficCalls.map((c) => c.cmd)), ['traffic_totals']);
  assert.deepEqual(await p.consoleErrors(), []);
  await p.close();
});

test('a page loaded while the host\'s engine runs shows the seconds as they come', async () => {
  const p = await ui.open({ storage: signedIn(), hostState: { running: true, proxy: true } });
  await connected(p);
  assert.equal(await traffic(p), null);
  await p.hostEvent(report(2 * KB, 5 * KB, { up: 10 * KB, down: 20 * MB }));
  assert.deepEqual(await traffic(p), {
    speed: '↓5 KB/s ↑2 KB/s',
    session: '本次 ↓20.0 MB ↑10 KB',
    spoken: ['下载 5 KB/s，上传 2 KB/s', '本次连接 下载 20.0 MB，上传 10 KB'],
  });
  // A second that changes no figure shown (an idle connection) leaves the page as it is: no
  // layout and no paint once a second for nothing.
  await p.page.evaluate(() => {
    window.__trafficMutations = 0;
    new MutationObserver((m) => { window.__trafficMutations += m.length; })
      .observe(document.getElementById('statusTraffic'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await p.hostEvent(report(2 * KB + 100, 5 * KB + 100, { up: 10 * KB + 100, down: 20 * MB }));
  await p.hostEvent(report(0, 0, { up: 10 * KB + 100, down: 20 * MB }));
  assert.equal((await traffic(p)).speed, '↓0 B/s ↑0 B/s');
  const mutations = await p.page.evaluate(() => window.__trafficMutations);
  await p.hostEvent(report(0, 0, { up: 10 * KB + 100, down: 20 * MB }));
  await p.hostEvent(report(0, 0, { up: 10 * KB + 200, down: 20 * MB + 1 }));
  assert.equal(await p.page.evaluate(() => window.__trafficMutations), mutations);
  await p.close();
});
