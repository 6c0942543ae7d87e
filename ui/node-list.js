// The node list as the user sees it: its rows, drawn whole or, for a long list, only near the
// view between spacers of the list's full height; the chosen row's mark; the search that
// narrows the rows shown; the order by latency, which follows the figures as they come; the
// list box's keyboard; and the latency probes, queued so that only a few are in flight at
// once, with the figures they bring.
import {
  defaultTag, emptyLine, latencyClass, matchesWords, nodeAt, nodeRowHtml, rowId,
  rowIndex, searchTexter, searchWords,
} from './nodes.js';
import {
  WHOLE_LIST_ROWS, drawWindow, isWindowed, measureRows as measureWindow, movedTo, rowsPerPage, scrollToRow,
} from './row-window.js';
import { persistState, state, storedNodeFigures, storeNodeFigures } from './state.js';
import { el } from './view.js';

// Baseline round trip to the internet; per-node latency is the engine's urltest business.
const CONNECTIVITY_CHECK_URL = 'https://www.gstatic.com/generate_204';
const PROBE_TIMEOUT_MS = 4000;
// Every probe asks the same endpoint: however many rows there are, no more than this many
// of its requests are in flight at once, and the others wait their turn.
export const PROBES_IN_FLIGHT = 6;
// The list box's name, as a screen reader says it.
const LIST_NAME = '节点列表';

// The list as drawn, a window of row-window.js (a long list makes only the rows in or near the
// view): `nodes` is the table it was drawn from (state.nodes then), empty while it
// shows no rows. `shown` holds the rows of the table that the search lets through, in the
// table's order (all of them without a search); `first` to `end` are the positions among them
// of the rows made; `stride` is the distance from one row's top to the next one's, measured
// from real rows (0 while not measured). Of rows that share a tag the first one holds the tag's
// figure (the table's firstOfTag), and `cells` holds the latency cells of such rows while they
// are made, by that first row. `active` is the table's row that the keyboard is on (-1 for
// none yet).
const NO_ROWS = { length: 0 };
const NONE_SHOWN = new Int32Array(0);
const drawn = {
  /** @type {import('./nodes.js').NodeTable | null} */
  table: null,
  /** @type {import('./nodes.js').NodeTable | { length: 0 }} */
  nodes: NO_ROWS,
  /** @type {Int32Array} */
  shown: NONE_SHOWN,
  first: 0,
  end: 0,
  stride: 0,
  gap: 0,
  /** @type {Map<number, HTMLElement>} */
  cells: new Map(),
  active: -1,
};

// The search: its folded words, and the search texts of the table's rows, made only once a
// search is likely (the search field has the focus) or needed: `texts.texts[i]` is row i's.
// They are made in small tasks from the focus on; a key typed before they are all made waits
// for them (`waiting`, the search to run then), so that no key holds the page for the whole
// list. They are kept for the table they were made from, and dropped with it or at a sign-out.
const search = {
  /** @type {string[]} */
  words: [],
  /** @type {{ table: object, texts: string[], texter: Function, stepping: boolean } | null} */
  texts: null,
  pending: 0,
  /** @type {(() => void) | null} */
  waiting: null,
};
// Search texts made per task: a few milliseconds of work.
const TEXTS_PER_TASK = 2500;

// Latency figures of the table's tags, by the tag's first row, kept for the rows that are not
// made and across drawings of the same table: `ms` holds the figure in milliseconds or one of
// the states below, `probe` the latest probe begun for the tag, the one whose answer counts,
// and `at` when the figure was measured through the node itself (Unix ms; 0 for the page's own
// probe, the same endpoint for every row). Numbers in typed arrays, not an object per tag: a
// long list keeps a few bytes a row. A figure measured through the node is never replaced by
// the page's own probe.
const NOT_PROBED = -1;
const MEASURING = -2;
const TIMED_OUT = -3;
const FAILED = -4;
let figures = { ms: new Float64Array(0), probe: new Float64Array(0), at: new Float64Array(0) };

