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
