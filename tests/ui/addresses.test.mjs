// Which control-plane and subscription addresses the page accepts, without a browser: the
// functions are pure, and node's URL parser is the WHATWG one the web view uses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { controlPlaneRefusal, subscriptionRefusal } from '../../ui/addresses.js';

test('control-plane addresses: https anywhere, http only on a loopback host', () => {
  const cases = [
    ['https://panel.example.test', true],
    ['https://10.0.0.1:8443/base', true],
    ['http://127.0.0.1:8787', true],
    ['http://127.1:8787', true],
    ['http://127.200.3.4', true],
    ['http://localhost:8787', true],
    ['http://[::1]:8787', true],
    ['http://example.test', false],
    ['http://10.0.0.1', false],
    ['http://192.168.1.2:8787', false],
    ['http://[::ffff:10.0.0.1]', false],
    ['http://127.0.0.1.example.test', false],
    ['http://localhost.example.test', false],
    ['ftp://127.0.0.1', false],
    ['javascript:alert(1)', false],
    ['panel.example.test', false],
    ['', false],
  ];
  for (const [address, accepted] of cases) {
    const refusal = controlPlaneRefusal(address);
    assert.equal(refusal === '', accepted, `${address}: ${refusal || 'accepted'}`);
    if (!accepted) assert.match(refusal, /https:\/\//);
  }
});

test('subscription addresses: https, or http on loopback while the control plane is on loopback', () => {
  const cases = [
    ['https://cdn.example.test/sub/abc?format=singbox', 'https://panel.example.test', true],
    ['https://cdn.example.test/sub/abc', 'http://127.0.0.1:8787', true],
    ['http://127.0.0.1:8787/sub/abc?format=singbox', 'http://127.0.0.1:8787', true],
    ['http://localhost:9000/sub/abc', 'http://[::1]:8787', true],
    ['http://cdn.example.test/sub/abc', 'https://panel.example.test', false],
    ['http://127.0.0.1:8787/sub/abc', 'https://panel.example.test', false],
    ['http://10.0.0.1/sub/abc', 'http://127.0.0.1:8787', false],
    ['/sub/abc', 'http://127.0.0.1:8787', false],
    ['file:///etc/passwd', 'http://127.0.0.1:8787', false],
  ];
  for (const [address, apiBase, accepted] of cases) {
    const refusal = subscriptionRefusal(address, apiBase);
    assert.equal(refusal === '', accepted, `${address} from ${apiBase}: ${refusal || 'accepted'}`);
  }
});