function clearFigures(length) {
  figures = { ms: new Float64Array(length).fill(NOT_PROBED), probe: new Float64Array(length), at: new Float64Array(length) };
}

function figureText(ms) {
  if (ms === MEASURING) return '...';
  if (ms === TIMED_OUT) return '超时';
  if (ms === FAILED) return '失败';
  return ms + ' ms';
}

function figureClass(ms, throughNode) {
  const through = throughNode ? ' through-node' : '';
  if (ms === MEASURING) return 'node-latency';
  if (ms === TIMED_OUT) return 'node-latency slow' + through;
  if (ms === FAILED) return 'node-latency failed' + through;
  return latencyClass(ms) + through;
}

// What a figure is, for the tooltip and a screen reader's description.
function figureTitle(owner) {
  const at = figures.at[owner];
  if (!(at > 0)) return '本机到互联网的延迟（未经节点测速）';
  return `经节点测速 · ${new Date(at).toLocaleString('zh-CN', { hour12: false })}`;
}

// Probes of the current drawing wait for their turn: the table's rows with a server, from row
// `next` on; a later drawing replaces them with its own. Those in flight count against the
// bound whichever drawing began them. `begun` numbers every probe, so that only the latest one
// of a tag shows its answer.
const probes = { nodes: NO_ROWS, next: 0, inFlight: 0, begun: 0 };

// The one place a figure reaches a row: the figure of the tag whose first row is `owner` into
// its cell, when it has both.
function paintFigure(owner) {
  const cell = drawn.cells.get(owner);
  const ms = figures.ms[owner];
  if (cell && ms !== NOT_PROBED) {
    cell.textContent = figureText(ms);
    cell.className = figureClass(ms, figures.at[owner] > 0);
    if (ms !== MEASURING) cell.title = figureTitle(owner);
  }
}

function showFigure(owner, ms) {
  figures.ms[owner] = ms;
  paintFigure(owner);
  if (order.byLatency) order.follow ||= setTimeout(followFigures, FOLLOW_MS);
}

/* ---------- figures measured through the nodes ---------- */

// The first row of each tag of the table drawn, made when first needed (a measurement, or
// figures kept from before) rather than with every drawing; a run of measurements makes it a
// task at a time while the host readies its engine (`prepareTagRows`), so that neither the
// "测速" click nor the first results hold the page for the whole list. `made` rows of the
// table are in `rows`.
/** @type {{ table: object, rows: Map<string, number>, made: number, stepping: boolean } | null} */
let tagRows = null;
const TAG_ROWS_PER_TASK = 5000;

function tagRowsOf(table) {
  if (tagRows?.table !== table) tagRows = { table, rows: new Map(), made: 0, stepping: false };
  return tagRows;
}

function makeTagRows(job, count) {
  const { table, rows } = job;
  const end = Math.min(table.length, job.made + count);
  for (let i = job.made; i < end; i++) if (table.firstOfTag[i] === i) rows.set(table.tags.at(i), i);
  job.made = end;
  return end === table.length;
}

function firstRowOf(tag) {
  const table = drawn.table;
  if (!table) return -1;
  const job = tagRowsOf(table);
  makeTagRows(job, Infinity);
  return job.rows.get(tag) ?? -1;
}

// The first row with `tag`, found without making the whole map when it is not made yet.
function findFirstRow(tag) {
  const table = drawn.table;
  if (!table) return -1;
  if (tagRows?.table === table && tagRows.made === table.length) return tagRows.rows.get(tag) ?? -1;
  return table.tags.indexOf(tag);
}

// Begins making the map of tags to rows of the table drawn, a task at a time.
export function prepareTagRows() {
  const table = drawn.table;
  if (!table) return;
  const job = tagRowsOf(table);
  if (job.stepping || job.made === table.length) return;
  job.stepping = true;
  const step = () => {
    if (tagRows !== job) return;
    if (makeTagRows(job, TAG_ROWS_PER_TASK)) job.stepping = false;
    else setTimeout(step, 0);
  };
  setTimeout(step, 0);
}

