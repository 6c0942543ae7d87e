// The Debian package, made by scripts/package.sh from a Release build: which engine it
// carries, its control fields and files, lintian, desktop-file-validate and appstreamcli;
// then the package unpacked with dpkg -x into a throwaway folder (the machine's own packages
// stay as they are) and the unpacked program started under Xvfb with a private HOME.
//
// The package build folder is build-pkg/ (KESTRAVA_PACKAGE_BUILD names another); the sign-in
// view's reference picture comes from the test build (driver.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, statSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { launch, waitFor, defaultBinary } from '../support/driver.mjs';
import {
  root, run, must, version, tempDir, removeDir, makePackage, restoreEngineSetting, assertNoFallbackPath,
} from './support.mjs';

const build = path.resolve(root, process.env.KESTRAVA_PACKAGE_BUILD || 'build-pkg');
const shotDir = path.join(root, 'test-output/package');
const debName = `kestrava_${version}_amd64.deb`;
// Where scripts/run.sh puts the demo's engine stand-in: beside the build-tree program.
const demoEngine = path.join(build, 'src-host/binaries/sing-box');

let work;
let plain; // the package made without an engine: the one the later cases check
let unpacked; // `plain`, unpacked with dpkg -x

before(() => {
  work = tempDir('kestrava-deb-');
  mkdirSync(shotDir, { recursive: true });
});
after(() => {
  removeDir(work);
  rmSync(demoEngine, { force: true });
  restoreEngineSetting(build);
});

// The demo's engine stand-in: from the native build when it is there, else built here.
function standIn() {
  const built = path.join(root, 'build/tools/engine/sing-box');
  if (existsSync(built)) return built;
  must('cmake', ['--build', build, '--target', 'sing-box']);
  return path.join(build, 'tools/engine/sing-box');
}

// `dpkg-deb -c` as {path: {mode, link}}.
function contents(deb) {
  const entries = {};
  for (const line of must('dpkg-deb', ['-c', deb]).stdout.trim().split('\n')) {
    const m = /^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\.(\/\S*?)(?: -> (\S+))?$/.exec(line);
    assert.ok(m, `unexpected dpkg-deb -c line: ${line}`);
    entries[m[2]] = { mode: m[1], link: m[3] || null };
  }
  return entries;
}

function unpack(deb, into) {
  mkdirSync(into, { recursive: true });
  must('dpkg', ['-x', deb, into]);
  return into;
}

test('engine: none placed, a packager\'s sing-box, and the demo\'s stand-in', async (t) => {
  const into = path.join(work, 'packages');
  mkdirSync(into, { recursive: true });
  const stand = standIn();

  await t.test('without an engine the package says so; the demo\'s copy beside the build-tree program stays out', () => {
    mkdirSync(path.dirname(demoEngine), { recursive: true });
    copyFileSync(stand, demoEngine);
    const missing = path.join(work, 'no-engine/sing-box');
    const r = makePackage('deb', build, missing, into);
    assert.equal(r.status, 0, r.output);
    assert.match(r.output, new RegExp(`No engine at ${missing}: this package carries no binaries/sing-box`));
    assert.equal(path.basename(r.file), debName);
    const files = Object.keys(contents(r.file));
    assert.deepEqual(files.filter((f) => f.includes('sing-box')), []);
    assert.ok(files.includes('/usr/lib/kestrava/binaries/'));
    plain = path.join(work, debName);
    copyFileSync(r.file, plain);
  });

  await t.test('a packager\'s engine goes in as binaries/sing-box, unchanged and executable', () => {
    const engine = path.join(work, 'engine/sing-box');
    mkdirSync(path.dirname(engine));
    writeFileSync(engine, '#!/bin/sh\necho "sing-box version 1.13.11"\n');
    chmodSync(engine, 0o700);
    const r = makePackage('deb', build, engine, into);
    assert.equal(r.status, 0, r.output);
    assert.match(r.output, /Packaging the engine .* as binaries\/sing-box/);
    const tree = unpack(r.file, path.join(work, 'with-engine'));
    const packaged = path.join(tree, 'usr/lib/kestrava/binaries/sing-box');
    assert.deepEqual(readFileSync(packaged), readFileSync(engine));
    assert.equal(statSync(packaged).mode & 0o777, 0o755);
  });

  await t.test('the demo\'s stand-in placed as the engine is refused, and no package is made', () => {
    const r = makePackage('deb', build, stand, into);
    assert.notEqual(r.status, 0);
    // CMake wraps an error's text where the path's length puts the line ends.
    assert.match(r.output, /is\s+the\s+demo's\s+engine\s+stand-in,\s+not\s+sing-box/);
    assert.equal(r.file, null);
  });
});

test('control fields: name, project version, architecture, computed dependencies', () => {
  const field = (name) => must('dpkg-deb', ['-f', plain, name]).stdout.trim();
  assert.equal(field('Package'), 'kestrava');
  assert.equal(field('Version'), version);
  assert.equal(field('Architecture'), 'amd64');
  // dpkg-shlibdeps: versioned, from the libraries the program links.
  const depends = field('Depends');
  for (const lib of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libayatana-appindicator3-1', 'libbrotli1',
    'libstdc++6', 'libc6']) {
    assert.match(depends, new RegExp(`(^|, )${lib.replace(/[+.]/g, '\\$&')} \\(>= [^)]+\\)`), depends);
  }
});

