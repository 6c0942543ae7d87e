// The node list as the user sees it: its rows, drawn whole or, for a long list, only near the
// view between spacers of the list's full height; the chosen row's mark; and the latency probes,
// queued so that only a few are in flight at once, with the figures they bring.
import {
  defaultTag, emptyLine, hasServer, latencyClass, nodeAt, nodeRowHtml, spacerHtml,
} from './nodes.js';
import { persistState, state } from './state.js';
import { el } from './view.js';

// Baseline round trip to the internet; per-node latency is the engine's urltest business.
const CONNECTIVITY_CHECK_URL = 'https://www.gstatic.com/generate_204';
const PROBE_TIMEOUT_MS = 4000;
// Every probe asks the same endpoint: however many rows there are, no more than this many
// of its requests are in flight at once, and the others wait their turn.
export const PROBES_IN_FLIGHT = 6;
// A list of up to this many rows is drawn whole; a longer one makes only the rows in or near
// the view, between spacers that give the list its whole height.
const WHOLE_LIST_ROWS = 100;
// Rows made beyond each edge of the view, so that scrolling a few rows makes none.
const ROWS_BEYOND_VIEW = 10;

// The list as drawn: `nodes` is the table it was drawn from (state.nodes then), empty while it
// shows no rows. `first` to `end` are the rows made; `stride` is the distance from one row's
// top to the next one's, measured from real rows (0 for a list drawn whole). Of rows that
// share a tag the first one holds the tag's figure (the table's firstOfTag), and `cells` holds
// the latency cells of such rows while they are made, by that first row.
const NO_ROWS = { length: 0 };
const drawn = {
  /** @type {import('./nodes.js').NodeTable | null} */
  table: null,
  /** @type {import('./nodes.js').NodeTable | { length: 0 }} */
  nodes: NO_ROWS,
  first: 0,
  end: 0,
  stride: 0,
  gap: 0,
  /** @type {Map<number, HTMLElement>} */
  cells: new Map(),
};

// Latency figures of the table's tags, by the tag's first row, kept for the rows that are not
// made and across drawings of the same table: `ms` holds the figure in milliseconds or one of
// the states below, `probe` the latest probe begun for the tag, the one whose answer counts.
// Numbers in two typed arrays, not an object per tag: a long list keeps a few bytes a row.
const NOT_PROBED = -1;
const MEASURING = -2;
const TIMED_OUT = -3;
let figures = { ms: new Float64Array(0), probe: new Float64Array(0) };

function clearFigures(length) {
  figures = { ms: new Float64Array(length).fill(NOT_PROBED), probe: new Float64Array(length) };
}

function figureText(ms) {
  if (ms === MEASURING) return '...';
  if (ms === TIMED_OUT) return '超时';
  return ms + ' ms';
}

function figureClass(ms) {
  if (ms === MEASURING) return 'node-latency';
  if (ms === TIMED_OUT) return 'node-latency slow';
  return latencyClass(ms);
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
    cell.className = figureClass(ms);
  }
}

function showFigure(owner, ms) {
  figures.ms[owner] = ms;
  paintFigure(owner);
}

// The distance between two rows of this list, from two real rows put after its current
// content (so that its height, and with it the scroll position, stays) and taken away again.
// Zero while the list is not laid out.
function measureRows(nodes) {
  const list = el.nodeList;
  list.insertAdjacentHTML('beforeend', nodeRowHtml(nodeAt(nodes, 0), '') + nodeRowHtml(nodeAt(nodes, 1), ''));
  const second = list.lastElementChild;
  const first = second.previousElementSibling;
  const a = first.getBoundingClientRect();
  const b = second.getBoundingClientRect();
  first.remove();
  second.remove();
  drawn.stride = b.top - a.top;
  drawn.gap = drawn.stride - a.height;
}