// How a measurement through a node is kept: its figure, or the state of a timeout or failure.
const STORED_STATE = { t: TIMED_OUT, e: FAILED };
const storedValue = (ms) => (ms === TIMED_OUT ? 't' : ms === FAILED ? 'e' : ms);

// The figures kept from before for the tags of `table`; those of tags it no longer holds are
// dropped from storage.
function keepStoredFigures(table) {
  const stored = storedNodeFigures();
  if (stored.length === 0) return;
  drawn.table = table;
  const kept = [];
  for (const entry of stored) {
    if (!Array.isArray(entry) || entry.length !== 3) continue;
    const [tag, value, at] = entry;
    const ms = typeof value === 'number' && value >= 0 ? value : STORED_STATE[value];
    const row = typeof tag === 'string' && ms !== undefined && at > 0 ? firstRowOf(tag) : -1;
    if (row < 0) continue;
    figures.ms[row] = ms;
    figures.at[row] = at;
    kept.push(entry);
  }
  if (kept.length !== stored.length) storeNodeFigures(kept);
}

// Every figure measured through a node of the table drawn, as storage keeps them: their JSON
// text, made FIGURES_PER_TASK rows a task at a time (the first at once), so that keeping tens
// of thousands of figures does not hold the page. `done` gets it, unless another table has
// been drawn meanwhile (whose figures are others).
const FIGURES_PER_TASK = 5000;
export function nodeFiguresText(done) {
  const table = drawn.table;
  if (!table) return;
  const parts = [];
  let i = 0;
  const step = () => {
    if (drawn.table !== table) return;
    const end = Math.min(table.length, i + FIGURES_PER_TASK);
    const list = [];
    for (; i < end; i++) if (figures.at[i] > 0) list.push([table.tags.at(i), storedValue(figures.ms[i]), figures.at[i]]);
    if (list.length) parts.push(JSON.stringify(list).slice(1, -1));
    if (i < table.length) setTimeout(step, 0);
    else done(`[${parts.join(',')}]`);
  };
  step();
}

// Results of measurements through the nodes, as the host sends them: each figure into its
// tag's rows. Tags the table drawn does not hold are skipped.
export function takeNodeFigures(results) {
  for (const r of results) {
    const row = typeof r?.tag === 'string' ? firstRowOf(r.tag) : -1;
    if (row < 0) continue;
    const ms = r.outcome === 'ok' && Number.isFinite(r.delay_ms) ? Math.round(r.delay_ms) : r.outcome === 'timeout' ? TIMED_OUT : FAILED;
    figures.at[row] = Number.isFinite(r.at) && r.at > 0 ? r.at : Date.now();
    showFigure(row, ms);
  }
}

// The tags of the table drawn in the order they should be measured: the chosen node, the rows
// in or near the view, the rest of the rows shown in their order, then the others; each once.
export function measureOrder() {
  const table = drawn.table;
  if (!table || drawn.nodes.length === 0) return [];
  const { shown, first, end } = drawn;
  const taken = new Uint8Array(table.length);
  const tags = [];
  const add = (i) => {
    const owner = table.firstOfTag[i];
    if (taken[owner] || table.tags.empty(owner)) return;
    taken[owner] = 1;
    tags.push(table.tags.at(owner));
  };
  const chosen = state.selectedTag ? findFirstRow(state.selectedTag) : -1;
  if (chosen >= 0) add(chosen);
  for (let pos = first; pos < end && pos < shown.length; pos++) add(shown[pos]);
  for (const i of shown) add(i);
  for (let i = 0; i < table.length; i++) add(i);
  return tags;
}

/* ---------- the order by latency ---------- */

