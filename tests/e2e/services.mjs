// What the end-to-end journey runs against: the control-plane stand-in with a data file of
// its own, SOCKS node servers, a loopback target server, a private copy of the program
// with or without its engine, and readers for the engine processes and GNOME's proxy keys.
// The page is read and worked through tests/support/page_reader.mjs.
//
// Builds are taken from build/ (KESTRAVA_BUILD_DIR to change it); the program is the test
// build with its driver (KESTRAVA_TEST_BINARY overrides it, as in tests/support/driver.mjs).
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, waitFor } from '../support/driver.mjs';
import { SELECTORS, click, fillSignIn, inPage, readNodes, readView } from '../support/page_reader.mjs';
import { IDENTIFIER, LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';

export { SELECTORS, rowOf } from '../support/page_reader.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(root, process.env.KESTRAVA_BUILD_DIR || 'build');
export const programBinary =
  process.env.KESTRAVA_TEST_BINARY || path.join(build, 'src-host/kestrava-test');
export const engineBinary = path.join(build, 'tools/engine/sing-box');
const controlPlaneBinary = path.join(build, 'tools/control-plane/kestrava-control-plane');
const socksNodeBinary = path.join(build, 'tools/socks-node/kestrava-socks-node');
export const shotDir = path.join(root, 'test-output', 'e2e');

export const DEMO_EMAIL = 'demo@kestrava.test';
export const DEMO_PASSWORD = 'kestrava-demo';
// Same password as the demo account; its document address answers 404.
export const GONE_EMAIL = 'gone@kestrava.test';
export const NODE_TAGS = ['JP-Tokyo', 'US-LA', 'SG-Singapore'];

const missing = [programBinary, engineBinary, controlPlaneBinary, socksNodeBinary].filter((p) => !existsSync(p));
export const skipReason = missing.length ? `not built: ${missing.join(', ')}` : false;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts a stand-in and waits for its "listening on ..." first line.
function startService(binary, args, name) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let log = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { log += d; });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (\S+)\n/.exec(out);
      if (m) resolve({ child, address: m[1], log: () => log, stop: () => stopChild(child) });
    });
    child.once('exit', (code) => reject(new Error(`${name} ended at start (${code}): ${log}`)));
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    child.once('exit', r);
    child.kill('SIGTERM');
  });
}

// A node on loopback answers a delay test within a millisecond, and the engine reports a
// delay of 0 ms as a failed test (503), as sing-box does: a node that a recovery or a test
// measures through is given a round trip of a few milliseconds with these options.
export const MEASURABLE_NODE = ['--delay-ms', '5'];

// `args`: more of the node server's options (--delay-ms N, --fail, --fail-first N).
export async function startSocksNode(tag, args = []) {
  const node = await startService(socksNodeBinary, ['--listen', '127.0.0.1:0', '--name', tag, ...args], tag);
  return { ...node, tag, port: Number(node.address.split(':').pop()) };
}

// The answerer of the engine stand-in's delay tests (KESTRAVA_STANDIN_TEST_TARGET): every
// request answered 204 on loopback.
export function startAnswerer() {
  return startService(socksNodeBinary, ['--listen', '127.0.0.1:0', '--answer-http'], 'answerer');
}

// The demo account from the demo data file, its nodes pointed at the given node servers,
// and a second account whose document address answers 404.
export function writeDataFile(dir, nodes) {
  const demo = JSON.parse(readFileSync(path.join(root, 'tools/control-plane/demo-data.json'), 'utf8'));
  const account = demo.accounts.find((a) => a.email === DEMO_EMAIL);
  for (const out of account.subscription.outbounds) {
    const node = nodes.find((n) => n.tag === out.tag);
    if (node) out.server_port = node.port;
  }
  const gone = {
    email: GONE_EMAIL,
    username: 'gone',
    password_hash: account.password_hash,
    subscription_reply: { status: 404, body: 'gone' },
  };
  const file = path.join(dir, 'control-plane.json');
  writeFileSync(file, JSON.stringify({ ...demo, accounts: [account, gone] }));
  return file;
}

export async function startControlPlane(dataFile, port = 0) {
  const cp = await startService(controlPlaneBinary, ['--data', dataFile, '--port', String(port)], 'control plane');
  return { ...cp, base: cp.address };
}

// A plain http server on loopback: the destination of proxied requests.
export function startTargetServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end('target says hello');
    });
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, port: server.address().port, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// A loopback TCP server that sends `chunk` bytes every `everyMs` to each connection until
// that connection ends, and reads whatever it is sent.
export function startStreamer({ chunk = 64 * 1024, everyMs = 20 } = {}) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    const timer = setInterval(() => socket.write(Buffer.alloc(chunk, 0x78)), everyMs);
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      sockets.delete(socket);
    });
    socket.resume();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => {
        for (const socket of sockets) socket.destroy();
        return new Promise((r) => server.close(r));
      },
    }));
  });
}