test('files: the program with binaries/ in /usr/lib/kestrava, the launcher, desktop file, icons, metainfo, documents', () => {
  const entries = contents(plain);
  const files = Object.entries(entries).filter(([, e]) => !e.mode.startsWith('d'));
  assert.deepEqual(Object.fromEntries(files.map(([p, e]) => [p, e.link || e.mode])), {
    '/usr/bin/kestrava': '../lib/kestrava/kestrava',
    '/usr/lib/kestrava/kestrava': '-rwxr-xr-x',
    '/usr/share/applications/io.kestrava.desktop.desktop': '-rw-r--r--',
    '/usr/share/icons/hicolor/32x32/apps/io.kestrava.desktop.png': '-rw-r--r--',
    '/usr/share/icons/hicolor/128x128/apps/io.kestrava.desktop.png': '-rw-r--r--',
    '/usr/share/metainfo/io.kestrava.desktop.metainfo.xml': '-rw-r--r--',
    '/usr/share/man/man1/kestrava.1.gz': '-rw-r--r--',
    '/usr/share/doc/kestrava/copyright': '-rw-r--r--',
    '/usr/share/doc/kestrava/changelog.gz': '-rw-r--r--',
  });
  assert.equal(entries['/usr/lib/kestrava/binaries/'].mode, 'drwxr-xr-x');
  unpacked = unpack(plain, path.join(work, 'root'));
  assertNoFallbackPath(path.join(unpacked, 'usr/lib/kestrava/kestrava'));
});

test('lintian reports no errors', (t) => {
  const r = run('lintian', ['--info', '--display-info', '--pedantic', plain]);
  const tags = r.stdout.split('\n').filter((l) => /^[EWIPX]: /.test(l));
  for (const tag of tags) t.diagnostic(tag);
  assert.deepEqual(tags.filter((l) => l.startsWith('E: ')), [], r.output);
  assert.ok(r.status === 0, r.output);
});

test('desktop file and AppStream metainfo validate; the metainfo names this release', () => {
  const desktop = path.join(unpacked, 'usr/share/applications/io.kestrava.desktop.desktop');
  const metainfo = path.join(unpacked, 'usr/share/metainfo/io.kestrava.desktop.metainfo.xml');
  const dfv = run('desktop-file-validate', [desktop]);
  assert.equal(dfv.status, 0, dfv.output);
  assert.equal(dfv.output.trim(), '');
  const asv = run('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo]);
  assert.equal(asv.status, 0, asv.output);
  const xml = readFileSync(metainfo, 'utf8');
  assert.match(xml, new RegExp(`<release version="${version.replace(/\./g, '\\.')}" date="\\d{4}-\\d{2}-\\d{2}">`));
  assert.match(xml, /<launchable type="desktop-id">io\.kestrava\.desktop\.desktop<\/launchable>/);
  assert.match(xml, /<image type="source" width="920" height="620">https:\/\/\S+\/sign-in\.png<\/image>/);
});

// The desktop file's keys, from the unpacked tree.
function desktopEntry() {
  const text = readFileSync(path.join(unpacked, 'usr/share/applications/io.kestrava.desktop.desktop'), 'utf8');
  return Object.fromEntries(text.split('\n').filter((l) => l.includes('=')).map((l) => {
    const i = l.indexOf('=');
    return [l.slice(0, i), l.slice(i + 1)];
  }));
}

// Width and height from a PNG's header.
function pngSize(file) {
  const data = readFileSync(file);
  assert.equal(data.subarray(1, 4).toString('latin1'), 'PNG');
  return [data.readUInt32BE(16), data.readUInt32BE(20)];
}

test('the desktop file\'s Exec and Icon resolve in the unpacked tree', () => {
  const entry = desktopEntry();
  const exec = entry.Exec.split(' ')[0];
  assert.equal(exec, 'kestrava');
  const launcher = path.join(unpacked, 'usr/bin', exec);
  assert.equal(realpathSync(launcher), path.join(realpathSync(unpacked), 'usr/lib/kestrava/kestrava'));
  assert.ok(statSync(launcher).mode & 0o111, 'the launcher is executable');
  const hicolor = path.join(unpacked, 'usr/share/icons/hicolor');
  const sizes = readdirSync(hicolor).filter((d) => existsSync(path.join(hicolor, d, 'apps', `${entry.Icon}.png`)));
  assert.deepEqual(sizes.sort(), ['128x128', '32x32']);
  for (const size of sizes) {
    const side = Number(size.split('x')[0]);
    assert.deepEqual(pngSize(path.join(hicolor, size, 'apps', `${entry.Icon}.png`)), [side, side]);
  }
});

// The program's environment: a private HOME with its XDG folders, and the display settings
// the test build uses under Xvfb (software rendering), so that both draw alike.
function privateEnv(home) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    GSETTINGS_BACKEND: 'keyfile',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    NO_AT_BRIDGE: '1',
  };
  delete env.KESTRAVA_TEST_DRIVER;
  for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME]) mkdirSync(dir, { recursive: true });
  return env;
}