// The rows shown are in the document's order, or by latency: the fastest first, then the rows
// being measured or never measured, then the timeouts and the failures, and the document's
// order among equals.
// While figures come in, a sorted list is sorted again at most once per FOLLOW_MS.
const order = { byLatency: false, follow: 0 };
const FOLLOW_MS = 400;
// A row's sort key is its figure's rank times ROW_SPAN plus its index, so that one numeric sort
// of a typed array (no comparison function, no object per row) orders by figure and then by the
// document's order. Ranks stay below 2^26 and indices below ROW_SPAN: the keys are exact.
const ROW_SPAN = 2 ** 26;
const UNMEASURED_RANK = 2 ** 25;
const TIMED_OUT_RANK = UNMEASURED_RANK + 1;
const FAILED_RANK = UNMEASURED_RANK + 2;

function latencyRank(ms) {
  if (ms >= 0) return Math.min(Math.floor(ms), UNMEASURED_RANK - 1);
  if (ms === TIMED_OUT) return TIMED_OUT_RANK;
  return ms === FAILED ? FAILED_RANK : UNMEASURED_RANK;
}

// `rows` (indices of the table drawn) in the order by latency.
function byLatency(rows) {
  const { firstOfTag } = drawn.nodes;
  const { ms } = figures;
  const keys = new Float64Array(rows.length);
  for (let k = 0; k < rows.length; k++) keys[k] = latencyRank(ms[firstOfTag[rows[k]]]) * ROW_SPAN + rows[k];
  keys.sort();
  const sorted = new Int32Array(rows.length);
  for (let k = 0; k < keys.length; k++) sorted[k] = keys[k] % ROW_SPAN;
  return sorted;
}

// The row the user is looking at, and how far below the list's top edge it stands: the
// keyboard's row while the list has the focus and that row is in view, else the row at the
// top of the view. None while the list is scrolled to its top (the user watches the head of
// the list, which is then what stays in view).
function rowInView() {
  const list = el.nodeList;
  const top = list.getBoundingClientRect().top;
  const made = list.querySelectorAll('.node-row');
  const offsetOf = (row) => row.getBoundingClientRect().top - top;
  const inView = (row) => offsetOf(row) + row.offsetHeight > 0 && offsetOf(row) < list.clientHeight;
  const keyed = document.activeElement === list ? document.getElementById(rowId(drawn.active)) : null;
  if (keyed && list.contains(keyed) && inView(keyed)) return { index: drawn.active, offset: offsetOf(keyed) };
  if (list.scrollTop === 0) return null;
  for (const row of made) if (inView(row)) return { index: rowIndex(row.id), offset: offsetOf(row) };
  return null;
}

// Puts the row `seen` (rowInView) back where it stood, after the rows shown changed order.
function keepInView(seen) {
  const list = el.nodeList;
  if (!seen) {
    list.scrollTop = 0;
    drawRows(true);
    return;
  }
  const pos = drawn.shown.indexOf(seen.index);
  if (windowed() && pos >= 0) list.scrollTop = pos * drawn.stride - seen.offset;
  drawRows(true);
  const row = document.getElementById(rowId(seen.index));
  if (row && list.contains(row)) {
    list.scrollTop += row.getBoundingClientRect().top - list.getBoundingClientRect().top - seen.offset;
    drawRows(false);
  }
}

// The figures have changed: a list sorted by latency is sorted again, the row in view kept.
// When the rows made are still the same rows in the same places (the head of the list has
// settled while the rest is measured), nothing is drawn again: their figures are painted as
// they come.
function followFigures() {
  order.follow = 0;
  if (!order.byLatency || drawn.shown.length < 2) return;
  const before = drawn.shown;
  const sorted = byLatency(before);
  let same = true;
  for (let pos = drawn.first; pos < drawn.end && same; pos++) same = before[pos] === sorted[pos];
  if (same) {
    drawn.shown = sorted;
    return;
  }
  const seen = rowInView();
  drawn.shown = sorted;
  keepInView(seen);
}

