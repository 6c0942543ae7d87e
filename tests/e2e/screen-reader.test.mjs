// What a screen reader reads of the real window (test build, WebKitGTK under Xvfb): the
// program on a session bus of the test's own, with its accessibility bus, read over AT-SPI by
// kestrava-atspi-tree. A signed-in user's stored list of 500 nodes: the list box with its name,
// its options numbered of 500, the chosen one selected; the proxy switch with its name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { launch, waitFor } from '../support/driver.mjs';
import { accessibilityBus, startSessionBus } from '../support/session_bus.mjs';
import { programBinary, root, skipReason } from './services.mjs';

const treeBinary = path.join(root, process.env.KESTRAVA_BUILD_DIR || 'build', 'tests/support/kestrava-atspi-tree');
const skip = skipReason || (!existsSync(treeBinary) && `${treeBinary} not built`);

const COUNT = 500;
const CHOSEN = 'US-301';

let bus;
let a11yBus;
let app;

function readTree() {
  return new Promise((resolve, reject) => {
    execFile(treeBinary, [String(app.pid())], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, AT_SPI_BUS_ADDRESS: a11yBus }, encoding: 'utf8', timeout: 30000 },
      (error, stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve(JSON.parse(stdout))));
  });
}

before(async () => {
  if (skip) return;
  bus = await startSessionBus();
  // the program and the reader on the accessibility bus of this bus, whatever the display names
  a11yBus = await accessibilityBus(bus.address);
  // the toolkit's accessibility bridge on, which the driver turns off by default
  app = await launch({
    binary: programBinary, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, AT_SPI_BUS_ADDRESS: a11yBus, NO_AT_BRIDGE: '0' },
  });
  const outbounds = Array.from({ length: COUNT }, (_, i) => ({ type: 'socks', tag: `${i % 2 ? 'US' : 'JP'}-${i}`, server: `10.0.1.${i % 250}` }));
  await app.eval(`
    localStorage.setItem('ks.apiBase', 'http://127.0.0.1:9');
    localStorage.setItem('ks.token', 'tok');
    localStorage.setItem('ks.selectedTag', ${JSON.stringify(CHOSEN)});
    localStorage.setItem('ks.subConfig', ${JSON.stringify(JSON.stringify({ outbounds }))});
    return true;`);
  await app.eval('location.reload(); return true;');
  await app.waitLoad();
  await waitFor(() => app.eval(`return document.getElementById('nodeCount')?.textContent === '显示 ${COUNT} / ${COUNT}'`),
    { what: 'the list' });
});

after(async () => {
  if (app) await app.cleanup();
  bus?.stop();
});

test('screen reader: the node list box, its size, the chosen row and the proxy switch, over AT-SPI', { skip }, async () => {
  const tree = await waitFor(async () => {
    const t = await readTree();
    return t.some((n) => n.role === 'list box') ? t : null;
  }, { what: 'the list box on the accessibility bus', timeout: 30000 });
  const [box] = tree.filter((n) => n.role === 'list box');
  assert.equal(box.name, '节点列表');
  const options = tree.filter((n) => n.role === 'list item' && n.depth === box.depth + 1);
  assert.ok(options.length > 0 && options.length < 100, `${options.length} rows made`);
  assert.ok(options.every((o) => o.setsize === COUNT), 'every row numbered of the whole list');
  assert.deepEqual(options.map((o) => o.posinset), options.map((_, i) => i + 1));
  // the chosen row is far down and not made yet: no row is selected
  assert.deepEqual(options.filter((o) => o.selected), []);
  assert.deepEqual(options[0].name.split(' ').slice(0, 4), ['🇯🇵', 'JP-0', 'socks', '·']);

  // focus from the keyboard and a key bring the rows around the chosen one into view
  await app.eval(`document.getElementById('nodeList').focus({ focusVisible: true }); return true;`);
  await app.eval(`document.getElementById('nodeList').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true })); return true;`);
  const after = await waitFor(async () => {
    const t = await readTree();
    return t.some((n) => n.role === 'list item' && n.selected) ? t : null;
  }, { what: 'the chosen row on the accessibility bus', timeout: 30000 });
  const chosen = after.filter((n) => n.role === 'list item' && n.selected);
  assert.deepEqual(chosen.map((o) => [o.name.split(' ')[1], o.posinset, o.setsize]), [[CHOSEN, 302, COUNT]]);

  const switches = after.filter((n) => n.name === '系统代理');
  assert.deepEqual(switches.map((n) => [n.role, n.checked]), [['toggle button', false]]);
  assert.equal(after.filter((n) => n.role === 'status bar').length >= 2, true, 'the status card and the count are live regions');
});
