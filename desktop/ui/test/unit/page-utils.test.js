// The page's text helpers, as tables.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { escapeHtml, flagEmoji, formatBytes, formatDuration, formatRate } from '../../src/utils.js';

/** @type {[number, string][]} */
const BYTES = [
  [0, '0 B'],
  [-5, '0 B'],
  [1, '1 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  // The unit is chosen before the value is rounded.
  [1_048_575, '1024.0 KB'],
  [1_048_576, '1.0 MB'],
  [5 * 1024 ** 3, '5.0 GB'],
  [2.5 * 1024 ** 4, '2.5 TB'],
  // Past the last unit the value grows in TB.
  [3 * 1024 ** 5, '3072.0 TB'],
  [Number.NaN, '0 B'],
];

/** @type {[number, string][]} */
const DURATIONS = [
  [0, '00:00:00'],
  [59_999, '00:00:59'],
  [3_661_000, '01:01:01'],
  [100 * 3600 * 1000, '100:00:00'],
  [-1000, '00:00:00'],
];

/** @type {[unknown, string][]} */
const FLAGS = [
  ['JP', '🇯🇵'],
  ['jp', '🇯🇵'],
  ['Vn', '🇻🇳'],
  ['', '🌐'],
  ['J', '🌐'],
  ['JPN', '🌐'],
  ['1A', '🌐'],
  [null, '🌐'],
];

describe('page utilities', () => {
  for (const [bytes, text] of BYTES) {
    test(`formatBytes(${bytes}) is ${text}`, () => assert.equal(formatBytes(bytes), text));
  }

  test('formatRate is formatBytes per second', () => {
    assert.equal(formatRate(2048), '2.0 KB/s');
    assert.equal(formatRate(0), '0 B/s');
  });

  for (const [ms, text] of DURATIONS) {
    test(`formatDuration(${ms}) is ${text}`, () => assert.equal(formatDuration(ms), text));
  }

  for (const [code, flag] of FLAGS) {
    test(`flagEmoji(${JSON.stringify(code)}) is ${flag}`, () => assert.equal(flagEmoji(code), flag));
  }

  test('escapeHtml replaces the five markup characters, the ampersand first', () => {
    assert.equal(escapeHtml(`<a href="x" title='y'>&amp;</a>`), '&lt;a href=&quot;x&quot; title=&#039;y&#039;&gt;&amp;amp;&lt;/a&gt;');
    assert.equal(escapeHtml(null), '');
    assert.equal(escapeHtml(42), '42');
  });
});
