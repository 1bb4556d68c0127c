// What the support chat shows beside a message's text, as tables: operator
// names, avatar letters, message times per language, and the presence line.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { initialsOf, messageTime, operatorName, presenceLine, textOf, timeLocale } from '../../src/features/support-chat/texts.js';
import { ALL_PAYLOADS } from '../support/injection.js';

/** @type {[unknown, string][]} */
const NAMES = [
  [{ nickname: 'mia van berg', email: 'mia@example.com' }, 'mia van berg'],
  [{ nickname: '  ', email: 'oskar.l@example.com' }, 'oskar.l'],
  [{ email: 'oskar.l@example.com' }, 'oskar.l'],
  [{ email: '@example.com' }, 'Support'],
  [{ email: 'no-at-sign' }, 'no-at-sign'],
  [{ nickname: 42 }, '42'],
  [{ nickname: { toString: () => 'x' } }, 'Support'],
  [{}, 'Support'],
  [null, 'Support'],
];

/** @type {[string, string][]} */
const INITIALS = [
  ['mia van berg', 'MB'],
  ['Ann Bo', 'AB'],
  ['  ann   bo  ', 'AB'],
  ['lena', 'LE'],
  ['x', 'X'],
  ['élodie', 'ÉL'],
  ['😀 smile', '😀S'],
  ['😀😀😀', '😀😀'],
  ['', ''],
];

/** Times of 2026-03-05 14:07 UTC, read in UTC. */
/** @type {[string, string, string][]} */
const TIMES = [
  ['en', 'en-US', 'Mar 5, 02:07 PM'],
  ['de', 'en-US', 'Mar 5, 02:07 PM'],
  ['ar', 'en-US', 'Mar 5, 02:07 PM'],
  ['zh-CN', 'zh-CN', '3月5日 14:07'],
  ['zh-TW', 'zh-CN', '3月5日 14:07'],
  ['vi', 'vi-VN', '14:07 5 thg 3'],
  ['ja', 'ja-JP', '3月5日 14:07'],
  ['ko', 'ko-KR', '3월 5일 PM 02:07'],
];

describe('support chat texts', () => {
  for (const [admin, expected] of NAMES) {
    test(`operator name of ${JSON.stringify(admin)}`, () => assert.equal(operatorName(admin, 'Support'), expected));
  }

  for (const [name, expected] of INITIALS) {
    test(`initials of ${JSON.stringify(name)}`, () => assert.equal(initialsOf(name), expected));
  }

  for (const [language, locale, expected] of TIMES) {
    test(`time in ${language}`, () => {
      assert.equal(timeLocale(language), locale);
      assert.equal(messageTime('2026-03-05T14:07:00Z', language, 'UTC'), expected);
    });
  }

  test('a time that cannot be read is left out', () => {
    for (const value of ['', 'yesterday', ALL_PAYLOADS, null, undefined, {}, Number.NaN]) assert.equal(messageTime(value, 'en', 'UTC'), '');
  });

  test('text fields: texts and numbers only', () => {
    assert.deepEqual([textOf('a'), textOf(3), textOf(Number.POSITIVE_INFINITY), textOf(null), textOf({}), textOf(['x'])], ['a', '3', '', '', '', '']);
  });

  /** @type {[unknown, string][]} */
  const PRESENCE = [
    [[], ''],
    [undefined, ''],
    ['Mia', ''],
    [[{ nickname: 'Mia', is_typing: false }], '👁️ Mia is viewing this conversation'],
    [[{ nickname: 'Mia' }, {}, { nickname: 'Oskar', is_typing: 'yes' }], '👁️ Mia, Support, Oskar is viewing this conversation'],
    [[{ nickname: 'Mia' }, { nickname: 'Oskar', is_typing: true }, { is_typing: true }], '✍️ Oskar is typing...'],
    [[{ is_typing: true }], '✍️ Support is typing...'],
    [[null, 7, { nickname: 'Mia' }], '👁️ Mia is viewing this conversation'],
  ];
  for (const [admins, expected] of PRESENCE) {
    test(`presence line of ${JSON.stringify(admins)}`, () => assert.equal(presenceLine(admins), expected));
  }
});
