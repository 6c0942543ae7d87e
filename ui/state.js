// The page's one state record and its local storage, and the session it belongs to. Both are
// replaced here only (a sign-in begins a session, a sign-out clears the record); the other
// modules read the current ones through their live bindings.
import { errorText } from './net.js';

const KEYS = {
  apiBase: 'ks.apiBase',
  token: 'ks.token',
  user: 'ks.user',
  subConfig: 'ks.subConfig',
  selectedTag: 'ks.selectedTag',
};

/**
 * The page's one state record; the first five fields persist in local storage (KEYS).
 * @typedef {object} PageState
 * @property {string} apiBase control-plane address as typed at sign-in, trimmed, one trailing "/" removed
 * @property {string} token access token received at sign-in, empty when there is none
 * @property {object|null} user user object received at sign-in, shown by its username, else its e-mail
 * @property {object|null} subConfig the cached subscription document, a sing-box configuration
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

/** @returns {PageState} */
function loadState() {
  return {
    apiBase: localStorage.getItem(KEYS.apiBase) || '',
    token: localStorage.getItem(KEYS.token) || '',
    user: readStoredJson(KEYS.user),
    subConfig: readStoredJson(KEYS.subConfig),
    selectedTag: localStorage.getItem(KEYS.selectedTag) || '',
    running: false,
    proxyEnabled: false,
    listener: null,
  };
}

/** @type {PageState} */
export let state = loadState();

// The document that "ks.subConfig" was last given (or could not hold). A large document is
// turned into text and stored once when it arrives, not again at every click on a node.
let storedSubConfig = state.subConfig;

export function persistState() {
  localStorage.setItem(KEYS.apiBase, state.apiBase || '');
  localStorage.setItem(KEYS.token, state.token || '');
  localStorage.setItem(KEYS.user, JSON.stringify(state.user ?? null));
  if (state.subConfig && state.subConfig !== storedSubConfig) storeSubConfig(state.subConfig);
  if (state.selectedTag) localStorage.setItem(KEYS.selectedTag, state.selectedTag);
}

// A document larger than local storage can hold is used from memory only. The older cached
// one is removed all the same, so that the next start shows no nodes instead of stale ones.
function storeSubConfig(doc) {
  storedSubConfig = doc;
  try {
    localStorage.setItem(KEYS.subConfig, JSON.stringify(doc));
  } catch (e) {
    localStorage.removeItem(KEYS.subConfig);
    console.warn('subscription not cached:', errorText(e));
  }
}

// A fresh record that keeps only the control-plane address, in memory and in storage.
export function clearSignIn() {
  const apiBase = state.apiBase;
  state = {
    apiBase,
    token: '',
    user: null,
    subConfig: null,
    selectedTag: '',
    running: false,
    proxyEnabled: false,
    listener: null,
  };
  for (const key of Object.values(KEYS)) localStorage.removeItem(key);
  localStorage.setItem(KEYS.apiBase, apiBase);
  storedSubConfig = null;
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