// The sort switched on or off: the rows in the new order, from the top.
function toggleOrder() {
  order.byLatency = !order.byLatency;
  el.sortBtn.setAttribute('aria-pressed', String(order.byLatency));
  if (drawn.nodes.length) drawShown(true);
}

// The distance between two rows of this list, from two real rows put after its current
// content (so that its height, and with it the scroll position, stays) and taken away again.
// Zero while the list is not laid out.
function measureRows() {
  const { nodes, shown } = drawn;
  measureWindow(el.nodeList, drawn, nodeRowHtml(nodeAt(nodes, shown[0]), '') + nodeRowHtml(nodeAt(nodes, shown[1]), ''));
}

// Whether only the rows near the view are made.
const windowed = () => isWindowed(drawn, drawn.shown.length);

// Makes the rows in or near the view: at once when `force`, else only when the view has
// reached rows not made. A list drawn whole has all its rows made; a long one that could not
// be measured yet (not laid out) its first rows, until it is.
function drawRows(force) {
  const list = el.nodeList;
  const { nodes, shown } = drawn;
  const size = shown.length;
  const rowHtml = (pos) => {
    const index = shown[pos];
    return nodeRowHtml(nodeAt(nodes, index), state.selectedTag, { index, pos: pos + 1, size, active: index === drawn.active });
  };
  if (!drawWindow(list, drawn, size, force, rowHtml)) return;
  drawn.cells = new Map();
  let pos = drawn.first;
  for (const cell of list.querySelectorAll('[data-latency-for]')) {
    const index = shown[pos++];
    if (nodes.firstOfTag[index] === index) {
      drawn.cells.set(index, cell);
      paintFigure(index);
    }
  }
  pointAtActive();
}

// The next row of the waiting probes' table that has a server, or -1.
function nextProbedRow() {
  const { nodes } = probes;
  while (probes.next < nodes.length) {
    const i = probes.next++;
    if (!nodes.servers.empty(i) && !(figures.at[nodes.firstOfTag[i]] > 0)) return i;
  }
  return -1;
}

function runProbes() {
  while (probes.inFlight < PROBES_IN_FLIGHT) {
    const row = nextProbedRow();
    if (row < 0) return;
    probes.inFlight++;
    probeLatency(probes.nodes.firstOfTag[row]).finally(() => {
      probes.inFlight--;
      runProbes();
    });
  }
}

// The first probes begin in a task after the drawing's.
function startProbes(nodes) {
  probes.nodes = nodes;
  probes.next = 0;
  if (nodes.length) setTimeout(runProbes, 0);
}

// The probes still waiting are dropped: they would measure for a list no longer shown.
export function dropProbes() {
  probes.nodes = NO_ROWS;
  probes.next = 0;
}

// Never rejects. `owner` is the first row of the probed tag; the figure is that of the latest
// probe begun for the tag. The figures it writes are those of the table drawn when it began.
async function probeLatency(owner) {
  const probe = ++probes.begun;
  const mine = figures;
  mine.probe[owner] = probe;
  showFigure(owner, MEASURING);
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), PROBE_TIMEOUT_MS);
  const started = performance.now();
  let ms;
  try {
    await fetch(CONNECTIVITY_CHECK_URL, { method: 'GET', mode: 'no-cors', signal: limit.signal });
    ms = Math.round(performance.now() - started);
  } catch {
    ms = TIMED_OUT;
  } finally {
    clearTimeout(timer);
  }
  if (figures === mine && mine.probe[owner] === probe && !(mine.at[owner] > 0)) showFigure(owner, ms);
}

// A list without a choice takes its default node, when it has one that can be chosen.
function takeDefaultChoice() {
  if (state.selectedTag || drawn.nodes.length === 0) return;
  const tag = defaultTag(drawn.nodes);
  if (tag !== '') {
    state.selectedTag = tag;
    persistState();
  }
}

