// Registers a recording handler as the desktop's default for http, https, mailto and tel
// addresses inside a private HOME (for launch({home}) of driver.mjs), so that "open with
// the default handler" writes the address to a file instead of starting a real browser.
//
//   const home = makeHome();
//   const recorder = installUrlRecorder(home);   // before launch({ home })
//   ... recorder.opened() -> array of the addresses opened so far
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const schemes = ['http', 'https', 'mailto', 'tel'];

export function makeHome() {
  return mkdtempSync(path.join(os.tmpdir(), 'kestrava-home-'));
}

export function installUrlRecorder(home) {
  const apps = path.join(home, '.local/share/applications');
  const config = path.join(home, '.config');
  mkdirSync(apps, { recursive: true });
  mkdirSync(config, { recursive: true });
  const log = path.join(home, 'opened-urls.txt');
  const script = path.join(home, 'record-url.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(path.join(apps, 'kestrava-url-recorder.desktop'), [
    '[Desktop Entry]',
    'Type=Application',
    'Name=URL recorder',
    `Exec=${script} %u`,
    'NoDisplay=true',
    `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}`,
    '',
  ].join('\n'));
  writeFileSync(path.join(config, 'mimeapps.list'), [
    '[Default Applications]',
    ...schemes.map((s) => `x-scheme-handler/${s}=kestrava-url-recorder.desktop`),
    '',
  ].join('\n'));
  return {
    log,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}
