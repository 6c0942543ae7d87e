// Random schedules of clicks against a model of the host, with every host and control-plane
// reply held and released in random order and some of them failing, an engine that may end by
// itself (the host puts the proxy back, and mostly tells the page), and time that passes now
// and then (the page's timers of a second or more fire: the engine check while connected, the
// time limits of requests still held). When a schedule has settled the page must show what
// the host does (status line, dot, button, marked row, SOCKS row, proxy switch, the node the
// engine routes through), and every sign-out must have left no engine, the proxy off, only
// "ks.apiBase" stored and an empty password field.
//
// A schedule runs inside the page: the host double and a control plane on `fetch` are set up
// before the page's script, and the scheduler clicks the real elements. A failing seed prints
// its schedule; MODEL_SEEDS=first-last runs other seeds (MODEL_SEEDS=17-17 replays one).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, CP } from './harness.mjs';
import { hostModel } from '../support/host_model.mjs';
import { callSource, readRows, readView, SELECTORS } from '../support/page_reader.mjs';
import { LISTENER } from '../support/product.mjs';

const ui = useBrowser();

const [FIRST, LAST] = (process.env.MODEL_SEEDS || '1-300').split('-').map(Number);

// Runs in the page before its script; does nothing unless the address carries a seed. The
// host's commands take effect through the host model; what the page shows is read with the
// page reader's functions.
function modelWorld({ hostModel, readView, readRows, selectors, listener, CP }) {
  const seed = new URLSearchParams(location.search).get('seed');
  if (seed === null) return;

  // mulberry32: a small generator, so that a seed replays the same schedule
  let t = Number(seed) >>> 0;
  const rnd = () => {
    t = (t + 0x6d2b79f5) >>> 0;
    let x = Math.imul(t ^ (t >>> 15), 1 | t);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
  const chance = (p) => rnd() < p;
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];

  const DOCS = {
    A: {
      outbounds: [
        { type: 'direct', tag: 'direct' },
        { type: 'vless', tag: 'JP-Tokyo-01', server: 'jp1.example.net' },
        { type: 'urltest', tag: 'auto', outbounds: ['JP-Tokyo-01', 'US-Seattle'] },
        { type: 'trojan', tag: 'US-Seattle', server: 'us1.example.net' },
      ],
      route: { final: 'direct' },
    },
    B: {
      outbounds: [
        { type: 'vless', tag: 'SG-1', server: 'sg.example.net' },
        { type: 'urltest', tag: 'auto', outbounds: ['SG-1'] },
        { type: 'trojan', tag: 'JP-Tokyo-01', server: 'jp2.example.net' },
        { type: 'direct', tag: 'direct' },
      ],
      route: { final: 'direct' },
    },
  };

  const log = [];
  const held = []; // replies waiting for the scheduler: { label, release }
  const strands = { engine: [], proxy: [] }; // host commands, applied in the order issued

  // The host as a page load finds it: idle, an engine left by an earlier load, or the proxy on.
  const before = pick(['idle', 'idle', 'engine', 'proxy']);
  const storedTag = before === 'engine' ? pick(['US-Seattle', 'JP-Tokyo-01']) : pick(['', 'US-Seattle']);
  const model = hostModel(listener, {
    running: before === 'engine',
    proxy: before !== 'idle',
    final: before === 'engine' ? storedTag : null,
  });
  const { host } = model;
  const cached = chance(0.8);
  localStorage.clear();
  localStorage.setItem('ks.apiBase', CP);
  localStorage.setItem('ks.token', 'tok-0');
  localStorage.setItem('ks.user', JSON.stringify({ username: 'u0' }));
  if (cached) localStorage.setItem('ks.subConfig', JSON.stringify(DOCS.A));
  if (storedTag) localStorage.setItem('ks.selectedTag', storedTag);
  log.push(`load: host ${JSON.stringify(host)}; stored token tok-0, ${cached ? 'doc A' : 'no doc'}, tag "${storedTag}"`);

  // Each command's fate is drawn when it is issued; its effect happens when it is released.
  const commands = {
    start_singbox(args) {
      const final = JSON.parse(args.req.config_json).route?.final ?? null;
      const fate = chance(0.15) ? pick(['before-lock', 'at-spawn']) : 'ok';
      return {
        label: `start_singbox(${final}) ${fate}`,
        apply() {
          if (fate === 'before-lock') throw 'write config.json: denied';
          if (fate === 'at-spawn') {
            model.engineStops();
            throw 'failed to start sing-box (binaries/sing-box): denied';
          }
          return model.commands.start_singbox(args);
        },
      };
    },
    stop_singbox() {
      return {
        label: 'stop_singbox',
        apply: () => model.commands.stop_singbox(),
      };
    },
    // A switch-off that the host cannot make leaves the proxy on whatever the page does, so
    // only switch-ons fail here; what the page shows after a failed switch-off has its own cases.
    set_system_proxy(args) {
      const fails = args.enable === true && chance(0.15);
      return {
        label: `set_system_proxy(${args.enable})${fails ? ' fails' : ''}`,
        apply() {
          if (fails) throw 'settings could not be saved';
          return model.commands.set_system_proxy(args);
        },
      };
    },
  };
  const STRAND = { start_singbox: 'engine', stop_singbox: 'engine', set_system_proxy: 'proxy' };

  const invoke = (cmd, args) => {
    if (cmd === 'status') {
      // answered at once by the host, without waiting behind other commands
      const snapshot = model.commands.status();
      return new Promise((resolve) => {
        held.push({ label: `status ${JSON.stringify(snapshot)}`, release: () => resolve(snapshot) });
      });
    }
    if (!commands[cmd]) return Promise.reject(`command ${cmd} not found`);
    const c = commands[cmd](args || {});
    return new Promise((resolve, reject) => {
      strands[STRAND[cmd]].push({
        label: c.label,
        release() {
          try {
            resolve(c.apply());
          } catch (e) {
            reject(e);
          }
        },
      });
    });
  };
  // The host's word of its engine's end reaches the page's listeners when the host gives it.
  const listeners = [];
  window.__KESTRAVA__ = {
    events: { listen: (listener) => listeners.push(listener) },
    core: { invoke, commands: model.bridgeCommands(invoke) },
  };

  // The control plane. Tokens handed out by sign-ins, and the one the page must hold now.
  let tokens = 0;
  let currentToken = 'tok-0';
  const json = (status, body) =>
    new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
  const answers = {
    'POST /api/v1/auth/login': () => {
      if (chance(0.15)) return { text: '401', res: () => json(401, { detail: 'wrong password' }) };
      const token = `tok-${++tokens}`;
      return {
        text: token,
        res: () => {
          currentToken = token;
          return json(200, { access_token: token, user: { username: `u${tokens}` } });
        },
      };
    },
    'GET /api/v1/me/subscription': () =>
      chance(0.15)
        ? { text: '500', res: () => json(500, { detail: 'subscription refused' }) }
        : { text: 'ok', res: () => json(200, { formats: { singbox: { url: `${CP}/sub/doc` } } }) },
    'GET /sub/doc': () => {
      if (chance(0.15)) return { text: '503', res: () => json(503, {}) };
      const name = pick(['A', 'A', 'B']);
      return { text: `doc ${name}`, res: () => json(200, DOCS[name]) };
    },
    'GET /api/v1/me/profile': () => {
      const status = pick([200, 200, 200, 200, 401, 500]);
      return { text: String(status), res: () => json(status, status === 200 ? {} : { detail: 'no' }) };
    },
  };
  window.fetch = (input, init = {}) => {
    const url = new URL(String(input));
    // latency probes are answered at once: they touch neither the host nor the storage
    if (url.origin !== CP) return Promise.resolve(new Response(null, { status: 204 }));
    const key = `${init.method || 'GET'} ${url.pathname}`;
    const answer = answers[key] ? answers[key]() : { text: '404', res: () => json(404, {}) };
    return new Promise((resolve, reject) => {
      const entry = { label: `${key} → ${answer.text}`, release: () => resolve(answer.res()) };
      held.push(entry);
      // a request whose time limit is up is abandoned, as the web view's fetch abandons it
      init.signal?.addEventListener('abort', () => {
        const i = held.indexOf(entry);
        if (i >= 0) held.splice(i, 1);
        log.push(`${key} aborted`);
        reject(init.signal.reason);
      });
    });
  };

  // Whatever goes wrong in the page's own code counts, beyond the failures it reports itself.
  const pageErrors = [];
  window.addEventListener('error', (e) => pageErrors.push(`error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    if (r instanceof TypeError || r instanceof ReferenceError || r instanceof RangeError) {
      pageErrors.push(`unhandled ${r.name}: ${r.message}`);
    }
  });

  const $ = (id) => document.getElementById(id);
  const shown = (id) => $(id).style.display === 'flex';
  const violations = [];

  // Each sign-out is checked when its sign-in view appears: the clean-up is over by then.
  let loginShownBefore = null;
  const signOutCheck = () => {
    const now = shown('loginView');
    if (now && loginShownBefore === false) {
      const where = `at sign-out (${log.length} steps)`;
      if (host.running) violations.push(`${where}: an engine runs`);
      if (host.proxy) violations.push(`${where}: the proxy is on`);
      const stored = JSON.stringify({ ...localStorage });
      if (stored !== JSON.stringify({ 'ks.apiBase': CP })) violations.push(`${where}: storage holds ${stored}`);
      if ($('password').value !== '') violations.push(`${where}: the password field is not empty`);
      log.push('-- signed out');
    }
    loginShownBefore = now;
  };

  const releasable = () => [...held, ...['engine', 'proxy'].filter((s) => strands[s].length).map((s) => ({
    label: `host ${strands[s][0].label}`,
    release: () => strands[s].shift().release(),
  }))];

  function releaseOne() {
    const options = releasable();
    const chosen = pick(options);
    const i = held.indexOf(chosen);
    if (i >= 0) held.splice(i, 1);
    log.push(`release ${chosen.label}`);
    chosen.release();
  }

  function userAction() {
    if (shown('loginView')) {
      if ($('loginBtn').disabled) return;
      $('email').value = 'next@example.com';
      $('password').value = 'pw';
      log.push('click 登录');
      $('loginBtn').click();
      return;
    }
    const rows = [...document.querySelectorAll('#nodeList .node-row')];
    const choices = ['连接', '连接', '连接', 'switch', 'switch', '刷新', '退出'];
    if (rows.length) choices.push('node', 'node');
    const what = pick(choices);
    if (what === '连接') {
      log.push(`click ${$('connectBtn').textContent}`);
      $('connectBtn').click();
    } else if (what === 'node') {
      const row = pick(rows);
      log.push(`click node ${row.dataset.tag}`);
      row.click();
    } else if (what === 'switch') {
      log.push(`click switch to ${!$('sysProxyToggle').checked ? 'on' : 'off'}`);
      $('sysProxyToggle').click();
    } else if (what === '刷新') {
      log.push('click 🔄 刷新订阅');
      [...document.querySelectorAll('button')].find((b) => b.textContent.includes('刷新订阅')).click();
    } else {
      log.push('click 退出');
      [...document.querySelectorAll('button')].find((b) => b.textContent === '退出').click();
    }
  }

  // One turn of the event loop without the clamping of nested timers.
  const channel = new MessageChannel();
  const turn = () => new Promise((resolve) => {
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
  const turns = async (n) => {
    for (let i = 0; i < n; i++) {
      await turn();
      signOutCheck();
    }
  };

  function checkSettled() {
    const where = 'settled';
    const v = readView(selectors);
    if ((v.main === 'flex') === (v.login === 'flex')) violations.push(`${where}: not exactly one view shown`);
    if (v.login === 'flex') {
      if (host.running) violations.push(`${where}: sign-in view while an engine runs`);
      if (host.proxy) violations.push(`${where}: sign-in view while the proxy is on`);
      const st = { ...localStorage };
      for (const k of ['ks.subConfig', 'ks.selectedTag']) if (k in st) violations.push(`${where}: ${k} stored after sign-out`);
      if ('ks.token' in st && st['ks.token'] !== currentToken) violations.push(`${where}: token ${st['ks.token']} of an ended session stored`);
      return;
    }
    const seen = { line: v.status, sub: v.sub, dot: v.dot, btn: `${v.btn} (${v.btnCls})`, kv: v.kv, sw: v.sw };
    const want = host.running
      ? { line: '已连接', sub: `已连接 · ${host.final || '自动'}`, dot: 'dot connected', btn: '断开 (connect-btn connected)', kv: listener }
      : { line: '未连接', dot: 'dot', btn: '连接 (connect-btn)', kv: '—' };
    for (const [k, v] of Object.entries(want)) if (seen[k] !== v) violations.push(`${where}: ${k} shows ${JSON.stringify(seen[k])}, host wants ${JSON.stringify(v)}`);
    if (!host.running && !['未连接', '已断开', '启动失败'].includes(seen.sub)) violations.push(`${where}: sub-line ${seen.sub} while idle`);
    if (seen.sw !== host.proxy) violations.push(`${where}: switch ${seen.sw ? 'on' : 'off'}, host proxy ${host.proxy ? 'on' : 'off'}`);
    if (host.running) {
      for (const row of readRows(selectors)) {
        const marked = row.cls.split(' ').includes('selected');
        if (marked !== (row.tag === host.final)) violations.push(`${where}: row ${row.tag} ${marked ? 'marked' : 'unmarked'}, engine routes through ${host.final}`);
      }
    }
    if (localStorage.getItem('ks.token') !== currentToken) violations.push(`${where}: token ${localStorage.getItem('ks.token')} stored, session holds ${currentToken}`);
  }

  // The engine crashes, or is killed from outside: the host puts the proxy back and tells the
  // page, or, now and then, ends while no page is there to be told, which the check then finds.
  function engineEnds() {
    const told = chance(0.7);
    log.push(`engine ends${told ? ', the page told' : ''}`);
    const event = model.engineEnds();
    if (told) listeners.forEach((listener) => listener(event));
  }

  // Time passes: the timers that the harness holds fire.
  function timePasses() {
    log.push(`time passes (${window.__fireTimers()} timers)`);
  }

  async function releaseAll() {
    for (let quiet = 0; quiet < 4;) {
      if (releasable().length) {
        quiet = 0;
        releaseOne();
      } else {
        quiet++;
      }
      await turns(2);
    }
  }

  window.__model = {
    async run() {
      await turns(3);
      const steps = 6 + Math.floor(rnd() * 20);
      for (let i = 0; i < steps; i++) {
        const r = rnd();
        if (host.running && r < 0.05) engineEnds();
        else if (r < 0.12) timePasses();
        else if (releasable().length && chance(0.5)) releaseOne();
        else userAction();
        await turns(1 + Math.floor(rnd() * 3));
      }
      log.push('-- settle');
      await releaseAll();
      // the engine check comes round once more, and what it starts is answered
      timePasses();
      await releaseAll();
      checkSettled();
      return { violations: [...violations, ...pageErrors], log };
    },
  };
}

// Each schedule runs in a fresh frame of its own, loaded and driven from within the test page,
// so that a few hundred of them take no more than a minute or so.
async function runSeeds([first, last]) {
  const out = [];
  for (let seed = first; seed <= last; seed++) {
    const frame = document.createElement('iframe');
    frame.src = `/index.html?seed=${seed}`;
    await new Promise((resolve) => {
      frame.onload = resolve;
      document.body.append(frame);
    });
    const r = await frame.contentWindow.__model.run();
    frame.remove();
    if (r.violations.length) out.push({ seed, ...r });
    if (out.length === 3) break;
  }
  return out;
}

test(`model: seeds ${FIRST} to ${LAST}, what the page shows agrees with the host once settled`, async () => {
  const p = await ui.open({ load: false });
  await p.page.addInitScript({
    content: callSource(modelWorld, { hostModel, readView, readRows, selectors: SELECTORS, listener: LISTENER, CP }),
  });
  await p.page.goto(`${ui.server.base}/blank.html`);
  const failures = [];
  for (let from = FIRST; from <= LAST && failures.length < 3; from += 50) {
    failures.push(...(await p.page.evaluate(runSeeds, [from, Math.min(from + 49, LAST)])));
  }
  const report = failures.slice(0, 3).map((f) =>
    `seed ${f.seed}:\n    ${f.violations.join('\n    ')}\n  schedule:\n    ${f.log.join('\n    ')}`);
  assert.equal(failures.length, 0, `\n${report.join('\n\n')}`);
  await p.close();
});
