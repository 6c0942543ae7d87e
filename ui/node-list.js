// The node list as the user sees it: its rows, drawn whole or, for a long list, only near the
// view between spacers of the list's full height; the chosen row's mark; the search that
// narrows the rows shown; the list box's keyboard; and the latency probes, queued so that only
// a few are in flight at once, with the figures they bring.
import {
  defaultNode, emptyLine, hasServer, latencyClass, listOutbounds, matchesWords, nodeRowHtml,
  rowId, rowIndex, searchTexter, searchWords, spacerHtml, tagOf,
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
// The list box's name, as a screen reader says it.
const LIST_NAME = '节点列表';

// The list as drawn. `shown` holds the indexes of the nodes that the search lets through, in
// the document's order (all of them without a search); `first` to `end` are the positions
// among them of the rows made; `stride` is the distance from one row's top to the next one's,
// measured from real rows (0 while not measured). Of rows that share a tag the first one holds
// the tag's figure, as the first match of a selector over the whole list would, and `cells`
// holds the latency cells of such rows while they are made. `active` is the index of the node
// whose row the keyboard is on (-1 for none yet).
const drawn = {
  doc: null,
  nodes: [],
  /** @type {number[]} */
  shown: [],
  firstOfTag: new Map(),
  first: 0,
  end: 0,
  stride: 0,
  gap: 0,
  /** @type {Map<string, HTMLElement>} */
  cells: new Map(),
  active: -1,
};

// The search: its folded words, and the nodes' search texts by index. The texts are made in
// small tasks after the list is drawn (`making` holds the work under way), so that the first
// key of a search finds them made; a search that comes sooner makes the rest itself.
const search = {
  words: [],
  /** @type {string[] | null} */
  texts: null,
  /** @type {{ nodes: object[], texts: string[], texter: (node: object) => string } | null} */
  making: null,
  pending: 0,
};
// Search texts made per task: a few milliseconds of work.
const TEXTS_PER_TASK = 2500;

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
function measureRows() {
  const list = el.nodeList;
  const [a0, a1] = drawn.shown;
  list.insertAdjacentHTML('beforeend', nodeRowHtml(drawn.nodes[a0], '') + nodeRowHtml(drawn.nodes[a1], ''));
  const second = list.lastElementChild;
  const first = second.previousElementSibling;
  const a = first.getBoundingClientRect();
  const b = second.getBoundingClientRect();
  first.remove();
  second.remove();
  drawn.stride = b.top - a.top;
  drawn.gap = drawn.stride - a.height;
}

// Whether only the rows near the view are made: the rows shown are more than a list drawn
// whole has, and their distance is known.
const windowed = () => drawn.shown.length > WHOLE_LIST_ROWS && drawn.stride > 0;

// Makes the rows in or near the view: at once when `force`, else only when the view has
// reached rows not made. A list drawn whole has all its rows made; a long one that could not
// be measured yet (not laid out) its first rows, until it is.
function drawRows(force) {
  const list = el.nodeList;
  const { nodes, shown, stride, gap } = drawn;
  let first = 0;
  let end = Math.min(shown.length, WHOLE_LIST_ROWS);
  const windowedNow = windowed();
  if (windowedNow) {
    const top = Math.floor(list.scrollTop / stride);
    const bottom = Math.ceil((list.scrollTop + list.clientHeight) / stride);
    if (!force && top >= drawn.first && bottom <= drawn.end) return;
    first = Math.max(0, top - ROWS_BEYOND_VIEW);
    end = Math.min(shown.length, bottom + ROWS_BEYOND_VIEW);
  } else if (!force) {
    return;
  }
  let html = first > 0 ? spacerHtml(first * stride - gap) : '';
  const size = shown.length;
  for (let pos = first; pos < end; pos++) {
    const index = shown[pos];
    const place = { index, pos: pos + 1, size, active: index === drawn.active };
    html += nodeRowHtml(nodes[index], state.selectedTag, place);
  }
  if (end < shown.length && windowedNow) html += spacerHtml((shown.length - end) * stride - gap);
  list.innerHTML = html;
  drawn.first = first;
  drawn.end = end;
  drawn.cells = new Map();
  let pos = first;
  for (const cell of list.querySelectorAll('[data-latency-for]')) {
    const tag = cell.getAttribute('data-latency-for');
    if (drawn.firstOfTag.get(tag) === shown[pos++]) {
      drawn.cells.set(tag, cell);
      paintFigure(tag);
    }
  }
  pointAtActive();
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

// The rows the current search lets through, drawn where the list is scrolled to, or from its
// top for a new search. `within`, when given, holds every row the search can let through (those
// of a search it narrows), and only they are looked at.
function drawShown(fromTop, within) {
  const shown = [];
  if (search.words.length === 0) {
    for (let i = 0; i < drawn.nodes.length; i++) shown.push(i);
  } else {
    const texts = searchTexts();
    if (within) {
      for (const i of within) if (matchesWords(texts[i], search.words)) shown.push(i);
    } else {
      for (let i = 0; i < texts.length; i++) if (matchesWords(texts[i], search.words)) shown.push(i);
    }
  }
  drawn.shown = shown;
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
  drawn.nodes = [];
  drawn.shown = [];
  drawn.stride = 0;
  drawn.cells = new Map();
  drawn.active = -1;
  search.texts = null;
  search.making = null;
  dropProbes();
  // Figures belong to the document's tags; those of another document are not shown.
  if (state.subConfig !== drawn.doc) figures.clear();
  drawn.doc = state.subConfig;
  showCount();
  if (!state.subConfig) {
    showLine('未订阅 · 点击「刷新订阅」');
    return;
  }
  const nodes = listOutbounds(state.subConfig);
  if (nodes.length === 0) {
    showLine('订阅中没有节点');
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
  // (a search already typed makes them at once)
  prepareSearchTexts();
  drawShown(false);
  startProbes(nodes);
}

function makeTexts(job, count) {
  const end = Math.min(job.nodes.length, job.texts.length + count);
  for (let i = job.texts.length; i < end; i++) job.texts.push(job.texter(job.nodes[i]));
  if (job.texts.length < job.nodes.length) return false;
  search.texts = job.texts;
  search.making = null;
  return true;
}

// Begins making the search texts of the nodes drawn, a task at a time.
function prepareSearchTexts() {
  const job = { nodes: drawn.nodes, texts: [], texter: searchTexter() };
  search.making = job;
  const step = () => {
    if (search.making === job && !makeTexts(job, TEXTS_PER_TASK)) setTimeout(step, 0);
  };
  setTimeout(step, 0);
}

// The search texts of the nodes drawn, the ones not made yet made now.
function searchTexts() {
  if (search.making) makeTexts(search.making, Infinity);
  return search.texts;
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
  // a search whose every word holds one of the last search's words (a word typed on) lets
  // through only rows that the last one let through
  const narrows = before.length > 0 && before.every((old) => words.some((word) => word.includes(old)));
  if (drawn.nodes.length) drawShown(true, narrows ? drawn.shown : null);
}

// The search field emptied, and every row shown again (a sign-out leaves no search behind).
export function clearSearch() {
  el.nodeSearch.value = '';
  searchNodes('');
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
  if (chosen !== '') {
    const index = drawn.shown.find((i) => tagOf(drawn.nodes[i]) === chosen);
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
  const list = el.nodeList;
  if (windowed()) {
    const top = pos * drawn.stride;
    const bottom = top + drawn.stride - drawn.gap;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (bottom > list.scrollTop + list.clientHeight) list.scrollTop = bottom - list.clientHeight;
    drawRows(false);
  }
  pointAtActive();
  document.getElementById(rowId(drawn.active))?.scrollIntoView({ block: 'nearest' });
}

// How many rows a page key moves: as many as the list shows at once.
function rowsPerPage() {
  const list = el.nodeList;
  let step = drawn.stride;
  if (!(step > 0)) {
    const rows = list.querySelectorAll('.node-row');
    step = rows.length > 1 ? rows[1].offsetTop - rows[0].offsetTop : 0;
  }
  return step > 0 ? Math.max(1, Math.floor(list.clientHeight / step)) : 1;
}

// The keys of the list box, from the keyboard's row: the position they move it to among the
// rows shown, or null for a key that does not move it.
function movedTo(key, pos, last) {
  switch (key) {
    case 'ArrowDown': return Math.min(last, pos + 1);
    case 'ArrowUp': return Math.max(0, pos - 1);
    case 'PageDown': return Math.min(last, pos + rowsPerPage());
    case 'PageUp': return Math.max(0, pos - rowsPerPage());
    case 'Home': return 0;
    case 'End': return last;
    default: return null;
  }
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
    choose(tagOf(drawn.nodes[drawn.active]));
    return;
  }
  const to = movedTo(event.key, pos, drawn.shown.length - 1);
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

// The search field: each keystroke's search runs once per frame at most, with the text of
// then; Escape empties it; Down goes on to the list. "/" and Ctrl+F anywhere in the main view
// (but in a text field) bring the user to it.
function watchSearch() {
  const field = el.nodeSearch;
  field.addEventListener('input', () => {
    search.pending ||= requestAnimationFrame(() => searchNodes(field.value));
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && field.value !== '') {
      event.preventDefault();
      clearSearch();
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
  watchSearch();
}
