// Which addresses the page may send the password, the token and the subscription to. Plain
// http would carry all three in the clear, so it is allowed only where the traffic never
// leaves the machine: a loopback host.

/** @param {URL} url */
function onLoopback(url) {
  const host = url.hostname;
  // The URL parser has already brought IPv4 forms such as "127.1" or "0x7f.0.0.1" to the
  // dotted four-number form, and IPv6 ones to their shortest form in brackets.
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

/** @param {string} text */
function parsed(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/**
 * The refusal of a control-plane address as typed at sign-in, or '' when it may be used:
 * https, or http on a loopback host.
 * @param {string} text
 */
export function controlPlaneRefusal(text) {
  const url = parsed(text);
  if (!url || (url.protocol !== 'https:' && url.protocol !== 'http:')) {
    return '控制面地址无效：请填写以 https:// 开头的地址';
  }
  if (url.protocol === 'http:' && !onLoopback(url)) {
    return '控制面地址必须使用 https://（只有本机地址 127.0.0.1、localhost 可以用 http://）';
  }
  return '';
}

/**
 * The refusal of the subscription document's address that the control plane returned, or ''
 * when it may be fetched: https, or http on a loopback host while the control plane itself
 * is on one.
 * @param {string} address
 * @param {string} apiBase
 */
export function subscriptionRefusal(address, apiBase) {
  const url = parsed(address);
  const base = parsed(apiBase);
  if (url && url.protocol === 'https:') return '';
  if (url && url.protocol === 'http:' && onLoopback(url) && base && onLoopback(base)) return '';
  return '订阅地址必须使用 https://，服务返回的是：' + address;
}
