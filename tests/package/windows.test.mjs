// The Windows installer, made by scripts/package.sh from the cross build and run under Wine in
// a private prefix: silent install, the installed files, the Start-menu shortcut and the
// uninstall key; the installed kestrava.exe started without a WebView2 Runtime and with the
// window shell's test runtime; silent uninstall, which keeps the user's data folder. Once with
// a packager's engine and once without one. Then a silent upgrade and a silent uninstall while
// the installed program runs connected (the test engine as its engine, the page played through
// the test runtime): the program quits first, stopping its engine and putting the proxy back.
// Last, an uninstall after such a copy crashed and left its engine running: the engine ends and
// the proxy is put back before anything goes; when the put-back fails, the uninstaller says so
// and removes nothing.
//
// The cross build folder is build-win-pkg/ (KESTRAVA_PACKAGE_BUILD_WIN names another).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import {
  closeSync, copyFileSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import { IDENTIFIER, LISTENER, LISTENER_HOST, LISTENER_PORT } from '../support/product.mjs';
import {
  root, run, must, version, tempDir, removeDir, makePackage, restoreEngineSetting, assertNoFallbackPath,
} from './support.mjs';

const build = path.resolve(root, process.env.KESTRAVA_PACKAGE_BUILD_WIN || 'build-win-pkg');
const wineRun = path.join(root, 'scripts/wine-run.sh');
const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\io.kestrava.desktop';
// The cross build's test runtime, which plays the WebView2 Runtime for the window shell's tests,
// and its test engine, which opens the listener as sing-box does when a file beside it says so.
const fakeRuntime = path.join(build, 'tests/bin/fake_webview2.dll');
const testEngine = path.join(build, 'tests/bin/kestrava_test_engine.exe');
const runtimeKey = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';

let work;
let env;
let installer; // the installer made last (without an engine)
let folders; // {localAppData, startMenu}: the prefix's per-user folders as Unix paths

// A Windows program in the prefix, run to its end. Its output goes through a file (wine-run.sh),
// so that Wine's services never hold a pipe of ours.
const wine = (args) => run('bash', [wineRun, ...args], { env });
// Waits until every Windows process of the prefix has ended and the Wine server with them.
const settle = () => must('wineserver', ['-w'], { env, stdio: 'ignore' });

const windowsPath = (unix) => must('winepath', ['-w', unix], { env }).stdout.trim();
function unixPath(variable) {
  const r = wine(['cmd', '/c', 'echo', `%${variable}%`]);
  const text = r.stdout.trim().split('\n').pop().trim();
  assert.match(text, /^[A-Z]:\\/, `%${variable}%: ${r.output}`);
  return must('winepath', ['-u', text], { env }).stdout.trim();
}

// The values of a registry key as {name: data}, or null when the key is not there.
function registryValues(key) {
  const r = wine(['reg', 'query', key]);
  if (r.status !== 0) return null;
  const values = {};
  for (const line of r.stdout.split(/\r?\n/)) {
    const m = /^\s+(\S+)\s+(REG_\w+)\s+(.*)$/.exec(line);
    if (m) values[m[1]] = m[3].trim();
  }
  return values;
}

before(() => {
  work = tempDir('kestrava-setup-');
  env = {
    ...process.env,
    WINEPREFIX: path.join(work, 'prefix'),
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
  };
  mkdirSync(env.WINEPREFIX);
  must('cmake', ['--build', build, '--target', 'kestrava_fake_webview2', 'kestrava_test_engine']);
  must('wineboot', ['--init'], { env, stdio: 'ignore' });
  folders = {
    localAppData: unixPath('LOCALAPPDATA'),
    startMenu: path.join(unixPath('APPDATA'), 'Microsoft/Windows/Start Menu/Programs'),
  };
});

after(() => {
  if (env) run('wineserver', ['-k'], { env, stdio: 'ignore' });
  removeDir(work);
  restoreEngineSetting(build);
});

// The texts of the message boxes in a log of Wine's msgbox trace channel.
function messageBoxTexts(log) {
  return readFileSync(log, 'utf8').split('\n')
    .map((line) => /trace:msgbox:MSGBOX_OnInit L"(.*)"\s*$/.exec(line))
    .filter(Boolean)
    .map((m) => m[1].replace(/\\r\\n/g, '\n'));
}

