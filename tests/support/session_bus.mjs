// A D-Bus session bus of the test's own, so that no other program's copy answers on it.
//
//   const bus = await startSessionBus();   // bus.address for DBUS_SESSION_BUS_ADDRESS
//   bus.stop();
//   await accessibilityBus(bus.address)    // its accessibility bus, for AT_SPI_BUS_ADDRESS
import { execFile, spawn } from 'node:child_process';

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

// The accessibility bus that the session bus at `address` starts and names (org.a11y.Bus).
// A program and a reader given it in AT_SPI_BUS_ADDRESS meet there, and not on a bus that the
// X display still names from an earlier program (AT-SPI reads the display's name first).
export function accessibilityBus(address) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
      '--method', 'org.a11y.Bus.GetAddress'], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, encoding: 'utf8', timeout: 30000 },
    (error, stdout, stderr) => {
      const found = /'([^']+)'/.exec(stdout || '');
      if (error || !found) reject(new Error(stderr || (error && error.message) || `no address in ${stdout}`));
      else resolve(found[1]);
    });
  });
}
