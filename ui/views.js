// The main view's views: the home view (status, nodes, settings), the open connections and
// the log, chosen by their tabs. The tab list is one tab stop; the arrows, Home and End move between
// the tabs and show the view of the tab they reach.
const TABS = [
  { name: 'home', tab: 'tabHome', panel: 'homePanel' },
  { name: 'connections', tab: 'tabConnections', panel: 'connectionsPanel' },
  { name: 'logs', tab: 'tabLogs', panel: 'logsPanel' },
];

let shown = 'home';
/** @type {((name: string) => void)[]} */
const listeners = [];

// The view shown now: 'home', 'connections' or 'logs'.
export const shownView = () => shown;

// Hears every change of the view shown, with the name of the new one.
export function whenViewShown(listener) {
  listeners.push(listener);
}

export function showView(name) {
  if (!TABS.some((t) => t.name === name)) return;
  const changed = name !== shown;
  shown = name;
  for (const t of TABS) {
    const on = t.name === name;
    const tab = document.getElementById(t.tab);
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    document.getElementById(t.panel).hidden = !on;
  }
  if (changed) for (const listener of listeners) listener(name);
}

export function watchViews() {
  const list = document.getElementById('viewTabs');
  for (const t of TABS) document.getElementById(t.tab).addEventListener('click', () => showView(t.name));
  list.addEventListener('keydown', (event) => {
    const at = TABS.findIndex((t) => t.name === shown);
    const to = {
      ArrowRight: (at + 1) % TABS.length,
      ArrowLeft: (at + TABS.length - 1) % TABS.length,
      Home: 0,
      End: TABS.length - 1,
    }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    showView(TABS[to].name);
    document.getElementById(TABS[to].tab).focus();
  });
}
