// The page's connectivity check answered inside the page itself: the page probes each node
// with a fetch of CHECK_URL (ui/app.js), and with lists of thousands of rows a round trip out
// of the page per probe would be most of what is measured. Nothing leaves the machine.
//
// answerProbesInPage runs in the page before its own scripts: as a Playwright init script
//   page.addInitScript(answerProbesInPage, { checkUrl: CHECK_URL })
// or, in a program driven over its test driver, as the text probeAnswerScript(...) gives.
// Each probe is answered 204 in a task of its own (after `delayMs` ms, or as the next message
// of a channel when it is 0, which no timer clamping slows). The page's window counts them:
//   __probesSent, __probesAnswered   every probe sent and answered so far
//   __probesInFlight                 sent and not yet answered
//   __mostProbesInFlight             the most in flight at once
export const CHECK_URL = 'https://www.gstatic.com/generate_204';

// Self-contained: its source is what reaches the page.
export function answerProbesInPage({ checkUrl, delayMs = 0 }) {
  // once per document, however often it is asked for
  if (typeof window.__probesSent === 'number') return;
  const realFetch = window.fetch;
  window.__probesSent = 0;
  window.__probesAnswered = 0;
  window.__probesInFlight = 0;
  window.__mostProbesInFlight = 0;
  const answer = (resolve) => {
    window.__probesInFlight--;
    window.__probesAnswered++;
    resolve(new Response(null, { status: 204 }));
  };
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => answer(waiting.shift());
  window.fetch = (url, init) => {
    if (String(url) !== checkUrl) return realFetch(url, init);
    window.__probesSent++;
    window.__probesInFlight++;
    window.__mostProbesInFlight = Math.max(window.__mostProbesInFlight, window.__probesInFlight);
    return new Promise((resolve) => {
      if (delayMs > 0) {
        setTimeout(() => answer(resolve), delayMs);
      } else {
        waiting.push(resolve);
        channel.port2.postMessage(null);
      }
    });
  };
}

// The same as a statement, for a page reached only through script text.
export const probeAnswerScript = (options = {}) =>
  `(${answerProbesInPage})(${JSON.stringify({ checkUrl: CHECK_URL, ...options })});`;
