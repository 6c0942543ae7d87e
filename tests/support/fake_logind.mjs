// logind of the test's own (fake_logind.cpp, built into <build>/tests/support/): a private
// bus daemon, given to the program as its system bus, on which it owns logind's name and
// announces sleep and wake when told.
//
//   const logind = await startFakeLogind();   // env: { DBUS_SYSTEM_BUS_ADDRESS } for the program
//   await logind.sleep();                     // PrepareForSleep(true), passed on by the daemon
//   await logind.wake();                      // PrepareForSleep(false)
//   logind.stop();
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSessionBus } from './session_bus.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const logindBinary = path.join(root, process.env.KESTRAVA_BUILD_DIR || 'build',
  'tests/support/kestrava-fake-logind');
export const logindSkip = existsSync(logindBinary) ? false : `${logindBinary} not built`;

export async function startFakeLogind() {
  const bus = await startSessionBus();
  const env = { DBUS_SYSTEM_BUS_ADDRESS: bus.address };
  const child = spawn(logindBinary, [], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  child.stdout.setEncoding('utf8');
  // Each line it says answers the oldest waiter.
  const waiting = [];
  let buffer = '';
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      buffer = buffer.slice(newline + 1);
      waiting.shift()?.resolve();
    }
  });
  let ended = null;
  child.once('exit', (code) => {
    ended = new Error(`the fake logind ended (${code}): ${log}`);
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  const next = () => new Promise((resolve, reject) => (ended ? reject(ended) : waiting.push({ resolve, reject })));
  const say = (line) => {
    const sent = next();
    child.stdin.write(`${line}\n`);
    return sent;
  };
  try {
    await next();
  } catch (e) {
    bus.stop();
    throw e;
  }
  return {
    env,
    sleep: () => say('sleep'),
    wake: () => say('wake'),
    stop: () => {
      child.kill();
      bus.stop();
    },
  };
}
