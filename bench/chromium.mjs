// What the page benchmarks in headless Chromium share: medians and figures as text, the page's
// renderer process with its resident size and its processor time, and a watch of the page's
// main thread.
import { readFileSync } from 'node:fs';

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
export const fmt = (x, digits = 2) => Number(x).toFixed(digits);

// The page's renderer process: of the browser's renderers, the one whose processor time grows
// by most of 300 ms each time the page keeps its main thread busy that long (another renderer
// may be busy for a while after the start too: the test is repeated until one is left). The
// times are read from /proc: the browser's own figures for its processes are sampled now and
// then, and may not have grown yet.
const BUSY_MS = 300;
export async function rendererPid(browser, page) {
  const cdp = await browser.context.browser().newBrowserCDPSession();
  try {
    const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
    let pids = processInfo.filter((x) => x.type === 'renderer').map((x) => x.id);
    for (let round = 0; round < 10 && pids.length > 1; round++) {
      const before = new Map(pids.map((pid) => [pid, cpuMs(pid)]));
      await page.evaluate((ms) => {
        const end = performance.now() + ms;
        while (performance.now() < end);
      }, BUSY_MS);
      const busy = pids.filter((pid) => cpuMs(pid) - before.get(pid) >= BUSY_MS * 0.7);
      if (busy.length) pids = busy;
    }
    if (pids.length !== 1) throw new Error(`the page's renderer process not told apart from others: ${pids.join(' ')}`);
    return pids[0];
  } finally {
    await cdp.detach();
  }
}

export const residentKb = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// The processor time a process has used, all its threads, user and system, in ms (the kernel
// counts it in ticks of 10 ms).
const TICK_MS = 10;
export function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  // the fields after the command's name, which is in parentheses and may hold spaces
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

// In the page: watches its main thread from now on, with a chain of setTimeout(0) for the
// longest gap between two turns and a PerformanceObserver for the browser's long tasks (over
// 50 ms). stop() ends the watch and gives both. Self-contained, for its source.
export function watchMainThread() {
  const watch = { longest: 0, longTasks: [], watching: true };
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) watch.longTasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  let last = performance.now();
  const beat = () => {
    const now = performance.now();
    watch.longest = Math.max(watch.longest, now - last);
    last = now;
    if (watch.watching) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  return {
    stop() {
      watch.watching = false;
      observer.disconnect();
      return { longest: watch.longest, longTasks: watch.longTasks };
    },
  };
}