// A TCP connection to 127.0.0.1:`port` through the engine's HTTP listener (CONNECT), once the
// listener has answered that the tunnel is up.
export function tunnelThroughListener(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(LISTENER_PORT, LISTENER_HOST, () => {
      socket.write(`CONNECT 127.0.0.1:${port} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    });
    let head = Buffer.alloc(0);
    const onData = (data) => {
      head = Buffer.concat([head, data]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      socket.off('error', reject);
      socket.pause();
      const status = head.subarray(0, end).toString('latin1');
      if (!/^HTTP\/1\.[01] 200/.test(status)) {
        socket.destroy();
        reject(new Error(`the listener refused the tunnel: ${status}`));
        return;
      }
      if (end + 4 < head.length) socket.unshift(head.subarray(end + 4));
      resolve(socket);
    };
    socket.on('data', onData);
    socket.once('error', reject);
  });
}

// A GET of an absolute address through the engine's HTTP listener.
export function fetchThroughHttpProxy(url) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: LISTENER_HOST, port: LISTENER_PORT, path: url, method: 'GET', headers: { host: new URL(url).host } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('proxy request timed out')));
    req.end();
  });
}

// The same through the engine's SOCKS5 side, with the name resolved by the proxy. Not
// synchronous: the target server answers from this same process.
export function fetchThroughSocks(url) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '10', '--socks5-hostname', LISTENER, url], { encoding: 'utf8' },
      (error, stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve(stdout)));
  });
}

export function portInUse(port) {
  return new Promise((resolve) => {
    const s = net.createConnection({ host: LISTENER_HOST, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A private copy of the program; with `engine`, the engine stand-in in its binaries/ folder.
export function privateProgram(dir, { engine }) {
  const program = path.join(dir, path.basename(programBinary));
  copyFileSync(programBinary, program);
  if (engine) {
    mkdirSync(path.join(dir, 'binaries'));
    copyFileSync(engineBinary, path.join(dir, 'binaries/sing-box'));
  }
  return program;
}

function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

export function processRunning(pid) {
  const st = procStat(pid);
  return !!st && st.state !== 'Z';
}

export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  } catch {
    return null;
  }
}

// Engine processes ("<...>/sing-box run -c <config>") that are alive, with their parents.
// `configPath` keeps the search to the engines of one test's data folder.
export function engineProcesses(configPath) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    const argv = commandLine(pid);
    if (!argv || argv.length !== 4 || path.basename(argv[0]) !== 'sing-box') continue;
    if (argv[1] !== 'run' || argv[2] !== '-c' || argv[3] !== configPath) continue;
    const st = procStat(pid);
    if (st && st.state !== 'Z') found.push({ pid, ppid: st.ppid, argv });
  }
  return found;
}

export function killEngines(configPath) {
  for (const { pid } of engineProcesses(configPath)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

// GNOME's proxy keys as the program's own environment sees them (keyfile backend).
// The program has ended the way a quit ends it: status 0, the engine it ran gone, no engine left
// on its configuration, and the user's proxy settings as `settings`.
export async function assertQuitCleanly(app, { engine, configPath, settings, timeout }) {
  await waitFor(() => app.exited(), { what: 'the program to end', timeout });
  assert.deepEqual(app.exited(), { code: 0, signal: null }, app.output());
  assert.equal(processRunning(engine), false);
  assert.deepEqual(engineProcesses(configPath), []);
  assert.deepEqual(proxySettings(app.paths.configHome), settings);
}

export function gsettingsGet(configHome, schema, key) {
  return execFileSync('gsettings', ['get', schema, key], {
    encoding: 'utf8',
    env: { ...process.env, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: configHome },
  }).trim();
}

// The schema of GNOME's proxy settings; each kind of proxy has one of its own below it
// (`${PROXY_SCHEMA}.http`).
export const PROXY_SCHEMA = 'org.gnome.system.proxy';
// Every GNOME proxy key that the program records before it switches the proxy on.
const PROXY_KEYS = [
  ...['mode', 'ignore-hosts', 'autoconfig-url', 'use-same-proxy'].map((key) => [PROXY_SCHEMA, key]),
  ...['http', 'https', 'socks'].flatMap((kind) => [[`${PROXY_SCHEMA}.${kind}`, 'host'], [`${PROXY_SCHEMA}.${kind}`, 'port']]),
];

// Those keys as `gsettings get` shows them, by "<schema> <key>".
export function proxySettings(configHome) {
  return Object.fromEntries(PROXY_KEYS.map(([schema, key]) => [`${schema} ${key}`, gsettingsGet(configHome, schema, key)]));
}

// GNOME proxy settings of the user's own (a manual proxy and an ignore list), set in the
// keyfile below `home` before the program first starts: a `prepare` for startClient.
export function setUsersOwnProxy(home) {
  const configHome = path.join(home, '.config');
  mkdirSync(configHome, { recursive: true });
  for (const [schema, key, value] of [
    [`${PROXY_SCHEMA}.http`, 'host', 'corp.example'],
    [`${PROXY_SCHEMA}.http`, 'port', '3128'],
    [PROXY_SCHEMA, 'ignore-hosts', "['localhost', '127.0.0.0/8', '::1', 'intranet.corp.example']"],
    [PROXY_SCHEMA, 'mode', 'manual'],
  ]) {
    execFileSync('gsettings', ['set', schema, key, value], {
      env: { ...process.env, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: configHome },
    });
  }
}

export function removeDir(dir) {
  if (dir) rmSync(dir, { recursive: true, force: true });
}

export function screenshotPath(name) {
  mkdirSync(shotDir, { recursive: true });
  return path.join(shotDir, `${name}.png`);
}

// The program and the services of one test file: a private copy of the program (with the
// engine stand-in in its binaries/ folder when `engine`), its own HOME, the three node
// servers and a control plane serving `dataFile(work, nodes)`. `prepare(work, home)` runs before
// the program starts (a test's own engine in place) and may return environment variables
// for the program; `env` is added to the program's environment as well. `program` is the
// private copy's path.
// `stop()` ends all of it, the engines the program started included: they outlive it.
// `nodeArgs`: more options of each node server, by tag.
export async function startClient(name, { engine = false, dataFile = writeDataFile, prepare, env, nodeArgs = {} } = {}) {
  const c = {
    work: tempDir(`kestrava-e2e-${name}-`),
    home: tempDir(`kestrava-e2e-${name}-home-`),
    nodes: [],
    controlPlane: null,
    app: null,
  };
  c.configPath = path.join(c.home, '.local/share', IDENTIFIER, 'config.json');
  c.stop = async () => {
    try {
      if (c.app) await c.app.cleanup();
    } finally {
      killEngines(c.configPath);
      for (const n of c.nodes) await n.stop();
      if (c.controlPlane) await c.controlPlane.stop();
      removeDir(c.home);
      removeDir(c.work);
    }
  };
  try {
    for (const tag of NODE_TAGS) c.nodes.push(await startSocksNode(tag, nodeArgs[tag]));
    c.controlPlane = await startControlPlane(dataFile(c.work, c.nodes));
    const program = c.program = privateProgram(c.work, { engine });
    const prepared = prepare ? prepare(c.work, c.home) : undefined;
    c.app = await launch({ binary: program, home: c.home, env: { ...env, ...prepared } });
  } catch (e) {
    await c.stop();
    throw e;
  }
  return c;
}

// Signs in from the sign-in view and waits for the main view.
export async function signIn(app, base, email) {
  await waitFor(async () => (await app.eval(page.view)).login === 'flex', { what: 'the sign-in view' });
  await app.eval(page.signIn(base, email, DEMO_PASSWORD));
  await waitFor(async () => (await app.eval(page.view)).main === 'flex', { what: 'the main view', timeout: 30000 });
}

// Chooses `tag` in the node list and connects, waiting for "已连接 · <tag>".
export async function connectTo(app, tag) {
  await app.eval(`window.selectNode(${JSON.stringify(tag)})`);
  await app.eval(page.click(SELECTORS.connectBtn));
  const line = `已连接 · ${tag}`;
  await waitFor(async () => (await app.eval(page.view)).sub === line, { what: line, timeout: 20000 });
}

// Ends the client and its engines first (the program's end waits for its children), then
// each of `others` (its stop() or close()), whatever fails before.
export async function stopAll(client, ...others) {
  try {
    if (client) {
      killEngines(client.configPath);
      await client.stop();
    }
  } finally {
    for (const other of others) {
      if (other) await (other.stop ?? other.close).call(other);
    }
  }
}

// Waits until the page shows a failed start, and returns its view: the status reads "未连接"
// and the proxy switch is off.
export async function failedStartView(app) {
  const v = await waitFor(async () => {
    const now = await app.eval(page.view);
    return now.sub === '启动失败' ? now : null;
  }, { what: '启动失败' });
  assert.equal(v.status, '未连接');
  assert.equal(v.sw, false);
  return v;
}

// Waits for the program's message boxes and returns them.
export function messageBoxes(app) {
  return waitFor(async () => {
    const d = await app.dialogs();
    return d.length ? d : null;
  }, { what: 'a message box', timeout: 20000 });
}

// Page helpers: the body of an async function run in the page by the driver.
export const page = {
  click: (selector) => `return ${inPage(click, selector)}`,
  signIn: (base, email, password) => `return ${inPage(fillSignIn, base, email, password)}`,
  // readView's record with the rows' tags (`nodes`) and the marked one (`selected`)
  view: `const { tags, selected } = ${inPage(readNodes)};
    return { ...${inPage(readView)}, nodes: tags, selected };`,
};
