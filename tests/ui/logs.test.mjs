// The log view, in Chromium with the host double: the engine's lines read when the view is
// shown and then with each second of traffic, only the new ones each time; the level chosen
// sent to the host; the host's own log as the other source; the filter; copying what is
// shown; nothing read while another view shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, until, untilView, useBrowser } from './harness.mjs';

const ui = useBrowser();

const at = new Date(2026, 11, 18, 3, 4, 5).getTime();
const logCalls = (p) => p.page.evaluate(() => window.__trafficCalls.filter((c) => c.cmd === 'read_logs' || c.cmd === 'set_log_level'));
const shownLines = (p) => p.page.evaluate(() => [...document.querySelectorAll('#logList .log-line')].map((l) => l.textContent));
const count = (p) => p.page.evaluate(() => document.getElementById('logCount').textContent);
const second = (p) => p.hostEvent({ name: 'traffic', up: 0, down: 0, session: { up: 0, down: 0 }, today: { up: 0, down: 0 }, month: { up: 0, down: 0 } });
const addLines = (p, lines) => p.page.evaluate((l) => window.__host.engineLog.push(...l), lines);

test('the log view: the engine\'s lines as they come, the level, the host\'s own log, the filter and the copy', async () => {
  const p = await ui.open({ storage: signedIn(), hostState: { running: true, proxy: true } });
  await untilView(p, (v) => v.status === '已连接');
  await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await addLines(p, [
    { seq: 1, at, level: 'info', text: 'inbound/mixed[in]: tcp server started at 127.0.0.1:2080' },
    { seq: 2, at, level: 'error', text: 'outbound/JP-1: dial tcp: connection refused' },
  ]);
  await p.page.evaluate(() => {
    window.__host.hostLog = ['2026-12-18 03:00:00 the proxy settings could not be put back: denied'];
  });
  // nothing is read while the home view shows
  await second(p);
  assert.deepEqual(await logCalls(p), []);

  await p.page.click('#tabLogs');
  await until(p.page, () => document.querySelectorAll('#logList .log-line').length === 2);
  assert.deepEqual(await shownLines(p), [
    '03:04:05 INFO inbound/mixed[in]: tcp server started at 127.0.0.1:2080',
    '03:04:05 ERROR outbound/JP-1: dial tcp: connection refused',
  ]);
  assert.equal(await count(p), '显示 2 / 2');
  assert.equal(await p.page.evaluate(() => document.querySelector('#logList .log-line.error') !== null), true);

  // each second asks for the lines after the last one it has
  await addLines(p, [{ seq: 3, at, level: 'warn', text: 'dns: exchange failed' }]);
  await second(p);
  await until(p.page, () => document.querySelectorAll('#logList .log-line').length === 3);
  assert.deepEqual((await logCalls(p)).map((c) => c.args), [{ after: 0 }, { after: 2 }]);

  // the level goes to the host; the lines read after it follow
  await p.page.selectOption('#logLevel', 'debug');
  await until(p.page, () => window.__host.logLevel === 'debug');
  assert.deepEqual((await logCalls(p)).filter((c) => c.cmd === 'set_log_level').map((c) => c.args), [{ level: 'debug' }]);

  // the filter, words all counting
  for (const [query, want] of [['jp-1 refused', 1], ['dns', 1], ['nothing-like-it', 0], ['', 3]]) {
    await p.page.fill('#logSearch', query);
    assert.equal((await shownLines(p)).filter((l) => l !== '没有匹配的日志').length, want, query);
  }
  await p.page.fill('#logSearch', 'outbound');
  // the copy takes the lines shown, as they read
  await p.page.click('#logCopy');
  await until(p.page, () => document.getElementById('logCount').textContent.startsWith('已复制'));
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), '03:04:05 ERROR outbound/JP-1: dial tcp: connection refused');
  await p.page.fill('#logSearch', '');

  // the host's own log, the level not its business
  await p.page.selectOption('#logSource', 'host');
  assert.deepEqual(await shownLines(p), ['2026-12-18 03:00:00 the proxy settings could not be put back: denied']);
  assert.equal(await p.page.evaluate(() => document.getElementById('logLevel').disabled), true);

  // another view: the seconds read nothing
  await p.page.click('#tabHome');
  const before = (await logCalls(p)).length;
  await second(p);
  assert.equal((await logCalls(p)).length, before);
  assert.deepEqual(await p.alerts(), []);
  await p.close();
});

test('with nothing logged the view says so', async () => {
  const p = await ui.open({ storage: signedIn() });
  await untilView(p, (v) => v.status === '未连接');
  await p.page.focus('#tabHome');
  await p.page.keyboard.press('End');
  await until(p.page, () => !document.getElementById('logsPanel').hidden);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'tabLogs');
  await until(p.page, () => window.__trafficCalls.some((c) => c.cmd === 'read_logs'));
  assert.deepEqual(await shownLines(p), ['暂无日志']);
  assert.equal(await count(p), '');
  await p.close();
});
