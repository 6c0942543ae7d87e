// Socks nodes, nine tag prefixes (one without a flag), every one with a server: the nodes
// the benchmarks draw. Self-contained, so that its source can also build them in a page.
export function manyNodes(count) {
  const countries = ['JP', 'US', 'SG', 'DE', 'GB', 'HK', 'TW', 'KR', 'xx'];
  const nodes = [];
  for (let i = 0; i < count; i++) {
    const c = countries[i % countries.length];
    nodes.push({ type: 'socks', tag: `${c}-node-${i}`, server: `10.0.${(i >> 8) & 255}.${i & 255}`, server_port: 1080, version: '5' });
  }
  return nodes;
}

// In the page: the subscription fetched again ("刷新订阅") draws the list of the document it
// brings, timed from the end of its last local-storage write (the fetch, the parse and the
// storing of the document come before) to a forced layout of the list. Resolves to that
// write's time `t0` and `layoutMs`; nothing but microtasks run between the drawing and the
// end of its await, so no frame has been drawn yet. Self-contained, for its source.
export async function refreshTimed(listSelector) {
  const list = document.querySelector(listSelector);
  const realSet = Storage.prototype.setItem;
  let lastStored = 0;
  Storage.prototype.setItem = function (k, v) {
    try {
      realSet.call(this, k, v);
    } finally {
      lastStored = performance.now();
    }
  };
  try {
    const t0 = performance.now();
    await window.syncSubscription();
    const from = Math.max(t0, lastStored);
    void list.offsetHeight;
    return { t0: from, layoutMs: performance.now() - from };
  } finally {
    Storage.prototype.setItem = realSet;
  }
}
