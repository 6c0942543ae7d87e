// A D-Bus session bus of the test's own, so that no other program's copy answers on it.
//
//   const bus = await startSessionBus();   // bus.address for DBUS_SESSION_BUS_ADDRESS
//   bus.stop();
import { spawn } from 'node:child_process';

export function startSessionBus() {
  return new Promise((resolve, reject) => {
    const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    daemon.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ address: out.trim(), stop: () => daemon.kill() });
    });
    daemon.once('error', reject);
  });
}
