// Starting and observing the two programs of the benchmarks, the client's test build and the
// bare window, in exactly the same way: a private HOME, the driver socket polled every
// millisecond, then "wait_load" and "eval" over newline-delimited JSON.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { childrenOf } from '../tests/support/driver.mjs';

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

function requester(socket) {
  let buffer = '';
  let next = 1;
  const pending = new Map();
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const reply = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      const waiter = pending.get(reply.id);
      pending.delete(reply.id);
      if (waiter) reply.ok ? waiter.resolve(reply.value) : waiter.reject(new Error(reply.error));
    }
  });
  return (op, fields = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    socket.write(JSON.stringify({ id, op, ...fields }) + '\n');
  });
}

// The environment of a program with a private HOME and XDG folders (made here) and GSettings
// on the keyfile backend in that HOME.
export function privateEnv(home) {
  const dirs = ['.local/share', '.config', '.cache'].map((d) => path.join(home, d));
  for (const d of dirs) mkdirSync(d, { recursive: true });
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dirs[0],
    XDG_CONFIG_HOME: dirs[1],
    XDG_CACHE_HOME: dirs[2],
    GSETTINGS_BACKEND: 'keyfile',
  };
}

// Starts `binary` (with `args`) and resolves once the sign-in view of its page is
// interactive, with the time that took (ms, from just before the spawn).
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
  const started = process.hrtime.bigint();
  const child = spawn(binary, args, { stdio: 'ignore', env: environment });
  let socket = null;
  for (let i = 0; !socket; i++) {
    if (child.exitCode !== null) throw new Error(`${binary} ended at start`);
    if (existsSync(socketPath)) socket = await connectOnce(socketPath);
    if (!socket) await sleep(1);
    if (i > 60000) throw new Error(`${binary}: no driver socket`);
  }
  const request = requester(socket);
  await request('wait_load');
  const interactive = `return document.readyState === 'complete' &&
    getComputedStyle(document.getElementById('loginView')).display === 'flex' &&
    typeof window.doLogin === 'function'`;
  while (!(await request('eval', { script: interactive }))) await sleep(1);
  const startMs = Number(process.hrtime.bigint() - started) / 1e6;

  return {
    pid: child.pid,
    home,
    startMs,
    eval: (script) => request('eval', { script }),
    async stop() {
      socket.destroy();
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
    },
  };
}