// A line in place of the rows; the list is no list box while it shows no rows.
function showLine(text) {
  drawn.first = 0;
  drawn.end = 0;
  drawn.cells = new Map();
  el.nodeList.innerHTML = emptyLine(text);
  markListBox(false);
}

// The list box's role, name and tab stop, while it has rows to offer.
function markListBox(hasRows) {
  const list = el.nodeList;
  if (hasRows) {
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', LIST_NAME);
    list.tabIndex = 0;
  } else {
    for (const name of ['role', 'aria-label', 'tabindex', 'aria-activedescendant']) list.removeAttribute(name);
  }
}

// How many rows the search lets through, of how many.
function showCount() {
  const total = drawn.nodes.length;
  el.nodeCount.textContent = total ? `显示 ${drawn.shown.length} / ${total}` : '';
}

// Every row of a table of `length` rows, in its order.
function allRows(length) {
  const rows = new Int32Array(length);
  for (let i = 0; i < length; i++) rows[i] = i;
  return rows;
}

// The rows of `rows` whose search text holds every word of the search.
function matchingRows(rows) {
  const texts = searchTexts();
  const { words } = search;
  const found = new Int32Array(rows.length);
  let n = 0;
  for (const i of rows) if (matchesWords(texts[i], words)) found[n++] = i;
  return found.slice(0, n);
}

// The rows the current search lets through, drawn where the list is scrolled to, or from its
// top for a new search. `within`, when given, holds every row the search can let through (those
// of a search it narrows), and only they are looked at.
function drawShown(fromTop, within) {
  const all = search.words.length === 0;
  const found = all ? allRows(drawn.nodes.length) : matchingRows(within ?? allRows(drawn.nodes.length));
  drawn.shown = order.byLatency ? byLatency(found) : found;
  const { shown } = drawn;
  showCount();
  if (shown.length === 0) {
    showLine('没有匹配的节点');
    return;
  }
  markListBox(true);
  // the keyboard's row stays while it is shown; else it is the chosen row, else the first
  if (!shown.includes(drawn.active)) drawn.active = defaultActive();
  if (fromTop) el.nodeList.scrollTop = 0;
  if (shown.length > WHOLE_LIST_ROWS && drawn.stride === 0) measureRows();
  drawRows(true);
}

// Draws the list of the current document and probes every row that has a server.
export function renderNodes() {
  drawn.nodes = NO_ROWS;
  drawn.shown = NONE_SHOWN;
  drawn.stride = 0;
  drawn.cells = new Map();
  drawn.active = -1;
  dropProbes();
  const nodes = state.nodes;
  // Figures and search texts belong to the document's rows; those of another document are
  // not shown.
  if (nodes !== drawn.table) {
    clearFigures(nodes ? nodes.length : 0);
    tagRows = null;
    if (nodes) keepStoredFigures(nodes);
    search.texts = null;
    search.waiting = null;
  }
  drawn.table = nodes;
  showCount();
  if (!nodes) {
    showLine('未订阅 · 点击「刷新订阅」');
    return;
  }
  if (nodes.length === 0) {
    showLine('订阅中没有节点');
    return;
  }
  drawn.nodes = nodes;
  // The default is taken before drawing, so that the list is drawn and probed once.
  takeDefaultChoice();
  // (a search already typed makes the search texts at once)
  drawShown(false);
  startProbes(nodes);
}

// The search texts of the rows drawn, as far as they are made.
function textsOfTable() {
  const table = drawn.nodes;
  if (search.texts?.table !== table) search.texts = { table, texts: [], texter: searchTexter(), stepping: false };
  return search.texts;
}

function makeTexts(job, count) {
  const { table, texts } = job;
  const end = Math.min(table.length, texts.length + count);
  for (let i = texts.length; i < end; i++) texts.push(job.texter(table, i));
  return texts.length === table.length;
}

