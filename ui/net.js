// The network: control-plane requests and the subscription document, each read within a time
// limit and checked as UTF-8 text; and the message of an error.

import { controlPlaneRefusal, subscriptionRefusal } from './addresses.js';

// A control-plane request, or the fetch of the document, gets this long for its whole reply:
// a service that never answers, or trickles its answer, must not hold the page for good.
const REQUEST_TIME_LIMIT_MS = 30000;
const DOCUMENT_TIME_LIMIT_MS = 60000;
// Far beyond any real subscription, and small enough to read and parse without stalling the
// window and to hand to the host whole.
const DOCUMENT_MAX_MB = 32;

const TIMED_OUT = '服务器响应超时';
// Neither kind of request follows a redirect: the page cannot see where one leads before the
// request is sent there again, so the address check would judge only the first address. A
// control plane on https that redirects to plain http would have the password sent in the
// clear, a subscription redirected there would be fetched unprotected.
export const CONTROL_PLANE_REDIRECTED = '控制面地址发生了重定向，已拒绝：请填写服务的最终地址';
export const DOCUMENT_REDIRECTED = '订阅地址发生了重定向，已拒绝：服务需要直接给出订阅的最终地址';
const redirected = (res) => res.type === 'opaqueredirect';

export function errorText(e) {
  if (e instanceof Error) return e.message;
  return e == null ? '' : String(e);
}

function parseReplyBody(text) {
  if (text === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    return { detail: text };
  }
}

// Runs `work` with a signal that aborts it once `ms` have passed; what the abort ends fails
// with the time-out message instead of the web view's own abort error.
async function withinTime(ms, work) {
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), ms);
  try {
    return await work(limit.signal);
  } catch (e) {
    if (limit.signal.aborted) throw new Error(TIMED_OUT);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// The whole body as bytes. The chunks arrive in tasks of their own, so the window stays free.
async function readBody(res) {
  if (!res.body) return new Uint8Array(0);
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return all;
}

// The text of a document larger than its bound, or not UTF-8, as readText gives them.
const TOO_LARGE = Symbol('too large');
const NOT_UTF8 = Symbol('not UTF-8');

// The whole body as UTF-8 text, decoded as its chunks arrive, so that a document of megabytes
// is not held as its chunks, their concatenation and its text at once. Resolves to the text,
// to TOO_LARGE once the body grows beyond `maxBytes` (the rest is not read and the transfer is
// cancelled), or to NOT_UTF8 when it is not UTF-8 (the body is still read to its end, to know
// whether it was too large as well).
async function readText(res, maxBytes) {
  if (!res.body) return '';
  const decoder = new TextDecoder('utf-8', { fatal: true });
  const reader = res.body.getReader();
  const parts = [];
  let size = 0;
  let utf8 = true;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      reader.cancel().catch(() => {});
      return TOO_LARGE;
    }
    if (!utf8) continue;
    try {
      parts.push(decoder.decode(value, { stream: true }));
    } catch {
      utf8 = false;
      parts.length = 0;
    }
  }
  if (!utf8) return NOT_UTF8;
  try {
    parts.push(decoder.decode());
  } catch {
    return NOT_UTF8;
  }
  return parts.join('');
}

// The text of UTF-8 bytes, or null when they are not UTF-8: replacement characters would
// silently change a token or a node's password.
const utf8 = new TextDecoder('utf-8', { fatal: true });
function utf8Text(bytes) {
  try {
    return utf8.decode(bytes);
  } catch {
    return null;
  }
}

// A service's `detail` as a message: a text as it is, any other value (a validation error's
// list, an object) as its JSON text. Empty values, and an empty list or object, say nothing.
function detailText(detail) {
  if (!detail) return '';
  if (typeof detail === 'string') return detail;
  if (typeof detail !== 'object') return String(detail);
  const text = JSON.stringify(detail);
  return text === '[]' || text === '{}' ? '' : text;
}

function httpError(message, status) {
  const err = new Error(message);
  err.status = status;
  return err;
}

// A request to the control plane at `apiBase`, with the access token when there is one.
// Resolves to the reply's JSON; rejects with the service's detail, and `status` on the error
// when the service answered. An address that would carry the password and the token in the
// clear is refused before anything is sent, and a redirect is not followed.
export async function controlPlane(apiBase, token, method, path, body) {
  if (!apiBase) throw new Error('API base not set');
  const refusal = controlPlaneRefusal(apiBase);
  if (refusal) throw new Error(refusal);
  const url = apiBase.replace(/\/$/, '') + path;
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  const { status, text } = await withinTime(REQUEST_TIME_LIMIT_MS, async (signal) => {
    const res = await fetch(url, { ...init, signal, redirect: 'manual' });
    if (redirected(res)) throw new Error(CONTROL_PLANE_REDIRECTED);
    return { status: res.status, text: utf8Text(await readBody(res)) };
  });
  const ok = status >= 200 && status <= 299;
  if (ok && text === null) throw httpError('服务返回的内容不是有效的 UTF-8 文本', status);
  // An error reply that is not text carries no detail.
  const data = text === null ? {} : parseReplyBody(text);
  if (!ok) throw httpError(detailText(data?.detail) || 'HTTP ' + status, status);
  return data;
}

// The subscription document at `url`, which the control plane at `apiBase` named: its text
// and its parse, { text, doc }.
// It holds every node's credentials: an address that would carry it in the clear is refused
// before anything is sent, and a redirect is not followed.
export async function fetchDocument(url, apiBase) {
  const refusal = subscriptionRefusal(url, apiBase);
  if (refusal) throw new Error(refusal);
  return withinTime(DOCUMENT_TIME_LIMIT_MS, async (signal) => {
    const res = await fetch(url, { signal, redirect: 'manual' });
    if (redirected(res)) throw new Error(DOCUMENT_REDIRECTED);
    if (!res.ok) throw new Error('订阅拉取失败：HTTP ' + res.status);
    const text = await readText(res, DOCUMENT_MAX_MB * 1024 * 1024);
    if (text === TOO_LARGE) throw new Error(`订阅文件过大（超过 ${DOCUMENT_MAX_MB} MB）`);
    if (text === NOT_UTF8) throw new Error('订阅内容不是有效的 UTF-8 文本');
    return { text, doc: JSON.parse(text) };
  });
}
