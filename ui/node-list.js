// The node list as the user sees it: its rows, drawn whole or, for a long list, only near the
// view between spacers of the list's full height; the chosen row's mark; and the latency probes,
// queued so that only a few are in flight at once, with the figures they bring.
import {
  defaultNode, emptyLine, hasServer, latencyClass, listOutbounds, nodeRowHtml, spacerHtml, tagOf,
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

// The list as drawn. `first` to `end` are the rows made; `stride` is the distance from one
// row's top to the next one's, measured from real rows (0 for a list drawn whole). Of rows that
// share a tag the first one holds the tag's figure, as the first match of a selector over the
// whole list would, and `cells` holds the latency cells of such rows while they are made.
const drawn = {
  doc: null,
  nodes: [],
  firstOfTag: new Map(),
  first: 0,
  end: 0,
  stride: 0,
  gap: 0,
  /** @type {Map<string, HTMLElement>} */
  cells: new Map(),
};

// Latency figures by tag ({ text, cls, probe }), kept for the rows that are not made and across
// drawings of the same document; `probe` is the latest probe begun for the tag, the one whose
// answer counts.
const figures = new Map();

// Probes of the current drawing wait in `queue` for their turn, from `next` on; a later drawing
// replaces them with its own. Those in flight count against the bound whichever drawing began
// them. `begun` numbers every probe, so that only the latest one of a tag shows its answer.
const probes = { queue: [], next: 0, inFlight: 0, begun: 0 };

// The one place a figure reaches a row: the tag's figure into its cell, when it has both.
function paintFigure(tag) {
  const cell = drawn.cells.get(tag);
  const figure = figures.get(tag);
  if (cell && figure) {
    cell.textContent = figure.text;
    cell.className = figure.cls;
  }
}

function showFigure(tag, figure) {
  figures.set(tag, figure);
  paintFigure(tag);
}

// The distance between two rows of this list, from two real rows put after its current
// content (so that its height, and with it the scroll position, stays) and taken away again.
// Zero while the list is not laid out.
function measureRows(nodes) {
  const list = el.nodeList;
  list.insertAdjacentHTML('beforeend', nodeRowHtml(nodes[0], '') + nodeRowHtml(nodes[1], ''));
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
  for (let i = first; i < end; i++) html += nodeRowHtml(nodes[i], state.selectedTag);
  if (end < nodes.length && stride > 0) html += spacerHtml((nodes.length - end) * stride - gap);
  list.innerHTML = html;
  drawn.first = first;
  drawn.end = end;
  drawn.cells = new Map();
  let i = first;
  for (const cell of list.querySelectorAll('[data-latency-for]')) {
    const tag = cell.getAttribute('data-latency-for');
    if (drawn.firstOfTag.get(tag) === i++) {
      drawn.cells.set(tag, cell);
      paintFigure(tag);
    }
  }
}

function runProbes() {
  while (probes.inFlight < PROBES_IN_FLIGHT && probes.next < probes.queue.length) {
    probes.inFlight++;
    probeLatency(probes.queue[probes.next++]).finally(() => {
      probes.inFlight--;
      runProbes();
    });
  }
}

// The first probes begin in a task after the drawing's.
function startProbes(nodes) {
  probes.queue = nodes.filter(hasServer);
  probes.next = 0;
  if (probes.queue.length) setTimeout(runProbes, 0);
}

// The probes still waiting are dropped: they would measure for a list no longer shown.
export function dropProbes() {
  probes.queue = [];
}

// Never rejects. The figure is that of the latest probe begun for the tag.
async function probeLatency(node) {
  const tag = tagOf(node);
  const probe = ++probes.begun;
  showFigure(tag, { text: '...', cls: 'node-latency', probe });
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), PROBE_TIMEOUT_MS);
  const started = performance.now();
  let figure;
  try {
    await fetch(CONNECTIVITY_CHECK_URL, { method: 'GET', mode: 'no-cors', signal: limit.signal });
    const ms = Math.round(performance.now() - started);
    figure = { text: ms + ' ms', cls: latencyClass(ms), probe };
  } catch {
    figure = { text: '超时', cls: 'node-latency slow', probe };
  } finally {
    clearTimeout(timer);
  }
  if (figures.get(tag)?.probe === probe) showFigure(tag, figure);
}

// A list without a choice takes its default node, when it has one that can be chosen.
function takeDefaultChoice() {
  if (state.selectedTag) return;
  const pick = defaultNode(drawn.nodes);
  if (pick) {
    state.selectedTag = tagOf(pick);
    persistState();
  }
}

// Draws the list of the current document and probes every row that has a server.
export function renderNodes() {
  const list = el.nodeList;
  drawn.nodes = [];
  drawn.stride = 0;
  drawn.cells = new Map();
  dropProbes();
  // Figures belong to the document's tags; those of another document are not shown.
  if (state.subConfig !== drawn.doc) figures.clear();
  drawn.doc = state.subConfig;
  if (!state.subConfig) {
    list.innerHTML = emptyLine('未订阅 · 点击「刷新订阅」');
    return;
  }
  const nodes = listOutbounds(state.subConfig);
  if (nodes.length === 0) {
    list.innerHTML = emptyLine('订阅中没有节点');
    return;
  }
  drawn.nodes = nodes;
  // The default is taken before drawing, so that the list is drawn and probed once.
  takeDefaultChoice();
  drawn.firstOfTag = new Map();
  nodes.forEach((node, i) => {
    const tag = tagOf(node);
    if (!drawn.firstOfTag.has(tag)) drawn.firstOfTag.set(tag, i);
  });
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