// Begins making the search texts of the rows drawn, a task at a time, unless they are made
// or being made.
function prepareSearchTexts() {
  if (drawn.nodes.length === 0) return;
  const job = textsOfTable();
  if (job.stepping || job.texts.length === job.table.length) return;
  job.stepping = true;
  const step = () => {
    if (search.texts !== job) return;
    if (!makeTexts(job, TEXTS_PER_TASK)) {
      setTimeout(step, 0);
      return;
    }
    job.stepping = false;
    const waiting = search.waiting;
    search.waiting = null;
    waiting?.();
  };
  setTimeout(step, 0);
}

// Whether the search texts of the rows drawn are all made.
function textsMade() {
  const job = search.texts;
  return job?.table === drawn.nodes && job.texts.length === job.table.length;
}

// The search texts of the rows drawn, the ones not made yet made now.
function searchTexts() {
  const job = textsOfTable();
  makeTexts(job, Infinity);
  return job.texts;
}

// Narrows the rows shown to those whose text holds every word of `query` (all rows for an
// empty one). The choice, the figures and the probes stay as they are.
export function searchNodes(query) {
  cancelAnimationFrame(search.pending);
  search.pending = 0;
  const words = searchWords(query);
  const before = search.words;
  if (words.join(' ') === before.join(' ')) return;
  search.words = words;
  search.waiting = null;
  if (!drawn.nodes.length) return;
  if (words.length && !textsMade()) {
    // the rows shown stay until the texts are made; then the latest words are searched
    search.waiting = () => drawShown(true);
    prepareSearchTexts();
    return;
  }
  // a search whose every word holds one of the last search's words (a word typed on) lets
  // through only rows that the last one let through
  const narrows = before.length > 0 && before.every((old) => words.some((word) => word.includes(old)));
  drawShown(true, narrows ? drawn.shown : null);
}

// The search field emptied, and every row shown again.
function emptySearch() {
  el.nodeSearch.value = '';
  searchNodes('');
}

// A sign-out leaves no search behind, nor the search texts of the user's nodes.
export function clearSearch() {
  emptySearch();
  search.texts = null;
  search.waiting = null;
}

// Marks the row of the current choice, among the rows made (those made later are marked as
// they are made): nothing is drawn or probed again, which for a long list would cost a request
// per node. A choice that cannot be made (a row without a tag) gives way to the default.
export function showChoice() {
  takeDefaultChoice();
  const chosen = state.selectedTag;
  for (const row of el.nodeList.querySelectorAll('.node-row')) {
    const marked = chosen !== '' && row.getAttribute('data-tag') === chosen;
    row.classList.toggle('selected', marked);
    row.setAttribute('aria-selected', String(marked));
  }
}

// The list's size changes when it is first laid out (a long list drawn before that is
// measured then) and with the window's width, which may wrap a row's text; either may bring
// rows not made into view.
function onNodeListResize() {
  if (drawn.shown.length <= WHOLE_LIST_ROWS) return;
  const was = drawn.stride;
  measureRows();
  drawRows(drawn.stride !== was);
}

/* ---------- the keyboard ---------- */

// The row the keyboard starts on: the chosen one when it is shown, else the first shown.
function defaultActive() {
  const chosen = state.selectedTag;
  const { tags } = drawn.nodes;
  if (chosen !== '') {
    const index = drawn.shown.find((i) => tags.is(i, chosen));
    if (index !== undefined) return index;
  }
  return drawn.shown.length ? drawn.shown[0] : -1;
}

// The list box points at the keyboard's row while that row is made (a screen reader reads the
// row it points at); the row carries the focus ring ("data-keyboard").
function pointAtActive() {
  const list = el.nodeList;
  const id = rowId(drawn.active);
  for (const row of list.querySelectorAll('.node-row[data-keyboard]')) if (row.id !== id) row.removeAttribute('data-keyboard');
  const row = drawn.active >= 0 ? document.getElementById(id) : null;
  if (row && list.contains(row)) {
    row.setAttribute('data-keyboard', '');
    list.setAttribute('aria-activedescendant', id);
  } else {
    list.removeAttribute('aria-activedescendant');
  }
}

