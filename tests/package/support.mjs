// Shared by the package tests: running commands, the project version, and making a package
// with scripts/package.sh from a given engine file.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Runs a command to its end: {status, stdout, stderr, output} (output: both streams).
export function run(command, args, options = {}) {
  const r = spawnSync(command, args, {
    encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, stdio: ['ignore', 'pipe', 'pipe'], ...options,
  });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, output: r.stdout + r.stderr };
}

// Like run(), but a failure throws with the command's output.
export function must(command, args, options = {}) {
  const r = run(command, args, options);
  if (r.status !== 0) throw new Error(`${command} ${args.join(' ')} exited ${r.status}:\n${r.output}`);
  return r;
}

// The one version of the program: the CMake project version.
export const version = (() => {
  const text = readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8');
  const m = /project\(\s*kestrava_desktop\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(text);
  if (!m) throw new Error('no project version in CMakeLists.txt');
  return m[1];
})();

export function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function removeDir(dir) {
  if (dir) rmSync(dir, { recursive: true, force: true });
}

// scripts/package.sh for `kind` (deb or windows) in `build`, with `engine` as the engine file
// a packager placed (a path that need not exist). The package file, when one was made, is
// moved to `into`, so that each case sees only its own package.
export function makePackage(kind, build, engine, into) {
  const name = kind === 'deb' ? `kestrava_${version}_amd64.deb` : `kestrava-setup-${version}.exe`;
  const made = path.join(build, name);
  rmSync(made, { force: true });
  const r = run('bash', [path.join(root, 'scripts/package.sh'), kind, build], {
    cwd: root, env: { ...process.env, KESTRAVA_PACKAGE_ENGINE: engine },
  });
  let file = null;
  if (existsSync(made)) {
    file = path.join(into, name);
    copyFileSync(made, file);
    rmSync(made);
  }
  return { ...r, file };
}

// A program carries no build-time fallback path of the engine: an installed program never
// looks for its engine in a folder of the building machine.
export function assertNoFallbackPath(program) {
  const bytes = readFileSync(program);
  for (const text of ['sing-box-1.13.11-', root]) {
    assert.equal(bytes.indexOf(Buffer.from(text, 'utf8')), -1, `${program} names ${text}`);
  }
}

// Puts the build folder's engine setting back to its default (src-host/binaries/), so that a
// later `cmake --build <build> --target package` does not take a test's engine.
export function restoreEngineSetting(build) {
  if (existsSync(path.join(build, 'CMakeCache.txt'))) {
    must('cmake', ['-U', 'KESTRAVA_PACKAGE_ENGINE', '-S', root, '-B', build], { cwd: root });
  }
}
