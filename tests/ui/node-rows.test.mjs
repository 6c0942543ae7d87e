// The node list's pure parts without a browser: flags, escaping, the list's table of a
// document, the default choice and the row markup's attributes, from which the click handler and the probes read a row's tag back.
// What the rows look like in the page is tested in nodes.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  countryFlag, defaultTag, escapeAttr, escapeHtml, latencyClass, listOutbounds, nodeAt, nodeRowHtml, nodeTable, typeAt,
} from '../../ui/nodes.js';
import { HOSTILE_TAGS as HOSTILE } from '../support/hostile_tags.mjs';

// The entities escapeHtml and escapeAttr write, and no others: what a browser reads back.
const ENTITIES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&#96;': '`' };
const unescape = (text) => text.replace(/&(amp|lt|gt|quot|#39|#96);/g, (e) => ENTITIES[e]);

test('flags: two capitals and a dash give their regional indicators, anything else the globe', () => {
  const cases = [
    ['JP-Tokyo', '🇯🇵'], ['US-', '🇺🇸'], ['HK-pick', '🇭🇰'], ['jp-lower', '🌐'], ['JPN-three', '🌐'],
    ['J-one', '🌐'], ['JP_under', '🌐'], ['Jp-mixed', '🌐'], ['-JP', '🌐'], ['', '🌐'], [undefined, '🌐'],
  ];
  for (const [tag, flag] of cases) assert.equal(countryFlag(tag), flag, String(tag));
  // every pair of capitals: the two symbols name the same letters
  const A = 'A'.charCodeAt(0);
  for (let i = 0; i < 26; i++) {
    for (let j = 0; j < 26; j++) {
      const code = String.fromCharCode(A + i, A + j);
      const letters = [...countryFlag(`${code}-x`)].map((c) => String.fromCharCode(c.codePointAt(0) - 0x1f1e6 + A));
      assert.equal(letters.join(''), code);
    }
  }
});

test('escaping: no markup character survives, and the text reads back whole', () => {
  for (const text of [...HOSTILE, 'plain', '', 42]) {
    const html = escapeHtml(text);
    assert.doesNotMatch(html, /[<>"']/, html);
    assert.equal(unescape(html), String(text));
    const attr = escapeAttr(text);
    assert.doesNotMatch(attr, /[<>"'`]/, attr);
    assert.equal(unescape(attr), String(text));
  }
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
});

test('a row gives back its tag in both attributes, and only the chosen tag is marked', () => {
  for (const tag of [...HOSTILE, 'JP-Tokyo', '']) {
    const row = nodeRowHtml({ type: 'vless', tag, server: 's' }, 'JP-Tokyo');
    const attrs = [...row.matchAll(/ (data-tag|data-latency-for)="([^"]*)"/g)].map((m) => [m[1], unescape(m[2])]);
    assert.deepEqual(attrs, [['data-tag', tag], ['data-latency-for', tag]]);
    assert.equal(/^<div class="node-row selected"/.test(row), tag === 'JP-Tokyo', tag);
  }
  // no choice marks no row, not even an untagged one
  assert.match(nodeRowHtml({ type: 'vless', server: 's' }, ''), /^<div class="node-row"/);
});

test('nodes of a document: outbounds that are objects and not direct, block or dns', () => {
  const doc = {
    outbounds: [null, 5, 'JP-x', ['a'], { type: 'direct' }, { type: 'block' }, { type: 'dns' },
      { type: 'vless', tag: 'JP-1' }, { type: 'urltest', tag: 'auto' }],
  };
  assert.deepEqual(listOutbounds(doc).map((n) => n.tag), ['JP-1', 'auto']);
  for (const cfg of [null, {}, { outbounds: { a: 1 } }]) assert.deepEqual(listOutbounds(cfg), []);
});

test('default choice: the first tagged urltest, else the first tagged node', () => {
  const cases = [
    [[{ type: 'vless', tag: 'JP-1' }, { type: 'urltest', tag: 'auto' }], 'auto'],
    [[{ type: 'vless', tag: 'JP-1' }, { type: 'vless', tag: 'US-1' }], 'JP-1'],
    [[{ type: 'urltest' }, { type: 'vless', tag: 'JP-1' }, { type: 'urltest', tag: 'auto2' }], 'auto2'],
    [[{ type: 'urltest', tag: '' }, { type: 'vless' }, { type: 'vless', tag: 'US-1' }], 'US-1'],
    [[{ type: 'vless', tag: 0 }], '0'],
    [[{ type: 'urltest' }, { type: 'vless' }], null],
    [[], null],
  ];
  for (const [nodes, want] of cases) {
    assert.equal(defaultTag(nodeTable({ outbounds: nodes })), want ?? '', JSON.stringify(nodes));
  }
});

test('the list table of a document: the tags, types and servers of its nodes, and the first row of each tag', () => {
  const doc = {
    outbounds: [
      { type: 'vless', tag: 'JP-1', server: 'a', uuid: 'secret' }, { type: 'direct', tag: 'd' },
      { type: 'urltest', tag: 'auto', outbounds: ['JP-1'] }, { type: 'vless', tag: 'JP-1', server: 'b' },
      { type: 'trojan', tag: 7, server: 'c' }, { tag: '' },
    ],
  };
  const table = nodeTable(doc);
  assert.equal(table.length, 5);
  const rows = [0, 1, 2, 3, 4];
  assert.deepEqual(rows.map((i) => table.tags.at(i)), ['JP-1', 'auto', 'JP-1', '7', '']);
  assert.deepEqual(rows.map((i) => typeAt(table, i)), ['vless', 'urltest', 'vless', 'trojan', undefined]);
  assert.deepEqual(rows.map((i) => table.servers.at(i)), ['a', '', 'b', 'c', '']);
  // one text per column, and the distinct types once each
  assert.equal(table.tags.text, 'JP-1autoJP-17');
  assert.deepEqual(table.typeNames, ['vless', 'urltest', 'trojan', undefined]);
  assert.deepEqual(rows.map((i) => [table.tags.is(i, 'JP-1'), table.tags.empty(i)]),
    [[true, false], [false, false], [true, false], [false, false], [false, true]]);
  assert.deepEqual([...table.firstOfTag], [0, 1, 0, 3, 4]);
  // a row as the row markup takes it: nothing of the node beyond the three fields
  assert.deepEqual(nodeAt(table, 2), { tag: 'JP-1', type: 'vless', server: 'b' });
  assert.equal(nodeRowHtml(nodeAt(table, 0), 'JP-1'), nodeRowHtml(doc.outbounds[0], 'JP-1'));
});

test('latency classes: fast below 200 ms, slow from 500 ms', () => {
  const cases = [[0, 'node-latency fast'], [199, 'node-latency fast'], [200, 'node-latency'], [499, 'node-latency'],
    [500, 'node-latency slow'], [4000, 'node-latency slow']];
  for (const [ms, cls] of cases) assert.equal(latencyClass(ms), cls, String(ms));
});
