// The nodes of a subscription document and their rows: which outbounds are nodes, the default
// choice, flags, escaping, the row markup, the spacer that stands in for rows not made, the
// class of a latency figure, and the text a search looks through. Pure functions of their
// arguments, no page state.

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

// The country of a tag that starts with two capitals and a dash ("JP-…"), else ''.
export function countryCode(tag) {
  const m = /^([A-Z]{2})-/.exec(tag || '');
  return m ? m[1] : '';
}

// The regional-indicator pair of the tag's country, or the globe.
export function countryFlag(tag) {
  const code = countryCode(tag);
  if (!code) return '🌐';
  return String.fromCodePoint(code.charCodeAt(0) + 127397, code.charCodeAt(1) + 127397);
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
 * A column of texts kept as one string and where each text ends in it: tens of thousands of
 * rows keep one string and one array of numbers instead of a string each, which is fewer bytes
 * and nothing for the script engine's collector to walk. A row's text is made when asked for.
 */
export class TextColumn {
  /** @param {string[]} texts */
  constructor(texts) {
    this.ends = new Int32Array(texts.length);
    let end = 0;
    for (let i = 0; i < texts.length; i++) this.ends[i] = end += texts[i].length;
    this.text = texts.join('');
  }

  start(i) {
    return i > 0 ? this.ends[i - 1] : 0;
  }

  /** Row i's text. */
  at(i) {
    return this.text.slice(this.start(i), this.ends[i]);
  }

  /** Whether row i's text is `text`, without making it. */
  is(i, text) {
    const start = this.start(i);
    return this.ends[i] - start === text.length && this.text.startsWith(text, start);
  }

  /** Whether row i's text is empty. */
  empty(i) {
    return this.ends[i] === this.start(i);
  }

  /** The first row whose text is `text`, or -1. */
  indexOf(text) {
    for (let i = 0; i < this.ends.length; i++) if (this.is(i, text)) return i;
    return -1;
  }

  /** Whether some row's text is `text`. */
  includes(text) {
    return this.indexOf(text) >= 0;
  }
}

/**
 * What the node list needs of a document's nodes, and nothing more: a column per field, so
 * that a list of tens of thousands of nodes keeps a few numbers per node instead of the
 * document's objects. `firstOfTag[i]` is the first row with the tag of row i: rows that share
 * a tag share its latency figure, as the first match of a selector over the whole list would.
 * @typedef {object} NodeTable
 * @property {number} length
 * @property {TextColumn} tags the tags, as tagOf gives them
 * @property {unknown[]} typeNames the distinct outbound types, as the document has them
 * @property {Int32Array} typeOf each row's type, as its place in typeNames
 * @property {TextColumn} servers the server addresses as text, empty for none
 * @property {Int32Array} firstOfTag
 */

/** @returns {NodeTable} */
export function nodeTable(cfg) {
  const nodes = listOutbounds(cfg);
  const length = nodes.length;
  const tags = new Array(length);
  const servers = new Array(length);
  const typeOf = new Int32Array(length);
  const typeNames = [];
  const typePlaces = new Map();
  const firstOfTag = new Int32Array(length);
  const firstRows = new Map();
  for (let i = 0; i < length; i++) {
    const node = nodes[i];
    const tag = tagOf(node);
    if (!typePlaces.has(node.type)) typePlaces.set(node.type, typeNames.push(node.type) - 1);
    typeOf[i] = typePlaces.get(node.type);
    tags[i] = tag;
    servers[i] = hasServer(node) ? String(node.server) : '';
    if (!firstRows.has(tag)) firstRows.set(tag, i);
    firstOfTag[i] = firstRows.get(tag);
  }
  return { length, tags: new TextColumn(tags), typeNames, typeOf, servers: new TextColumn(servers), firstOfTag };
}

// Row `i`'s type, as the document has it.
export function typeAt(table, i) {
  return table.typeNames[table.typeOf[i]];
}

// Row `i` of a table as a node object for the row markup and the probes.
export function nodeAt(table, i) {
  return { tag: table.tags.at(i), type: typeAt(table, i), server: table.servers.at(i) };
}

// The automatic node is preferred; nodes without a tag cannot be chosen. The default's tag, or
// '' when no node can be chosen.
export function defaultTag(table) {
  let first = -1;
  for (let i = 0; i < table.length; i++) {
    if (table.tags.empty(i)) continue;
    if (typeAt(table, i) === 'urltest') return table.tags.at(i);
    if (first < 0) first = i;
  }
  return first < 0 ? '' : table.tags.at(first);
}

// The one line a list without rows shows.
export function emptyLine(text) {
  return `<div class="node-meta" style="padding:14px">${text}</div>`;
}

// The id of the row of the document's node `index`, and the index back from a row's id.
const ROW_ID_PREFIX = 'node-';
export function rowId(index) {
  return ROW_ID_PREFIX + index;
}
export function rowIndex(id) {
  return id && id.startsWith(ROW_ID_PREFIX) ? Number(id.slice(ROW_ID_PREFIX.length)) : -1;
}

const AUTO_TITLE = '自动选择最快节点';

// A node's row, an option of the list box; the row of `selectedTag` is marked. The tag goes
// into attributes only, from where the click handler and the probes read it back. `place`, when
// given, is where the row stands among the rows shown: its `index` among the document's nodes
// (which names the row's id), its position `pos` from 1 of `size`, and whether it is the row
// the keyboard is on (`active`).
export function nodeRowHtml(node, selectedTag, place) {
  const tag = tagOf(node);
  const auto = node.type === 'urltest';
  const flag = auto ? '🌐' : countryFlag(tag);
  const title = auto ? AUTO_TITLE : escapeHtml(tag || node.type);
  const meta = auto ? 'urltest' : escapeHtml(node.type) + ' · ' + escapeHtml(node.server);
  const chosen = !!selectedTag && tag === selectedTag;
  const attrTag = escapeAttr(tag);
  let where = '';
  if (place) {
    where = ` id="${rowId(place.index)}" aria-posinset="${place.pos}" aria-setsize="${place.size}"`;
    if (place.active) where += ' data-keyboard=""';
  }
  return (
    `<div class="node-row${chosen ? ' selected' : ''}" data-tag="${attrTag}" role="option" aria-selected="${chosen}"${where}>` +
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

const NON_ASCII = /[^\x00-\x7f]/;

// Text as a search compares it: compatibility forms folded (full-width "ＡＢＣ" is "abc",
// "①" is "1") and lower case. Plain ASCII has no such forms and skips the folding, which is
// most of the cost for a long list.
export function foldText(text) {
  const s = String(text);
  return (NON_ASCII.test(s) ? s.normalize('NFKC') : s).toLowerCase();
}

// The words of a search, folded; a node matches when its text holds every one of them.
export function searchWords(query) {
  return foldText(query).split(/\s+/).filter(Boolean);
}

// The names of a country in the languages a user may type them in ("JP": 日本, Japan).
const regionNames = ['zh-CN', 'en'].map((lang) => new Intl.DisplayNames([lang], { type: 'region' }));

function countryNames(code) {
  return regionNames.map((names) => {
    try {
      return names.of(code) || '';
    } catch {
      return '';
    }
  });
}

// Makes the search text of a table's rows: tag, type, server, the title the row shows and the
// country its flag shows (code and names), folded once so that each search only compares. The
// text is made from the table's columns; the country is looked up and folded once per country.
export function searchTexter() {
  const countries = new Map();
  const part = (value) => (value === undefined || value === null ? '' : value);
  return (table, i) => {
    const tag = table.tags.at(i);
    const type = typeAt(table, i);
    const auto = type === 'urltest';
    const code = auto ? '' : countryCode(tag);
    let country = '';
    if (code) {
      country = countries.get(code);
      if (country === undefined) {
        country = '\n' + foldText([code, ...countryNames(code)].join('\n'));
        countries.set(code, country);
      }
    }
    const own = `${tag}\n${part(type)}\n${table.servers.at(i)}${auto ? '\n' + AUTO_TITLE : ''}`;
    return foldText(own) + country;
  };
}

// Whether a node's search text holds every word.
export function matchesWords(text, words) {
  for (const word of words) if (!text.includes(word)) return false;
  return true;
}
