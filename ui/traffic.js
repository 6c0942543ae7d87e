// The engine's traffic as the host reads it: the speed of the last second and the totals of
// this connection, shown beside the status while connected. The host sends them once a
// second while the window shows the page, and nothing while it is hidden; once a connection
// is made the totals are asked for at once, so that they show before the first second.
import { trafficTotals, whenConnected } from './host.js';
import { isObject } from './nodes.js';
import { session, state } from './state.js';
import { showTraffic, statusKind } from './view.js';

const TRAFFIC_EVENT = 'traffic';

const isCount = (n) => Number.isSafeInteger(n) && n >= 0;
const isCounts = (c) => isObject(c) && isCount(c.up) && isCount(c.down);

// The host's report, with a speed not known yet read as nothing carried; null when it is not
// one.
function reportOf(reply) {
  if (!isObject(reply) || !isCounts(reply.session)) return null;
  const speed = (n) => (n === null || n === undefined ? 0 : n);
  const up = speed(reply.up);
  const down = speed(reply.down);
  return isCount(up) && isCount(down) ? { up, down, session: reply.session } : null;
}

// Only while the status shows the connection made: a report that comes during a restart or
// after a stop belongs to nothing shown.
function show(reply) {
  const report = reportOf(reply);
  if (report && session.live && state.running && statusKind() === 'connected') showTraffic(report);
}

async function askTotals() {
  try {
    show(await trafficTotals());
  } catch (e) {
    console.warn('reading the traffic totals failed:', e);
  }
}

export function watchTraffic() {
  window.__KESTRAVA__.events.listen((event) => {
    if (isObject(event) && event.name === TRAFFIC_EVENT) show(event);
  });
  whenConnected(askTotals);
}
