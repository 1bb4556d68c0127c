// The address rules of the pages, as a table, and the text writer.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { checkedAddress, isHttpsAddress, writeText } from '../../src/ui/page-rules.js';

const WHERE = { apiBase: 'https://api.example.org:8443/api/v1', backendHost: 'api.example.org' };

/** @type {[unknown, string | null][]} */
const ADDRESSES = [
  ['https://cdn.example.org/a.png', 'https://cdn.example.org/a.png'],
  ['http://cdn.example.org/a b.png', 'http://cdn.example.org/a%20b.png'],
  ['HTTPS://CDN.example.org/x', 'https://cdn.example.org/x'],
  ['/uploads/r.png', 'https://api.example.org:8443/uploads/r.png'],
  ['/uploads/"><img src=x onerror=alert(1)>', 'https://api.example.org:8443/uploads/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E'],
  ['//evil.example/x', null],
  ['/\\evil.example/x', null],
  ['uploads/r.png', null],
  ['javascript:alert(1)', null],
  [' javascript:alert(1)', null],
  ['java\nscript:alert(1)', null],
  ['JaVaScRiPt:alert(1)', null],
  ['data:text/html,<script>alert(1)</script>', null],
  ['vbscript:x', null],
  ['file:///etc/passwd', null],
  ['https://user:pw@example.org/', null],
  ['', null],
  [null, null],
  [42, null],
];

describe('checked addresses', () => {
  for (const [given, expected] of ADDRESSES) test(JSON.stringify(given), () => assert.equal(checkedAddress(given, WHERE), expected));
  test('a path without a usable API base goes to the backend host over https', () => {
    assert.equal(checkedAddress('/a.png', { apiBase: 'not a url', backendHost: 'api.example.org' }), 'https://api.example.org/a.png');
    assert.equal(checkedAddress('/a.png', { backendHost: 'api.example.org' }), 'https://api.example.org/a.png');
  });
});

/** @type {[unknown, boolean][]} */
const DOWNLOADS = [
  ['https://dl.example.org/app.exe', true],
  ['http://dl.example.org/app.exe', false],
  ['/downloads/app.exe', false],
  ['javascript:alert(1)', false],
  ['https://dl.example.org/a\nb', false],
  ['https://u:p@dl.example.org/', false],
  ['https:///', false],
  [undefined, false],
];
describe('download addresses', () => {
  for (const [given, expected] of DOWNLOADS) test(JSON.stringify(given), () => assert.equal(isHttpsAddress(given), expected));
});

describe('text writer', () => {
  /** An element stand-in that counts the writes of its text. */
  function element(text = '') {
    const node = { writes: 0, text };
    Object.defineProperty(node, 'textContent', {
      get: () => node.text,
      set: (value) => {
        node.writes += 1;
        node.text = value;
      },
    });
    return /** @type {typeof node & Element} */ (/** @type {unknown} */ (node));
  }

  test('writes a new text, leaves the same text alone and writes numbers as text', () => {
    const node = element('2');
    writeText(node, '2');
    writeText(node, 2);
    assert.equal(node.writes, 0);
    writeText(node, 3);
    assert.equal(node.text, '3');
    writeText(node, '');
    assert.equal(node.text, '');
    assert.equal(node.writes, 2);
  });

  test('an element that is missing is no error', () => {
    assert.doesNotThrow(() => writeText(null, 'x'));
    assert.doesNotThrow(() => writeText(undefined, 'x'));
  });
});