// The X window titled "Kestrava" of process `pid`, once it is shown.
async function windowOf(pid, alive) {
  return waitFor(() => {
    if (!alive()) throw new Error(`process ${pid} ended before its window was shown`);
    const r = run('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', '^Kestrava$']);
    return r.status === 0 ? r.stdout.trim().split('\n')[0] : null;
  }, { timeout: 60000, interval: 250, what: `the Kestrava window of process ${pid}` });
}

function windowShot(id, file) {
  must('import', ['-window', id, file]);
  return file;
}

// How many pixels of two pictures of the same size differ by more than a little.
function differingPixels(a, b) {
  const r = run('compare', ['-metric', 'AE', '-fuzz', '5%', a, b, 'null:']);
  assert.ok(r.status === 0 || r.status === 1, `compare failed: ${r.output}`);
  return Number(r.stderr.trim().split(/\s/)[0]);
}

test('the unpacked program starts under Xvfb with a private HOME and shows the sign-in view', {
  skip: existsSync(defaultBinary) ? false : `${defaultBinary} (the reference) not built`,
}, async (t) => {
  // The reference: the test build's sign-in view, known from the page itself.
  const app = await launch();
  let reference;
  try {
    const shown = await app.eval(`return {
      login: getComputedStyle(document.getElementById('loginView')).display,
      main: getComputedStyle(document.getElementById('mainView')).display }`);
    assert.notEqual(shown.login, 'none');
    assert.equal(shown.main, 'none');
    reference = windowShot(await windowOf(app.pid(), app.alive), path.join(work, 'reference.png'));
  } finally {
    await app.cleanup();
  }

  // The unpacked program, started as the desktop file starts it: its Exec through the launcher.
  const home = path.join(work, 'home');
  const child = spawn(path.join(unpacked, 'usr/bin', desktopEntry().Exec.split(' ')[0]), [], {
    env: privateEnv(home), stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const alive = () => child.exitCode === null && child.signalCode === null;
  const shot = path.join(shotDir, 'sign-in.png');
  try {
    const id = await windowOf(child.pid, alive);
    // The window's class is the one the desktop file names, so the desktop matches them.
    assert.match(must('xprop', ['-id', id, 'WM_CLASS']).stdout, new RegExp(`"${desktopEntry().StartupWMClass}"`));
    const [width, height] = pngSize(reference);
    const allowed = Math.ceil(width * height * 0.005);
    // The page draws a moment after the window is shown.
    let last = Infinity;
    await waitFor(() => {
      windowShot(id, shot);
      const [w, h] = pngSize(shot);
      last = w === width && h === height ? differingPixels(shot, reference) : Infinity;
      return last <= allowed;
    }, { timeout: 60000, interval: 500, what: 'the sign-in view in the unpacked program' }).catch(() => {});
    assert.ok(last <= allowed, `${last} of ${width}x${height} pixels differ from the sign-in view (${output})`);
    t.diagnostic(`${last} of ${width}x${height} pixels differ from the test build's sign-in view`);
    assert.ok(alive(), output);
  } finally {
    if (alive()) {
      const ended = new Promise((r) => child.once('exit', r));
      process.kill(-child.pid, 'SIGKILL');
      await ended;
    }
  }
});