// Scrolls the list so that the row at position `pos` among those shown is in view, and makes
// it: the rows of a long list are made from the scroll position, here and now rather than at
// the scroll event.
function reveal(pos) {
  if (windowed()) {
    scrollToRow(el.nodeList, drawn, pos, drawn.shown.length);
    drawRows(false);
  }
  pointAtActive();
  document.getElementById(rowId(drawn.active))?.scrollIntoView({ block: 'nearest' });
}

function onListKey(event, choose) {
  if (event.altKey || event.ctrlKey || event.metaKey || drawn.shown.length === 0) return;
  let pos = drawn.shown.indexOf(drawn.active);
  if (pos < 0) {
    drawn.active = defaultActive();
    pos = drawn.shown.indexOf(drawn.active);
  }
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    choose(drawn.nodes.tags.at(drawn.active));
    return;
  }
  const to = movedTo(event.key, pos, drawn.shown.length - 1, () => rowsPerPage(el.nodeList, drawn, '.node-row'));
  if (to === null) return;
  event.preventDefault();
  // the ring shows from the first key on, even in a list focused by a click
  el.nodeList.classList.add('keyed');
  drawn.active = drawn.shown[to];
  reveal(to);
}

// Focus that comes to the list from the keyboard shows the keyboard's row; focus from a click
// leaves the list where it is, under the pointer.
function onListFocus() {
  if (drawn.shown.length === 0) return;
  if (!drawn.shown.includes(drawn.active)) drawn.active = defaultActive();
  if (el.nodeList.matches(':focus-visible')) reveal(drawn.shown.indexOf(drawn.active));
  else pointAtActive();
}

// The search field: its focus begins the search texts; each keystroke's search runs once per
// frame at most, with the text of then; Escape empties it; Down goes on to the list. "/" and
// Ctrl+F anywhere in the main view (but in a text field) bring the user to it.
function watchSearch() {
  const field = el.nodeSearch;
  field.addEventListener('focus', prepareSearchTexts);
  field.addEventListener('input', () => {
    search.pending ||= requestAnimationFrame(() => searchNodes(field.value));
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && field.value !== '') {
      event.preventDefault();
      emptySearch();
    } else if (event.key === 'ArrowDown' && drawn.shown.length) {
      event.preventDefault();
      searchNodes(field.value);
      el.nodeList.focus();
    }
  });
  document.addEventListener('keydown', (event) => {
    if (el.mainView.style.display === 'none' || event.altKey) return;
    const typing = event.target.matches('input:not([type=checkbox]), textarea');
    const slash = event.key === '/' && !event.ctrlKey && !event.metaKey && !typing;
    const find = (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'f';
    if (!slash && !find) return;
    event.preventDefault();
    field.focus();
    field.select();
  });
}

// One listener for all rows: the tag is read back from the clicked row's attribute, so it
// never becomes script text, and long lists carry no per-row handler. `choose` gets the tag,
// from a click or from Enter or Space on the keyboard's row.
export function watchNodeList(choose) {
  const list = el.nodeList;
  list.addEventListener('click', (event) => {
    const row = event.target.closest('.node-row');
    if (!row || !list.contains(row)) return;
    drawn.active = rowIndex(row.id);
    pointAtActive();
    choose(row.getAttribute('data-tag'));
  });
  list.addEventListener('keydown', (event) => onListKey(event, choose));
  list.addEventListener('pointerdown', () => list.classList.remove('keyed'));
  list.addEventListener('focus', onListFocus);
  list.addEventListener('scroll', () => drawRows(false), { passive: true });
  new ResizeObserver(onNodeListResize).observe(list);
  el.sortBtn.addEventListener('click', toggleOrder);
  watchSearch();
}
