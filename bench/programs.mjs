// Starting and observing the two programs of the benchmarks, the client's test build and the
// bare window, in exactly the same way: a private HOME, the driver socket polled every
// millisecond, then "wait_load" and "eval" over newline-delimited JSON.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { childrenOf, launchToEnd } from '../tests/support/driver.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The process ids of `pid` and of everything it started, its web view helpers among them.
export function processTree(pid) {
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) tree.push(...childrenOf(tree[i]));
  return tree;
}

// Memory of each process of `pid`'s tree, in kB: `kb`, the proportional set size (pages
// shared with other processes count in part, so the sum over the tree counts them once);
// `dirty`, the private dirty pages (the process's own heap, stacks and relocated library
// data), which, unlike the PSS, does not depend on what else runs on the machine.
export function pssKb(pid) {
  const out = [];
  for (const p of processTree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)[1]);
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      out.push({ pid: p, name, kb: field('Pss'), dirty: field('Private_Dirty') });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Peak resident set size of a process in kB (VmHWM), from /proc.
export function peakRssKb(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

function connectOnce(socketPath) {
  return new Promise((resolve) => {
    const s = net.createConnection(socketPath);
    s.once('connect', () => resolve(s));
    s.once('error', () => resolve(null));
  });
}

// Every request has a time limit (`limitMs`, default DRIVER_LIMIT_MS), and a program that
// ends or closes its socket fails what it was asked: a figure that cannot be taken fails with
// its reason instead of waiting for ever.
export const DRIVER_LIMIT_MS = 60000;

function requester(socket, what) {
  let buffer = '';
  let next = 1;
  const pending = new Map();
  const settle = (id) => {
    const waiter = pending.get(id);
    pending.delete(id);
    if (waiter) clearTimeout(waiter.timer);
    return waiter;
  };
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const reply = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      const waiter = settle(reply.id);
      if (waiter) reply.ok ? waiter.resolve(reply.value) : waiter.reject(new Error(reply.error));
    }
  });
  const failAll = () => {
    for (const id of [...pending.keys()]) settle(id).reject(new Error(`${what}: driver connection closed`));
  };
  socket.on('close', failAll);
  socket.on('error', failAll);
  return (op, fields = {}, limitMs = DRIVER_LIMIT_MS) => new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => {
      settle(id);
      reject(new Error(`${what}: no answer to "${op}" within ${limitMs / 1000} s`));
    }, limitMs);
    pending.set(id, { resolve, reject, timer });
    socket.write(JSON.stringify({ id, op, ...fields }) + '\n');
  });
}

// The environment of a program with a private HOME, XDG folders and runtime folder (made
// here), and GSettings on the keyfile backend in that HOME. The session bus is the one the
// benchmarks started for themselves (bench.mjs), so no other copy of the client answers on it.
export function privateEnv(home) {
  const dirs = ['.local/share', '.config', '.cache', 'runtime'].map((d) => path.join(home, d));
  for (const d of dirs) mkdirSync(d, { recursive: true, mode: 0o700 });
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dirs[0],
    XDG_CONFIG_HOME: dirs[1],
    XDG_CACHE_HOME: dirs[2],
    XDG_RUNTIME_DIR: dirs[3],
    GSETTINGS_BACKEND: 'keyfile',
  };
}

// How long a program may take from its spawn to an interactive sign-in view.
export const START_LIMIT_MS = 60000;

// Starts `binary` (with `args`) and resolves once the sign-in view of its page is
// interactive, with the time that took (ms, from just before the spawn). A program that ends,
// or is not interactive within START_LIMIT_MS, fails the start with what it wrote.
export async function start(binary, { home, env = {}, args = [] } = {}) {
  const ownHome = !home;
  home = home || mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-'));
  const socketPath = path.join(home, 'driver.sock');
  const environment = {
    ...privateEnv(home),
    KESTRAVA_TEST_DRIVER: socketPath,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    NO_AT_BRIDGE: '1',
    ...env,
  };
  rmSync(socketPath, { force: true });
  const name = path.basename(binary);
  const started = process.hrtime.bigint();
  const child = spawn(binary, args, { stdio: ['ignore', 'ignore', 'pipe'], env: environment });
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { errors = (errors + d).slice(-2000); });
  const elapsed = () => Number(process.hrtime.bigint() - started) / 1e6;
  const fail = (why) => new Error(`${name}: ${why}${errors ? `; it wrote: ${errors.trim()}` : ''}`);
  let socket = null;
  let request = null;
  const stop = async () => {
    socket?.destroy();
    const helpers = childrenOf(child.pid);
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await ended;
    }
    // The web view's helpers end by themselves once the program is gone; the next run
    // must not share the machine with them.
    for (let i = 0; i < 3000 && helpers.some(alive); i++) await sleep(5);
    if (ownHome) rmSync(home, { recursive: true, force: true });
  };
  try {
    while (!socket) {
      if (child.exitCode !== null || child.signalCode !== null) throw fail(`ended at start (${child.exitCode ?? child.signalCode})`);
      if (existsSync(socketPath)) socket = await connectOnce(socketPath);
      if (!socket) await sleep(1);
      if (!socket && elapsed() > START_LIMIT_MS) throw fail('no driver socket');
    }
    request = requester(socket, name);
    await request('wait_load', {}, START_LIMIT_MS);
    const interactive = `return document.readyState === 'complete' &&
      getComputedStyle(document.getElementById('loginView')).display === 'flex' &&
      typeof window.doLogin === 'function'`;
    while (!(await request('eval', { script: interactive }))) {
      if (elapsed() > START_LIMIT_MS) throw fail(`the sign-in view not interactive after ${START_LIMIT_MS / 1000} s`);
      await sleep(1);
    }
  } catch (e) {
    await stop();
    throw e.message.startsWith(`${name}:`) ? e : fail(e.message);
  }
  const startMs = elapsed();

  return {
    pid: child.pid,
    home,
    startMs,
    // `limitMs`: for scripts that may take longer than DRIVER_LIMIT_MS
    eval: (script, limitMs) => request('eval', { script }, limitMs),
    // one of the driver's other operations ("close", "window", ...)
    call: (op, fields = {}, limitMs) => request(op, fields, limitMs),
    // A later launch as the user makes it: it hands over to this copy, which shows its window.
    launchAgain: async () => {
      const later = await launchToEnd(binary, [], { ...environment, KESTRAVA_TEST_DRIVER: path.join(home, 'driver-later.sock') });
      if (later.code !== 0) throw fail(`a later launch ended with ${later.code ?? later.signal}: ${later.output.trim()}`);
    },
    stop,
  };
}
