// After a sleep or a change of network the host recovers the connection by itself: it tells the
// page as it begins (the page shows "恢复中" with the connecting look and holds its check of the
// engine, since a restart leaves a gap that is not the end), and then how it went, with the
// state it left. The page shows that state: connected again, with the proxy switch as the host
// now has it, or, when the connection could not be kept, "未连接" and the reason in a message
// box. The check's timer is held by the harness, so nothing depends on how long a step takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, waitStatus, statusCard, statusView as display, useBrowser } from './harness.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();

const CONNECTED = { status: '已连接 / 已连接 · auto', btn: '断开', kv: LISTENER, sw: true };

async function connected(opts = {}) {
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto' }), ...opts });
  await until(p.page, () => window.__calls.length >= 1);
  await waitStatus(p, '未连接');
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · auto');
  return p;
}

const cases = [
  {
    name: 'engine kept, its connections closed',
    how: { outcome: 'ok' },
    shown: CONNECTED,
    host: { running: true, proxy: true },
  },
  {
    name: 'engine started again',
    how: { outcome: 'restarted', reason: 'the node auto did not answer' },
    shown: CONNECTED,
    host: { running: true, proxy: true },
  },
  {
    name: 'proxy changed by the user meanwhile: connected, the switch off',
    how: { outcome: 'ok', userProxy: true },
    shown: { ...CONNECTED, sw: false },
    host: { running: true, proxy: false },
  },
  {
    name: 'failed: not connected, the reason told',
    how: { outcome: 'failed', reason: 'the engine did not answer; it could not be started again: boom' },
    shown: { status: '未连接 / 恢复失败', btn: '连接', kv: '—', sw: false },
    host: { running: false, proxy: false },
    alert: '休眠或网络变化后无法恢复连接，已断开：\nthe engine did not answer; it could not be started again: boom',
  },
];

test('a recovery shows "恢复中", then the state the host left', async () => {
  for (const c of cases) {
    const p = await connected();
    const sent = (await p.calls()).length;
    assert.deepEqual(await p.timers(), [3000], c.name);

    await p.recoveryBegins();
    await waitStatus(p, '恢复中');
    const card = await statusCard(p);
    assert.equal(card.status, '连接中...', c.name);
    assert.equal(card.dot, 'dot connecting', c.name);
    assert.deepEqual(await p.timers(), [], `no check while the host recovers (${c.name})`);

    await p.recoveryEnds(c.how);
    await waitStatus(p, c.shown.status.split(' / ')[1]);
    assert.deepEqual(await display(p), c.shown, c.name);
    assert.deepEqual(await p.host(), c.host, c.name);
    // the host has done all of it: the page sends nothing of its own
    assert.equal((await p.calls()).length, sent, c.name);
    if (c.alert) {
      await until(p.page, () => window.__alerts.length === 1);
      assert.deepEqual(await p.alerts(), [c.alert], c.name);
      assert.deepEqual(await p.timers(), [], `nothing left to check (${c.name})`);
    } else {
      assert.deepEqual(await p.alerts(), [], c.name);
      assert.deepEqual(await p.timers(), [3000], `checked again (${c.name})`);
    }
    await p.close();
  }
});

// A stop during the recovery is what the page shows: the host's late word does not bring the
// connection back on the screen.
test('a stop during a recovery stays a stop', async () => {
  const p = await connected();
  await p.recoveryBegins();
  await waitStatus(p, '恢复中');
  await p.page.click('#connectBtn');
  await waitStatus(p, '已断开');
  await p.recoveryEnds({ outcome: 'ok' });
  assert.deepEqual(await display(p), { status: '未连接 / 已断开', btn: '连接', kv: '—', sw: false });
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

// A check of the engine already under way when the recovery begins may find the gap of a
// restart: the host says it is recovering, and the gap is not taken for the end.
test('a check that finds a recovery under way waits for its outcome', async () => {
  const gap = { running: false, proxy_enabled: true, local_socks: null, local_http: null, recovering: true };
  const p = await connected({ host: { status: [{}, { hold: 'check', reply: gap }] } });
  const sent = (await p.calls()).length;
  await p.fireTimers();
  await until(p.page, (n) => window.__calls.length > n, sent);
  await p.recoveryBegins();
  await waitStatus(p, '恢复中');
  await p.release('check');
  await p.recoveryEnds({ outcome: 'restarted', reason: 'the engine did not answer' });
  await waitStatus(p, '已连接 · auto');
  assert.deepEqual(await display(p), CONNECTED);
  assert.deepEqual(await p.alerts(), []);
  assert.deepEqual((await p.calls()).slice(sent).map(({ cmd }) => cmd), ['status']);
  await p.close();
});
