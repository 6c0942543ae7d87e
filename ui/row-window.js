// A list box of rows of one height, drawn whole while it is short and, once it is long, only
// the rows in or near the view, between spacers that give the list its whole height; and the
// list box's keys, which move its keyboard's row. The node list and the open connections'
// list both draw through it.
//
// A list's window is an object of its own that holds `first` and `end`, the positions of the
// rows made (among the rows the list shows), and `stride` and `gap`, the distance from one
// row's top to the next one's and the space between two rows, measured from real rows (a
// stride of 0 while not measured).

// A list of up to this many rows is drawn whole; a longer one makes only the rows in or near
// the view, between spacers that give the list its whole height.
export const WHOLE_LIST_ROWS = 100;
// Rows made beyond each edge of the view, so that scrolling a few rows makes none.
const ROWS_BEYOND_VIEW = 10;

// A window with no rows made and its rows not measured.
export const emptyWindow = () => ({ first: 0, end: 0, stride: 0, gap: 0 });

// Stands in for the rows of a long list that are not made: `height` px of empty list.
export function spacerHtml(height) {
  return `<div class="list-spacer" style="height:${height}px" aria-hidden="true"></div>`;
}

// Measures the distance between two rows of `list` from two real rows (`twoRowsHtml`) put
// after its current content, so that its height, and with it the scroll position, stays, and
// taken away again. The stride stays 0 while the list is not laid out.
export function measureRows(list, win, twoRowsHtml) {
  list.insertAdjacentHTML('beforeend', twoRowsHtml);
  const second = list.lastElementChild;
  const first = second.previousElementSibling;
  const a = first.getBoundingClientRect();
  const b = second.getBoundingClientRect();
  first.remove();
  second.remove();
  win.stride = b.top - a.top;
  win.gap = win.stride - a.height;
}

// Whether only the rows near the view are made: the list shows more rows than a list drawn
// whole has, and their distance is known.
export const isWindowed = (win, count) => count > WHOLE_LIST_ROWS && win.stride > 0;

// The positions of the rows to make for a list of `count` rows scrolled where it is: those in
// or near the view, or the first rows (all of a short list, or a long one that could not be
// measured yet). Null when the rows made already cover the view and `force` is not given.
export function rowsToMake(list, win, count, force) {
  if (isWindowed(win, count)) {
    const top = Math.floor(list.scrollTop / win.stride);
    const bottom = Math.ceil((list.scrollTop + list.clientHeight) / win.stride);
    if (!force && top >= win.first && bottom <= win.end) return null;
    return { first: Math.max(0, top - ROWS_BEYOND_VIEW), end: Math.min(count, bottom + ROWS_BEYOND_VIEW) };
  }
  return force ? { first: 0, end: Math.min(count, WHOLE_LIST_ROWS) } : null;
}

// The height of the spacer that stands for the rows of a list of `count` rows after the rows
// made, which end at `end`.
const tailHeight = (win, count, end) => (count - end) * win.stride - win.gap;

// Makes the rows in or near the view (rowsToMake), each from `rowHtml(pos)`, between their
// spacers, and keeps where they are in `win`. Whether it drew.
export function drawWindow(list, win, count, force, rowHtml) {
  const span = rowsToMake(list, win, count, force);
  if (!span) return false;
  const { first, end } = span;
  let html = first > 0 ? spacerHtml(first * win.stride - win.gap) : '';
  for (let pos = first; pos < end; pos++) html += rowHtml(pos);
  if (end < count && isWindowed(win, count)) html += spacerHtml(tailHeight(win, count, end));
  list.innerHTML = html;
  win.first = first;
  win.end = end;
  return true;
}

// Sets the heights of the spacers before and after the rows made, for a list now of `count`
// rows whose rows made stand at `first` to `end` (`win` takes them); a list whose rows made
// now need a spacer they have not, or have one they need no more, is left as it is, to be
// drawn again (false).
export function fitSpacers(list, win, count, first, end) {
  const head = list.firstElementChild;
  const tail = list.lastElementChild;
  const hasHead = !!head && head.classList.contains('list-spacer');
  const hasTail = !!tail && tail !== head && tail.classList.contains('list-spacer');
  const windowed = isWindowed(win, count);
  if (hasHead !== (first > 0) || hasTail !== (end < count && windowed)) return false;
  if (hasHead) head.style.height = `${first * win.stride - win.gap}px`;
  if (hasTail) tail.style.height = `${tailHeight(win, count, end)}px`;
  win.first = first;
  win.end = end;
  return true;
}

// Scrolls a long list so that the row at position `pos` is in view (the caller makes it).
export function scrollToRow(list, win, pos, count) {
  if (!isWindowed(win, count)) return;
  const top = pos * win.stride;
  const bottom = top + win.stride - win.gap;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (bottom > list.scrollTop + list.clientHeight) list.scrollTop = bottom - list.clientHeight;
}

// How many rows a page key moves: as many as the list shows at once. `rowSelector` finds the
// rows made of a list whose rows are not measured.
export function rowsPerPage(list, win, rowSelector) {
  let step = win.stride;
  if (!(step > 0)) {
    const rows = list.querySelectorAll(rowSelector);
    step = rows.length > 1 ? rows[1].offsetTop - rows[0].offsetTop : 0;
  }
  return step > 0 ? Math.max(1, Math.floor(list.clientHeight / step)) : 1;
}

// The keys of a list box, from the keyboard's row at position `pos` of `last + 1`: the
// position they move it to, or null for a key that does not move it. `page()` gives the rows
// a page key moves.
export function movedTo(key, pos, last, page) {
  switch (key) {
    case 'ArrowDown': return Math.min(last, pos + 1);
    case 'ArrowUp': return Math.max(0, pos - 1);
    case 'PageDown': return Math.min(last, pos + page());
    case 'PageUp': return Math.max(0, pos - page());
    case 'Home': return 0;
    case 'End': return last;
    default: return null;
  }
}