// Makes the rows in or near the view: at once when `force`, else only when the view has
// reached rows not made. A list drawn whole has all its rows made; a long one that could not
// be measured yet (not laid out) its first rows, until it is.
function drawRows(force) {
  const list = el.nodeList;
  const { nodes, stride, gap } = drawn;
  let first = 0;
  let end = Math.min(nodes.length, WHOLE_LIST_ROWS);
  if (stride > 0) {
    const top = Math.floor(list.scrollTop / stride);
    const bottom = Math.ceil((list.scrollTop + list.clientHeight) / stride);
    if (!force && top >= drawn.first && bottom <= drawn.end) return;
    first = Math.max(0, top - ROWS_BEYOND_VIEW);
    end = Math.min(nodes.length, bottom + ROWS_BEYOND_VIEW);
  } else if (!force) {
    return;
  }
  let html = first > 0 ? spacerHtml(first * stride - gap) : '';
  for (let i = first; i < end; i++) html += nodeRowHtml(nodeAt(nodes, i), state.selectedTag);
  if (end < nodes.length && stride > 0) html += spacerHtml((nodes.length - end) * stride - gap);
  list.innerHTML = html;
  drawn.first = first;
  drawn.end = end;
  drawn.cells = new Map();
  let i = first;
  for (const cell of list.querySelectorAll('[data-latency-for]')) {
    if (nodes.firstOfTag[i] === i) {
      drawn.cells.set(i, cell);
      paintFigure(i);
    }
    i++;
  }
}

// The next row of the waiting probes' table that has a server, or -1.
function nextProbedRow() {
  const { nodes } = probes;
  while (probes.next < nodes.length) {
    const i = probes.next++;
    if (hasServer({ server: nodes.servers[i] })) return i;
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
  if (figures === mine && mine.probe[owner] === probe) showFigure(owner, ms);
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

// Draws the list of the current document and probes every row that has a server.
export function renderNodes() {
  const list = el.nodeList;
  drawn.nodes = NO_ROWS;
  drawn.stride = 0;
  drawn.cells = new Map();
  dropProbes();
  const nodes = state.nodes;
  // Figures belong to the document's tags; those of another document are not shown.
  if (nodes !== drawn.table) clearFigures(nodes ? nodes.length : 0);
  drawn.table = nodes;
  if (!nodes) {
    list.innerHTML = emptyLine('未订阅 · 点击「刷新订阅」');
    return;
  }
  if (nodes.length === 0) {
    list.innerHTML = emptyLine('订阅中没有节点');
    return;
  }
  drawn.nodes = nodes;
  // The default is taken before drawing, so that the list is drawn and probed once.
  takeDefaultChoice();
  if (nodes.length > WHOLE_LIST_ROWS) measureRows(nodes);
  drawRows(true);
  startProbes(nodes);
}

// Marks the row of the current choice, among the rows made (those made later are marked as
// they are made): nothing is drawn or probed again, which for a long list would cost a request
// per node. A choice that cannot be made (a row without a tag) gives way to the default.
export function showChoice() {
  takeDefaultChoice();
  const chosen = state.selectedTag;
  for (const row of el.nodeList.querySelectorAll('.node-row')) {
    row.classList.toggle('selected', chosen !== '' && row.getAttribute('data-tag') === chosen);
  }
}

// The list's size changes when it is first laid out (a long list drawn before that is
// measured then) and with the window's width, which may wrap a row's text; either may bring
// rows not made into view.
function onNodeListResize() {
  if (drawn.nodes.length <= WHOLE_LIST_ROWS) return;
  const was = drawn.stride;
  measureRows(drawn.nodes);
  drawRows(drawn.stride !== was);
}

// One listener for all rows: the tag is read back from the clicked row's attribute, so it
// never becomes script text, and long lists carry no per-row handler. `choose` gets the tag.
export function watchNodeList(choose) {
  const list = el.nodeList;
  list.addEventListener('click', (event) => {
    const row = event.target.closest('.node-row');
    if (row && list.contains(row)) choose(row.getAttribute('data-tag'));
  });
  list.addEventListener('scroll', () => drawRows(false), { passive: true });
  new ResizeObserver(onNodeListResize).observe(list);
}