// Where the installer puts the program and its shortcut, as Unix paths in the prefix.
const installedPaths = () => {
  const installDir = path.join(folders.localAppData, 'Programs/Kestrava');
  return {
    installDir,
    program: path.join(installDir, 'kestrava.exe'),
    shortcut: path.join(folders.startMenu, 'Kestrava.lnk'),
  };
};

// Starts a program of the prefix as a user does and waits for its first window whose title
// matches `title`; returns the texts of the message boxes shown until then, as Wine's message
// box records them, and ends the program.
async function messagesUntilWindow(exe, title, what) {
  const log = path.join(work, 'trace.log');
  const fd = openSync(log, 'w');
  const child = spawn('wine', [exe], { env: { ...env, WINEDEBUG: 'trace+msgbox' }, stdio: ['ignore', fd, fd] });
  closeSync(fd);
  const ended = new Promise((r) => child.once('exit', r));
  try {
    await waitFor(() => {
      if (child.exitCode !== null) throw new Error(`${exe} ended (${child.exitCode}): ${readFileSync(log, 'utf8')}`);
      return run('xdotool', ['search', '--onlyvisible', '--name', title]).status === 0;
    }, { timeout: 120000, interval: 250, what });
  } finally {
    run('wineserver', ['-k'], { env, stdio: 'ignore' });
    await ended;
  }
  return messageBoxTexts(log);
}

