// The page's one state record and its local storage, and the session it belongs to. Both are
// replaced here only (a sign-in begins a session, a sign-out clears the record); the other
// modules read the current ones through their live bindings.
import { errorText } from './net.js';
import { nodeTable } from './nodes.js';

const KEYS = {
  apiBase: 'ks.apiBase',
  token: 'ks.token',
  user: 'ks.user',
  subConfig: 'ks.subConfig',
  selectedTag: 'ks.selectedTag',
  nodeFigures: 'ks.nodeFigures',
};

// The figures measured through each node, by tag, with their time: kept across restarts and
// refreshes of the document, and gone with the sign-out like every other key.
export function storedNodeFigures() {
  const list = readStoredJson(KEYS.nodeFigures);
  return Array.isArray(list) ? list : [];
}

// `text` is the list's JSON text.
export function storeNodeFiguresText(text) {
  try {
    localStorage.setItem(KEYS.nodeFigures, text);
  } catch (e) {
    console.warn('node figures not kept:', errorText(e));
  }
}

export function storeNodeFigures(list) {
  storeNodeFiguresText(JSON.stringify(list));
}

/**
 * The page's one state record; the first four fields persist in local storage (KEYS), and so
 * does the text of the document that `nodes` was made from, kept there and not in the record.
 * @typedef {object} PageState
 * @property {string} apiBase control-plane address as typed at sign-in, trimmed, one trailing "/" removed
 * @property {string} token access token received at sign-in, empty when there is none
 * @property {object|null} user user object received at sign-in, shown by its username, else its e-mail
 * @property {import('./nodes.js').NodeTable|null} nodes what the list needs of the cached
 *   subscription document (a sing-box configuration), null while there is none
 * @property {string} selectedTag tag of the chosen node, empty while none is chosen
 * @property {boolean} running the engine runs, as far as the host has told the page
 * @property {boolean} proxyEnabled the system proxy is on, as far as the host has told the page
 * @property {string|null} listener the engine's local listener, as the host last reported it running
 */

// A damaged stored value must not keep the page from loading: it counts as absent.
function readStoredJson(key) {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// What the list needs of the stored document; a damaged one counts as absent.
function storedNodes() {
  const doc = readStoredJson(KEYS.subConfig);
  return doc === null ? null : nodeTable(doc);
}

/** @returns {PageState} */
function loadState() {
  return {
    apiBase: localStorage.getItem(KEYS.apiBase) || '',
    token: localStorage.getItem(KEYS.token) || '',
    user: readStoredJson(KEYS.user),
    nodes: storedNodes(),
    selectedTag: localStorage.getItem(KEYS.selectedTag) || '',
    running: false,
    proxyEnabled: false,
    listener: null,
  };
}

/** @type {PageState} */
export let state = loadState();

// The text of a document larger than local storage can hold, which is then used from memory
// only; null while the document is in storage (or there is none).
let unstoredText = null;

export function persistState() {
  localStorage.setItem(KEYS.apiBase, state.apiBase || '');
  localStorage.setItem(KEYS.token, state.token || '');
  localStorage.setItem(KEYS.user, JSON.stringify(state.user ?? null));
  if (state.selectedTag) localStorage.setItem(KEYS.selectedTag, state.selectedTag);
}

// A newly fetched document: its text is stored as it came, once, and the record keeps only
// what the list needs of it (`doc`, its parse, is not kept). A text larger than local storage
// can hold stays in memory; the older cached one is removed all the same, so that the next
// start shows no nodes instead of stale ones.
export function takeDocument(text, doc) {
  state.nodes = doc === null ? null : nodeTable(doc);
  unstoredText = null;
  try {
    localStorage.setItem(KEYS.subConfig, text);
  } catch (e) {
    localStorage.removeItem(KEYS.subConfig);
    unstoredText = text;
    console.warn('subscription not cached:', errorText(e));
  }
}

// The whole document that the list was made from, as text, for the engine; null when there
// is none.
export function documentText() {
  if (!state.nodes) return null;
  return unstoredText ?? localStorage.getItem(KEYS.subConfig);
}

// A fresh record that keeps only the control-plane address, in memory and in storage.
export function clearSignIn() {
  const apiBase = state.apiBase;
  state = {
    apiBase,
    token: '',
    user: null,
    nodes: null,
    selectedTag: '',
    running: false,
    proxyEnabled: false,
    listener: null,
  };
  for (const key of Object.values(KEYS)) localStorage.removeItem(key);
  localStorage.setItem(KEYS.apiBase, apiBase);
  unstoredText = null;
}

// A session runs from a sign-in (or a start-up with a stored one) to its sign-out. Work that
// completes after its session has ended shows and stores nothing: by then the page belongs to
// whoever signs in next.
/** @typedef {{ live: boolean }} Session */
/** @type {Session} */
export let session = { live: true };

export function beginSession() {
  session = { live: true };
}
