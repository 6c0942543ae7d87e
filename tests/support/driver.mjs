// Drives the real desktop program (the test build, build/src-host/kestrava-test) from node.
//
//   import { launch } from '../support/driver.mjs';
//   const app = await launch();              // private HOME and XDG folders, waits for the page
//   await app.eval('return document.title'); // body of an async function in the page's main world
//   await app.stop();                        // ends the process; app.restart() starts it again
//                                            // with the same folders (same web view storage)
//
// launch(options):
//   binary      program to start (default <repo>/build/src-host/kestrava-test, or the
//               KESTRAVA_TEST_BINARY environment variable)
//   env         extra environment variables for the program (passed through as given)
//   home        folder to use as the private HOME (default: a new temp folder); HOME,
//               XDG_DATA_HOME (<home>/.local/share), XDG_CONFIG_HOME (<home>/.config) and
//               XDG_CACHE_HOME (<home>/.cache) all live below it
//   waitLoad    wait for the first page load, its scripts run, before resolving (default true)
//   args        the program's arguments (default none)
//
// The program listens on the Unix socket named by KESTRAVA_TEST_DRIVER and speaks
// newline-delimited JSON (the program's side: src-host/src/shell/gtk/driver_protocol.h):
// {"id":N,"op":"...",...} -> {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":"..."}. A failed op rejects with an Error whose message is the
// program's error text. The ops, as methods of the object launch() returns:
//   eval(script)             value of `script` run as the body of an async function in the
//                            page's main world (JSON result; throw/reject -> rejection)
//   screenshot(path)         PNG of the web view written to `path`
//   window()                 {visible, width, height, title, min_width, min_height,
//                             outer_width, outer_height, maximized} (inner size in logical px)
//   resize(width, height)    a real gtk_window_resize
//   close()                  a close request as the window manager sends it
//   dialogs()                [{title, text, modal}] of the message dialogs shown now
//   dismissDialogs()         answers them all
//   waitLoad()               resolves once the page has finished loading
//   navigate(url)            loads another address into the main window
//   call(op, fields)         any op by name
// and the helpers:
//   waitFor(fn, {timeout})   polls async fn until it returns a truthy value
//   stop()                   kills the process (SIGKILL: the program has no orderly exit)
//   restart()                stop(), then start again with the same folders
//   cleanup()                stop() and remove the private folders
//   alive()                  whether the process is still running
//   exited()                 {code, signal} once the process has ended, else null
//   environment              the environment the program was started with
//   paths                    {home, dataHome, configHome, cacheHome, socket}
//   output()                 what the program wrote to stdout/stderr so far
// and, by themselves, childrenOf(pid): the ids of the processes whose parent is `pid` (the
// web view's helper processes of the program), webProcesses(pid): those of them that are
// web processes, launchToEnd(binary, args, env): the program started once more, as a user
// starts it again, and waited for until it ends, and settles(promise, {timeout, what}): the
// promise, or a failure once the time has passed.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const defaultBinary =
  process.env.KESTRAVA_TEST_BINARY || path.join(root, 'build/src-host/kestrava-test');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// `promise`, or a failure naming `what` once `timeout` ms have passed.
export function settles(promise, { timeout = 15000, what = 'a promise' } = {}) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The process ids whose parent is `pid` (the web view's helper processes), from /proc.
export function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export function webProcesses(pid) {
  return childrenOf(pid).filter((child) => {
    try {
      return readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('WebKitWebProcess');
    } catch {
      return false; // gone meanwhile
    }
  });
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

class Client {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    let buffer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      buffer += chunk;
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, newline);
        buffer = buffer.slice(newline + 1);
        const reply = JSON.parse(line);
        const waiter = this.pending.get(reply.id);
        if (!waiter) continue;
        this.pending.delete(reply.id);
        if (reply.ok) waiter.resolve(reply.value);
        else waiter.reject(new Error(reply.error));
      }
    });
    const failAll = () => {
      for (const waiter of this.pending.values()) waiter.reject(new Error('driver connection closed'));
      this.pending.clear();
    };
    socket.on('close', failAll);
    socket.on('error', failAll);
  }

  request(op, fields = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.write(JSON.stringify({ id, op, ...fields }) + '\n');
    });
  }

  close() {
    this.socket.destroy();
  }
}

