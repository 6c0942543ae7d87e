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
// while the page keeps its main thread busy for 300 ms.
export async function rendererPid(browser, page) {
  const cdp = await browser.context.browser().newBrowserCDPSession();
  try {
    const renderers = async () => new Map((await cdp.send('SystemInfo.getProcessInfo')).processInfo
      .filter((x) => x.type === 'renderer').map((x) => [x.id, x.cpuTime]));
    const before = await renderers();
    await page.evaluate(() => {
      const end = performance.now() + 300;
      while (performance.now() < end);
    });
    const after = await renderers();
    let best = null;
    for (const [pid, cpu] of after) {
      const grown = cpu - (before.get(pid) ?? 0);
      if (!best || grown > best.grown) best = { pid, grown };
    }
    return best.pid;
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