// Starts the installed program with the test runtime registered as the installed WebView2
// Runtime, and waits until the runtime reports the first page loaded. Returns that event, the
// program's exit status to come (`exited`), `call(command, args)`, which invokes a host command
// as the page's bridge does and gives its reply, and `stop()`, which ends every Windows process
// of the prefix and unregisters the runtime.
async function startWithTestRuntime(exe) {
  const folder = path.join(work, 'runtime/120.0.2210.91');
  mkdirSync(path.join(folder, 'EBWebView/x64'), { recursive: true });
  copyFileSync(fakeRuntime, path.join(folder, 'EBWebView/x64/EmbeddedBrowserWebView.dll'));
  const add = wine(['reg', 'add', runtimeKey, '/v', 'EBWebView', '/t', 'REG_SZ', '/d', windowsPath(folder), '/f', '/reg:32']);
  assert.equal(add.status, 0, add.output);

  const events = [];
  const sockets = [];
  const server = net.createServer((socket) => {
    sockets.push(socket);
    let buffer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      buffer += chunk;
      for (let i = buffer.indexOf('\n'); i >= 0; i = buffer.indexOf('\n')) {
        events.push(JSON.parse(buffer.slice(0, i)));
        buffer = buffer.slice(i + 1);
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const child = spawn('bash', [wineRun, exe], {
    env: { ...env, KESTRAVA_FAKE_WEBVIEW2_PORT: String(server.address().port) }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  const stop = async () => {
    run('wineserver', ['-k'], { env, stdio: 'ignore' });
    await exited;
    for (const socket of sockets) socket.destroy();
    server.close();
    wine(['reg', 'delete', runtimeKey, '/v', 'EBWebView', '/f', '/reg:32']);
  };

  // The page's part, played through the runtime: the document's identity first, then each
  // call behind it and its id.
  const page = 'http://kestrava.localhost/index.html';
  let tag = 0;
  let last = 0;
  let identity = null;
  const send = (command) => sockets[0].write(`${JSON.stringify({ ...command, tag: ++tag })}\n`);
  const answer = (match, what) => waitFor(() => events
    .filter((e) => e.event === 'posted').map((e) => JSON.parse(e.text)).find(match),
  { timeout: 60000, interval: 100, what });
  const call = async (command, args) => {
    if (identity === null) {
      send({ do: 'message', source: page, text: 'hello' });
      identity = (await answer((a) => !('id' in a), 'the page\'s identity')).document;
    }
    const id = ++last;
    send({ do: 'message', source: page, text: `${identity} ${id} ${JSON.stringify({ kind: 'command', name: command, args })}` });
    return (await answer((a) => a.document === identity && a.id === id, `the reply to ${command}`)).reply;
  };

  try {
    const loaded = await waitFor(() => {
      if (child.exitCode !== null) throw new Error(`kestrava.exe ended (${child.exitCode}): ${output}`);
      return events.find((e) => e.event === 'loaded');
    }, { timeout: 120000, interval: 250, what: 'the installed kestrava.exe to load its page' });
    return { loaded, exited, call, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The first page the installed program loads with the test runtime: the runtime's event.
async function firstPageWithTestRuntime(exe) {
  const started = await startWithTestRuntime(exe);
  await started.stop();
  return started.loaded;
}

const cases = [
  { name: 'with a packager\'s engine', engine: true },
  { name: 'without an engine', engine: false },
];

for (const c of cases) {
  test(`installer ${c.name}: silent install, start, silent uninstall`, async (t) => {
    const made = path.join(work, c.engine ? 'with-engine' : 'without-engine');
    mkdirSync(made);
    const engine = path.join(made, 'sing-box.exe');
    if (c.engine) writeFileSync(engine, 'the engine a packager placed');
    const pkg = makePackage('windows', build, engine, made);
    assert.equal(pkg.status, 0, pkg.output);
    assert.match(pkg.output, c.engine ? /Packaging the engine .*sing-box\.exe/ : /No engine at .*sing-box\.exe/);
    assert.equal(path.basename(pkg.file), `kestrava-setup-${version}.exe`);
    installer = pkg.file;

    const { installDir, program, shortcut } = installedPaths();

    await t.test('silent install puts the program, the engine folder and the uninstaller in place', () => {
      const r = wine([pkg.file, '/S']);
      assert.equal(r.status, 0, r.output);
      settle();
      assert.deepEqual(readFileSync(program), readFileSync(path.join(build, 'src-host/kestrava.exe')));
      assertNoFallbackPath(program);
      assert.ok(existsSync(path.join(installDir, 'uninstall.exe')));
      assert.deepEqual(readdirSync(path.join(installDir, 'binaries')), c.engine ? ['sing-box.exe'] : []);
      if (c.engine) {
        assert.deepEqual(readFileSync(path.join(installDir, 'binaries/sing-box.exe')), readFileSync(engine));
      }
    });

    await t.test('the Start-menu shortcut names the installed program', () => {
      const link = readFileSync(shortcut);
      const target = windowsPath(program);
      assert.ok(link.includes(Buffer.from(target, 'latin1')) || link.includes(Buffer.from(target, 'utf16le')),
        `${shortcut} does not name ${target}`);
    });

    await t.test('"Apps & features": the uninstall key with name, icon, version and publisher', () => {
      const values = registryValues(uninstallKey);
      const exe = windowsPath(program);
      assert.deepEqual(values, {
        DisplayName: 'Kestrava',
        DisplayIcon: `${exe},0`,
        DisplayVersion: version,
        Publisher: 'Kestrava',
        URLInfoAbout: 'https://kestrava.io/',
        InstallLocation: windowsPath(installDir),
        UninstallString: `"${windowsPath(path.join(installDir, 'uninstall.exe'))}"`,
        QuietUninstallString: `"${windowsPath(path.join(installDir, 'uninstall.exe'))}" /S`,
        NoModify: '0x1',
        NoRepair: '0x1',
        EstimatedSize: values.EstimatedSize,
      });
      assert.ok(Number(values.EstimatedSize) > 0, `EstimatedSize ${values.EstimatedSize}`);
    });

    await t.test('the installed kestrava.exe without a WebView2 Runtime says what to install', async () => {
      const boxes = await messagesUntilWindow(program, '^Kestrava$', 'the installed kestrava.exe\'s message');
      assert.equal(boxes.length, 1, boxes.join('\n---\n'));
      assert.match(boxes[0], /^Kestrava cannot open its window: .*Install the Microsoft Edge WebView2 Runtime/s);
      settle();
    });

    await t.test('the installed kestrava.exe with a WebView2 Runtime opens its page: the sign-in view', async () => {
      const loaded = await firstPageWithTestRuntime(program);
      assert.match(loaded.uri, /^http:\/\/kestrava\.localhost\//);
      assert.equal(loaded.cancelled, false);
      assert.equal(loaded.response.status, 200);
      assert.match(loaded.response.body, /<div id="loginView"/);
      settle();
    });

    await t.test('silent uninstall removes the program, its shortcut and key, and keeps the user\'s data', () => {
      const data = path.join(folders.localAppData, 'io.kestrava.desktop');
      const kept = {
        'host.log': 'a line of the host\'s log\n',
        'EBWebView/Default/Local Storage/leveldb/000003.log': 'ks.token',
      };
      // A configuration no engine runs with holds every node's credentials: it goes.
      const stale = path.join(data, 'config.json');
      mkdirSync(data, { recursive: true });
      writeFileSync(stale, '{"outbounds":[]}');
      for (const [file, text] of Object.entries(kept)) {
        mkdirSync(path.dirname(path.join(data, file)), { recursive: true });
        writeFileSync(path.join(data, file), text);
      }
      const r = wine([path.join(installDir, 'uninstall.exe'), '/S']);
      assert.equal(r.status, 0, r.output);
      // The uninstaller goes on in a copy of itself, which may take its time.
      settle();
      assert.equal(existsSync(installDir), false, `${installDir} is still there`);
      assert.equal(existsSync(shortcut), false, `${shortcut} is still there`);
      assert.equal(registryValues(uninstallKey), null);
      for (const [file, text] of Object.entries(kept)) {
        assert.equal(readFileSync(path.join(data, file), 'utf8'), text, file);
      }
      assert.equal(existsSync(stale), false, `${stale} is still there`);
    });
  });
}

const client = '{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
const runtimes = [
  { name: 'none', values: [] },
  { name: 'a version of 0.0.0.0 (no runtime, as Edge Update leaves it)',
    values: [[`HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\${client}`, 'pv', '0.0.0.0']] },
  { name: 'per machine, where Microsoft documents its version', found: true,
    values: [[`HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\${client}`, 'pv', '120.0.2210.91', '/reg:32']] },
  { name: 'per user, where the program\'s loader finds the runtime folder', found: true,
    values: [[`HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\${client}`, 'EBWebView',
      'C:\\Users\\Public\\EBWebView\\120.0.2210.91']] },
];

test('without a WebView2 Runtime the installer says what to install', async (t) => {
  assert.ok(installer, 'an installer was made above');
  for (const runtime of runtimes) {
    await t.test(`runtime registered: ${runtime.name}`, async () => {
      for (const [key, name, data, ...view] of runtime.values) {
        const r = wine(['reg', 'add', key, '/v', name, '/t', 'REG_SZ', '/d', data, '/f', ...view]);
        assert.equal(r.status, 0, r.output);
      }
      try {
        // The first window: a message box titled "Kestrava Setup", or the first page,
        // "Kestrava Setup: ...".
        const boxes = await messagesUntilWindow(installer, '^Kestrava Setup', 'the installer\'s first window');
        if (runtime.found) {
          assert.deepEqual(boxes, []);
        } else {
          assert.equal(boxes.length, 1, boxes.join('\n---\n'));
          assert.match(boxes[0], /Microsoft Edge WebView2 Runtime, which is not installed on this computer/);
          assert.match(boxes[0], /Install the Evergreen WebView2 Runtime from Microsoft \(https:\/\/developer\.microsoft\.com\/microsoft-edge\/webview2\/\)/);
        }
      } finally {
        for (const [key, , , ...view] of runtime.values) wine(['reg', 'delete', key, '/f', ...view]);
      }
    });
  }
});

test('ticking the box in the uninstaller removes the data folder too', async () => {
  assert.ok(installer, 'an installer was made above');
  const { installDir, shortcut } = installedPaths();
  const install = wine([installer, '/S']);
  assert.equal(install.status, 0, install.output);
  settle();
  const data = path.join(folders.localAppData, 'io.kestrava.desktop');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'config.json'), '{"outbounds":[]}');

  const child = spawn('bash', [wineRun, path.join(installDir, 'uninstall.exe')], { env, stdio: 'ignore' });
  try {
    const id = await waitFor(() => {
      const r = run('xdotool', ['search', '--onlyvisible', '--name', '^Kestrava Uninstall']);
      return r.status === 0 ? r.stdout.trim().split('\n')[0] : null;
    }, { timeout: 120000, interval: 250, what: 'the uninstaller\'s window' });
    // Its first page lists the program (always removed) and, below it, the box for the data.
    must('xdotool', ['windowfocus', '--sync', id]);
    for (const key of ['Down', 'space', 'alt+u']) must('xdotool', ['key', key]);
    await waitFor(() => !existsSync(data) && !existsSync(installDir),
      { timeout: 120000, interval: 250, what: 'the uninstaller to remove the program and the data folder' });
  } finally {
    run('wineserver', ['-k'], { env, stdio: 'ignore' });
    await new Promise((r) => (child.exitCode === null ? child.once('exit', r) : r()));
  }
  assert.equal(existsSync(shortcut), false, `${shortcut} is still there`);
  assert.equal(registryValues(uninstallKey), null);
});

const internetSettings = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings';
// The user's own proxy, as `reg add` takes it: a server with exceptions, and an automatic
// configuration.
const usersOwnProxy = [
  ['ProxyEnable', 'REG_DWORD', '1'],
  ['ProxyServer', 'REG_SZ', 'corp.example:3128'],
  ['ProxyOverride', 'REG_SZ', '*.corp.example;<local>'],
  ['AutoConfigURL', 'REG_SZ', 'http://corp.example/proxy.pac'],
];
// The values that hold the user's proxy, as `reg query` shows them.
const proxyValues = () => {
  const values = registryValues(internetSettings) || {};
  return Object.fromEntries(usersOwnProxy.map(([name]) => [name, values[name]]));
};

// Installs `installer` silently, with the test engine listening once it runs, and sets the
// user's own proxy; returns those values as `reg query` shows them.
function installWithUsersOwnProxy(installer, installDir) {
  const install = wine([installer, '/S']);
  assert.equal(install.status, 0, install.output);
  settle();
  writeFileSync(path.join(installDir, 'binaries/engine-mode'), 'run-listen\n');
  for (const [name, type, value] of usersOwnProxy) {
    const r = wine(['reg', 'add', internetSettings, '/v', name, '/t', type, '/d', value, '/f']);
    assert.equal(r.status, 0, r.output);
  }
  return proxyValues();
}

// The prefix's Windows programs that run, as {pid: the Unix process id, name: the file name,
// lower case}. Each is a process of the prefix whose command line starts with the program's
// Windows path (Wine's tasklist lists nothing).
function prefixProcesses() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environment = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (!environment.includes(`WINEPREFIX=${env.WINEPREFIX}`)) continue;
      const program = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0];
      found.push({ pid: Number(entry), name: path.win32.basename(program).toLowerCase() });
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}
const windowsProcesses = () => prefixProcesses().map((p) => p.name);
const ours = () => windowsProcesses().filter((name) => name === 'kestrava.exe' || name === 'sing-box.exe');

// Starts the installed program with the test runtime and connects it as the page does: the engine
// started and the proxy switched on. `status()` is its exit status once it has ended.
async function connectedCopy(program) {
  const copy = await startWithTestRuntime(program);
  let status = null;
  copy.exited.then((code) => { status = code; });
  try {
    const config = { inbounds: [{ type: 'mixed', listen: LISTENER_HOST, listen_port: LISTENER_PORT }] };
    const started = await copy.call('start_singbox', { req: { config_json: JSON.stringify(config) } });
    assert.equal(started.ok, true, JSON.stringify(started));
    const switched = await copy.call('set_system_proxy', { enable: true });
    assert.equal(switched.ok, true, JSON.stringify(switched));
    assert.equal(proxyValues().ProxyServer, LISTENER);
    assert.deepEqual(ours().sort(), ['kestrava.exe', 'sing-box.exe']);
  } catch (error) {
    await copy.stop();
    throw error;
  }
  return { ...copy, status: () => status };
}

test('a silent upgrade, then a silent uninstall, over a running, connected copy: it quits first, and no engine is left and the proxy is back', async () => {
  // The engine of both packages is the test engine; the upgrade's differs in its last bytes.
  const engines = { first: path.join(work, 'first'), upgrade: path.join(work, 'upgrade') };
  mkdirSync(engines.first);
  mkdirSync(engines.upgrade);
  copyFileSync(testEngine, path.join(engines.first, 'sing-box.exe'));
  writeFileSync(path.join(engines.upgrade, 'sing-box.exe'),
    Buffer.concat([readFileSync(testEngine), Buffer.from('the upgrade')]));
  const [first, upgrade] = ['first', 'upgrade'].map((which) => {
    const pkg = makePackage('windows', build, path.join(engines[which], 'sing-box.exe'), engines[which]);
    assert.equal(pkg.status, 0, pkg.output);
    return pkg.file;
  });

  const { installDir, program, shortcut } = installedPaths();
  const own = installWithUsersOwnProxy(first, installDir);

  const steps = [
    {
      what: 'the upgrade',
      run: [upgrade, '/S'],
      // The new files are in place, over the ones the copy and its engine ran from.
      after: () => {
        assert.deepEqual(readFileSync(path.join(installDir, 'binaries/sing-box.exe')),
          readFileSync(path.join(engines.upgrade, 'sing-box.exe')));
        assert.deepEqual(readFileSync(program), readFileSync(path.join(build, 'src-host/kestrava.exe')));
      },
    },
    {
      what: 'the uninstall',
      run: [path.join(installDir, 'uninstall.exe'), '/S'],
      after: () => {
        for (const file of [program, path.join(installDir, 'binaries/sing-box.exe'), shortcut]) {
          assert.equal(existsSync(file), false, `${file} is still there`);
        }
      },
    },
  ];
  for (const step of steps) {
    const copy = await connectedCopy(program);
    try {
      const r = wine(step.run);
      assert.equal(r.status, 0, `${step.what}: ${r.output}`);
      await waitFor(() => copy.status() !== null,
        { timeout: 60000, interval: 250, what: `the running copy to end at ${step.what}` });
      assert.equal(copy.status(), 0, step.what);
      settle();
      assert.deepEqual(ours(), [], step.what);
      assert.deepEqual(proxyValues(), own, step.what);
      assert.equal(existsSync(path.join(folders.localAppData, IDENTIFIER, 'config.json')), false, step.what);
      step.after();
    } finally {
      await copy.stop();
    }
  }
});

const runOnceKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce';
const runOnceName = `${IDENTIFIER}-restore-proxy`;
const runOnceEntry = () => (registryValues(runOnceKey) || {})[runOnceName];

// The installer's message when the program's clean-up before the uninstall fails: the
// uninstaller run as a user runs it, its first page confirmed, and the texts of the message
// boxes it shows until the first one. Every Windows process of the prefix is ended afterwards,
// the uninstaller with its box still open.
async function uninstallersMessage(uninstaller) {
  const log = path.join(work, 'uninstall-trace.log');
  const fd = openSync(log, 'w');
  const child = spawn('wine', [uninstaller], { env: { ...env, WINEDEBUG: 'trace+msgbox' }, stdio: ['ignore', fd, fd] });
  closeSync(fd);
  const ended = new Promise((r) => child.once('exit', r));
  try {
    const id = await waitFor(() => {
      const r = run('xdotool', ['search', '--onlyvisible', '--name', '^Kestrava Uninstall']);
      return r.status === 0 ? r.stdout.trim().split('\n')[0] : null;
    }, { timeout: 120000, interval: 250, what: 'the uninstaller\'s window' });
    must('xdotool', ['windowfocus', '--sync', id]);
    must('xdotool', ['key', 'alt+u']);
    return await waitFor(() => {
      const boxes = messageBoxTexts(log);
      return boxes.length > 0 ? boxes : null;
    }, { timeout: 120000, interval: 250, what: 'the uninstaller\'s message' });
  } finally {
    run('wineserver', ['-k'], { env, stdio: 'ignore' });
    await ended;
  }
}

// A copy that ended without its clean-up (killed, as a crash ends it) while connected: its
// engine runs on, recorded in the data folder, with the proxy pointing at it and the log-in
// entry in place. The uninstall ends that engine, then puts the proxy back; when the put-back
// fails, it stops, says so and removes nothing, and a later try succeeds.
test('an uninstall after a connected copy crashed and left its engine running', async (t) => {
  const made = path.join(work, 'crashed');
  mkdirSync(made);
  copyFileSync(testEngine, path.join(made, 'sing-box.exe'));
  const pkg = makePackage('windows', build, path.join(made, 'sing-box.exe'), made);
  assert.equal(pkg.status, 0, pkg.output);
  const { installDir, program, shortcut } = installedPaths();
  const uninstaller = path.join(installDir, 'uninstall.exe');
  const data = path.join(folders.localAppData, IDENTIFIER);
  const record = path.join(data, 'proxy-before.txt');

  // Installed, the user's own proxy set, then connected and crashed; returns the settings the
  // user had.
  const crashedWhileConnected = async () => {
    const own = installWithUsersOwnProxy(pkg.file, installDir);
    const copy = await connectedCopy(program);
    try {
      const [host] = prefixProcesses().filter((p) => p.name === 'kestrava.exe');
      process.kill(host.pid, 'SIGKILL');
      await copy.exited;
      assert.deepEqual(ours(), ['sing-box.exe']);
    } catch (error) {
      await copy.stop();
      throw error;
    }
    assert.equal(proxyValues().ProxyServer, LISTENER);
    assert.match(runOnceEntry() || '', /kestrava\.exe" --restore-proxy$/);
    assert.ok(existsSync(record), `${record} is missing`);
    assert.ok(existsSync(path.join(data, 'engine.json')), 'the engine record is missing');
    return { own, stop: copy.stop };
  };
  // The silent uninstall, to its end: its copy of itself ends only after the engine has.
  const uninstallSilently = async () => {
    const r = wine([uninstaller, '/S']);
    assert.equal(r.status, 0, r.output);
    await waitFor(() => !ours().includes('sing-box.exe'),
      { timeout: 60000, interval: 250, what: 'the earlier copy\'s engine to end' });
    settle();
  };
  // The program removed and everything of the switch put right; the data folder kept.
  const expectUninstalled = (own) => {
    assert.deepEqual(ours(), []);
    for (const file of [program, path.join(installDir, 'binaries/sing-box.exe'), shortcut]) {
      assert.equal(existsSync(file), false, `${file} is still there`);
    }
    assert.equal(registryValues(uninstallKey), null);
    assert.deepEqual(proxyValues(), own);
    assert.equal(runOnceEntry(), undefined);
    assert.equal(existsSync(record), false, `${record} is still there`);
    assert.equal(existsSync(path.join(data, 'config.json')), false, 'config.json is still there');
    assert.ok(existsSync(data), 'the data folder is gone');
  };

  await t.test('silent: the engine ends, the proxy is back, its record and the log-in entry gone', async () => {
    const crashed = await crashedWhileConnected();
    try {
      await uninstallSilently();
      expectUninstalled(crashed.own);
    } finally {
      await crashed.stop();
    }
  });

  await t.test('a put-back that cannot be made: the uninstall stops, says so and keeps the record', async () => {
    const crashed = await crashedWhileConnected();
    // Another process of the program holds the record's lock for longer than the put-back
    // waits: a POSIX lock, which Wine's file locks respect.
    const holder = spawn('python3', ['-c', [
      'import fcntl, sys',
      'f = open(sys.argv[1], "a")',
      'fcntl.lockf(f, fcntl.LOCK_EX)',
      'print("held", flush=True)',
      'sys.stdin.read()',
    ].join('\n'), path.join(data, 'proxy.lock')], { stdio: ['pipe', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => holder.once('exit', resolve));
    const release = () => { holder.stdin.end(); return ended; };
    try {
      await new Promise((resolve, reject) => {
        holder.stdout.once('data', resolve);
        holder.once('exit', () => reject(new Error('the lock holder ended')));
      });
      const whole = readFileSync(record, 'utf8');
      await uninstallSilently();
      // The engine has ended all the same; nothing else was removed or changed.
      assert.deepEqual(ours(), []);
      assert.equal(readFileSync(record, 'utf8'), whole);
      assert.equal(proxyValues().ProxyServer, LISTENER);
      assert.match(runOnceEntry() || '', /kestrava\.exe" --restore-proxy$/);
      for (const file of [program, uninstaller, shortcut]) assert.ok(existsSync(file), `${file} is gone`);
      assert.notEqual(registryValues(uninstallKey), null);

      // As a user runs it: the message says why nothing was removed and what to do.
      const boxes = await uninstallersMessage(uninstaller);
      assert.equal(boxes.length, 1, boxes.join('\n---\n'));
      assert.equal(boxes[0], 'Kestrava could not put your proxy settings back, so it has not been uninstalled: '
        + 'without it they would point at nothing.\n\nChoose Retry to try again. If it keeps failing, set '
        + 'your proxy in Windows Settings (Network & Internet > Proxy), then Retry.');
      assert.ok(existsSync(program), `${program} is gone`);

      // The lock free, the next uninstall goes through.
      await release();
      await uninstallSilently();
      expectUninstalled(crashed.own);
    } finally {
      await release();
      await crashed.stop();
    }
  });

  await t.test('a damaged record: the uninstall goes through, the proxy off and the record kept aside', async () => {
    const crashed = await crashedWhileConnected();
    try {
      writeFileSync(record, 'engine: a line that is no setting\n');
      await uninstallSilently();
      assert.deepEqual(ours(), []);
      assert.equal(existsSync(program), false, `${program} is still there`);
      assert.equal(Number(proxyValues().ProxyEnable), 0, 'the proxy is switched off');
      assert.equal(runOnceEntry(), undefined);
      assert.equal(existsSync(record), false, `${record} is still there`);
      assert.equal(readFileSync(path.join(data, 'proxy-before.damaged.txt'), 'utf8'),
        'engine: a line that is no setting\n');
    } finally {
      await crashed.stop();
    }
  });
});
