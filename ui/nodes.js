// The nodes of a subscription document and their rows: which outbounds are nodes, the default
// choice, flags, escaping, the row markup, the spacer that stands in for rows not made, and the
// class of a latency figure. Pure functions of their arguments, no page state.

const NON_NODE_TYPES = ['direct', 'block', 'dns'];

export function escapeHtml(s) {
  if (s === undefined || s === null) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function escapeAttr(s) {
  return escapeHtml(s).replace(/`/g, '&#96;');
}

// The regional-indicator pair of a tag that starts with two capitals and a dash ("JP-…").
export function countryFlag(tag) {
  const m = /^([A-Z]{2})-/.exec(tag || '');
  if (!m) return '🌐';
  return String.fromCodePoint(m[1].charCodeAt(0) + 127397, m[1].charCodeAt(1) + 127397);
}

export function tagOf(node) {
  return node.tag === undefined || node.tag === null ? '' : String(node.tag);
}

export function hasServer(node) {
  return node.server !== undefined && node.server !== null && node.server !== '';
}

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function listOutbounds(cfg) {
  if (!cfg || !Array.isArray(cfg.outbounds)) return [];
  return cfg.outbounds.filter((o) => isObject(o) && !NON_NODE_TYPES.includes(o.type));
}

/**
 * What the node list needs of a document's nodes, and nothing more: a column per field, so
 * that a list of tens of thousands of nodes keeps three strings per node instead of the
 * document's objects. `firstOfTag[i]` is the first row with the tag of row i: rows that share
 * a tag share its latency figure, as the first match of a selector over the whole list would.
 * @typedef {object} NodeTable
 * @property {number} length
 * @property {string[]} tags the tags, as tagOf gives them
 * @property {unknown[]} types the outbound types, one string per distinct type
 * @property {unknown[]} servers the server addresses as the document has them
 * @property {Int32Array} firstOfTag
 */

/** @returns {NodeTable} */
export function nodeTable(cfg) {
  const nodes = listOutbounds(cfg);
  const length = nodes.length;
  const tags = new Array(length);
  const types = new Array(length);
  const servers = new Array(length);
  const firstOfTag = new Int32Array(length);
  const typeNames = new Map();
  const firstRows = new Map();
  for (let i = 0; i < length; i++) {
    const node = nodes[i];
    const tag = tagOf(node);
    let type = node.type;
    if (typeof type === 'string') {
      if (!typeNames.has(type)) typeNames.set(type, type);
      type = typeNames.get(type);
    }
    tags[i] = tag;
    types[i] = type;
    servers[i] = node.server;
    if (!firstRows.has(tag)) firstRows.set(tag, i);
    firstOfTag[i] = firstRows.get(tag);
  }
  return { length, tags, types, servers, firstOfTag };
}

// Row `i` of a table as a node object for the row markup and the probes.
export function nodeAt(table, i) {
  return { tag: table.tags[i], type: table.types[i], server: table.servers[i] };
}

// The automatic node is preferred; nodes without a tag cannot be chosen. The default's tag, or
// '' when no node can be chosen.
export function defaultTag(table) {
  let first = '';
  for (let i = 0; i < table.length; i++) {
    const tag = table.tags[i];
    if (tag === '') continue;
    if (table.types[i] === 'urltest') return tag;
    if (first === '') first = tag;
  }
  return first;
}

// The one line a list without rows shows.
export function emptyLine(text) {
  return `<div class="node-meta" style="padding:14px">${text}</div>`;
}

// Stands in for the rows of a long list that are not made: `height` px of empty list.
export function spacerHtml(height) {
  return `<div class="node-spacer" style="height:${height}px"></div>`;
}

// A node's row; the row of `selectedTag` is marked. The tag goes into attributes only, from
// where the click handler and the probes read it back.
export function nodeRowHtml(node, selectedTag) {
  const tag = tagOf(node);
  const auto = node.type === 'urltest';
  const flag = auto ? '🌐' : countryFlag(tag);
  const title = auto ? '自动选择最快节点' : escapeHtml(tag || node.type);
  const meta = auto ? 'urltest' : escapeHtml(node.type) + ' · ' + escapeHtml(node.server);
  const selected = selectedTag && tag === selectedTag ? ' selected' : '';
  const attrTag = escapeAttr(tag);
  return (
    `<div class="node-row${selected}" data-tag="${attrTag}">` +
    `<div class="node-info"><span class="node-flag">${flag}</span>` +
    `<div><div class="node-name">${title}</div><div class="node-meta">${meta}</div></div></div>` +
    `<div class="node-latency" data-latency-for="${attrTag}">—</div></div>`
  );
}

export function latencyClass(ms) {
  if (ms < 200) return 'node-latency fast';
  if (ms < 500) return 'node-latency';
  return 'node-latency slow';
}