function connect(socketPath) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(socketPath);
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Starts `binary` with `args` and `env` and waits (generously) until it ends; a launch that
// has not ended by then is killed and fails the wait. Resolves to {code, signal, output}.
export async function launchToEnd(binary, args, env) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let ended = null;
  child.once('exit', (code, signal) => { ended = { code, signal }; });
  try {
    await waitFor(() => ended, { timeout: 20000, what: `${path.basename(binary)} ${args.join(' ')} to end` });
  } finally {
    if (!ended) child.kill('SIGKILL');
  }
  return { ...ended, output };
}

export async function launch(options = {}) {
  const binary = options.binary || defaultBinary;
  const home = options.home || mkdtempSync(path.join(os.tmpdir(), 'kestrava-home-'));
  const paths = {
    home,
    dataHome: path.join(home, '.local/share'),
    configHome: path.join(home, '.config'),
    cacheHome: path.join(home, '.cache'),
    socket: path.join(home, 'driver.sock'),
  };
  for (const dir of [paths.dataHome, paths.configHome, paths.cacheHome]) mkdirSync(dir, { recursive: true });

  let child = null;
  let client = null;
  let output = '';
  let exited = null;
  let environment = null;

  async function start() {
    exited = null;
    const env = environment = {
      ...process.env,
      HOME: paths.home,
      XDG_DATA_HOME: paths.dataHome,
      XDG_CONFIG_HOME: paths.configHome,
      XDG_CACHE_HOME: paths.cacheHome,
      GSETTINGS_BACKEND: 'keyfile',
      KESTRAVA_TEST_DRIVER: paths.socket,
      // Software rendering: Xvfb has no GPU.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
      NO_AT_BRIDGE: '1',
      ...(options.env || {}),
    };
    rmSync(paths.socket, { force: true });
    child = spawn(binary, options.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const mine = child;
    mine.stdout.on('data', (d) => { output += d; });
    mine.stderr.on('data', (d) => { output += d; });
    mine.on('exit', (code, signal) => { if (child === mine) exited = { code, signal }; });
    await waitFor(async () => {
      if (exited) throw new Error(`program ended at start (${JSON.stringify(exited)}): ${output}`);
      if (!existsSync(paths.socket)) return false;
      try {
        client = new Client(await connect(paths.socket));
        return true;
      } catch {
        return false;
      }
    }, { timeout: 30000, what: 'the test driver socket' });
    if (options.waitLoad !== false) {
      await client.request('wait_load');
      // The web view reports the load finished before the page's module scripts have all
      // been fetched and run; the page is ready once its document is complete.
      await waitFor(() => client.request('eval', { script: "return document.readyState === 'complete'" }),
        { interval: 5, what: 'the page to complete' });
    }
  }

  async function stop() {
    if (client) client.close();
    client = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      // The web view's helpers end by themselves once the program is gone; waiting for
      // them means that what they store (local storage) is on disk before a restart.
      const helpers = childrenOf(child.pid);
      const ending = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await ending;
      await waitFor(() => !helpers.some(running), { timeout: 15000, what: 'the web view helpers to end' });
    }
    child = null;
  }

  await start();

  const call = (op, fields) => {
    if (!client) return Promise.reject(new Error('program not running'));
    return client.request(op, fields);
  };
  return {
    paths,
    call,
    eval: (script) => call('eval', { script }),
    screenshot: (file) => call('screenshot', { path: file }),
    window: () => call('window'),
    resize: (width, height) => call('resize', { width, height }),
    close: () => call('close'),
    dialogs: () => call('dialogs'),
    dismissDialogs: () => call('dismiss_dialogs'),
    waitLoad: () => call('wait_load'),
    navigate: (url) => call('navigate', { url }),
    waitFor,
    alive: () => !!child && child.exitCode === null && child.signalCode === null,
    exited: () => exited,
    get environment() { return environment; },
    pid: () => child && child.pid,
    output: () => output,
    stop,
    async restart() {
      await stop();
      await start();
    },
    async cleanup() {
      await stop();
      if (!options.home) rmSync(paths.home, { recursive: true, force: true });
    },
  };
}
