// A notification area of the test's own on a session bus (status_tray.cpp, built into
// <build>/tests/support/; KESTRAVA_BUILD_DIR names the build, "build" unless set).
//
//   const bus = await startSessionBus();          // session_bus.mjs
//   const tray = await startTray(bus.address);    // owns org.kde.StatusNotifierWatcher
//   const item = await tray.itemOf(pid);          // the item that process registered
//   await tray.read(item);   // {id, title, status, icon_name, icon_description,
//                            //  icon_theme_path, menu: [{id, type, label, enabled, visible}]}
//   await tray.click(item, entryId);              // a menu entry chosen
//   await tray.secondaryActivate(item);           // the middle click on the icon
//   await tray.gone(item);                        // waits until the item has left the bus
//   tray.stop();
import { spawn, execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from './driver.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const trayBinary = path.join(root, process.env.KESTRAVA_BUILD_DIR || 'build',
  'tests/support/kestrava-status-tray');
export const traySkip = existsSync(trayBinary) ? false : `${trayBinary} not built`;

export function startTray(busAddress) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress };
  const run = (...args) => new Promise((resolve, reject) => {
    execFile(trayBinary, args, { env, encoding: 'utf8' },
      (error, stdout, stderr) => (error ? reject(new Error(`${args[0]}: ${stderr || error.message}`)) : resolve(stdout)));
  });

  return new Promise((resolve, reject) => {
    const watcher = spawn(trayBinary, ['watch'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const events = [];
    let buffer = '';
    let log = '';
    watcher.stderr.on('data', (d) => { log += d; });
    watcher.once('exit', (code) => reject(new Error(`the tray ended at start (${code}): ${log}`)));
    watcher.stdout.setEncoding('utf8');
    watcher.stdout.on('data', (chunk) => {
      buffer += chunk;
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const event = JSON.parse(buffer.slice(0, newline));
        buffer = buffer.slice(newline + 1);
        if (event.ready) resolve(tray);
        else events.push(event);
      }
    });
    const registered = () => {
      const live = new Map();
      for (const { registered: added, unregistered: removed } of events) {
        if (added) live.set(added.service + added.path, added);
        if (removed) live.delete(removed.service + removed.path);
      }
      return [...live.values()];
    };
    const tray = {
      events,
      itemOf: (pid) => waitFor(() => registered().find((item) => item.pid === pid),
        { timeout: 20000, what: `a status item of process ${pid}` }),
      gone: (item) => waitFor(() => !registered().some((i) => i.service === item.service && i.path === item.path),
        { timeout: 20000, what: `the status item ${item.service}${item.path} to leave` }),
      read: async (item) => JSON.parse(await run('item', item.service, item.path)),
      click: (item, entryId) => run('click', item.service, item.path, String(entryId)),
      secondaryActivate: (item) => run('secondary-activate', item.service, item.path),
      stop: () => watcher.kill(),
    };
  });
}
