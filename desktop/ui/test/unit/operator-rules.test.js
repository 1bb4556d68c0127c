// The operator pages' rules as tables: the fields the edit dialog sends, the
// protocols answer of a new server, and the time of a connection.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { protocolList } from '../../src/features/operator/servers.js';
import { elapsedText } from '../../src/features/operator/subscriptions.js';
import { changedFields, openingValues } from '../../src/features/operator/user-dialog.js';

describe('edit dialog', () => {
  /** @type {[string, Record<string, unknown>, Record<string, string>, Record<string, string>][]} */
  const CASES = [];
  const lan = { id: 2, nickname: 'Lan', email: 'lan@example.com', phone: '', country: 'vn', language: 'fr' };
  CASES.push(
    ['untouched, country kept in lower case: sent in upper case', lan, {}, { country: 'VN' }],
    ['a language the dialog does not offer, untouched: nothing for it', { ...lan, country: 'VN' }, {}, {}],
    ['lower case typed over upper case: nothing', { ...lan, country: 'VN' }, { country: 'vn ' }, {}],
    ['trimmed values compared', { ...lan, country: 'VN' }, { nickname: ' Lan ', email: 'lan@example.com  ' }, {}],
    ['changed fields only', { ...lan, country: 'VN' }, { nickname: 'Lan B', language: 'vi', phone: '+84 1' }, { nickname: 'Lan B', phone: '+84 1', language: 'vi' }],
    ['no language opens as en and is not sent', { id: 3, email: 'x@example.com' }, {}, {}],
    ['a field emptied is sent empty', { ...lan, country: 'VN' }, { nickname: '' }, { nickname: '' }],
  );
  for (const [name, user, typed, expected] of CASES) {
    test(name, () => {
      const opened = openingValues(user);
      assert.deepEqual(changedFields(opened, { ...opened, ...typed }), expected);
    });
  }
  test('opening values of a record with odd fields', () => {
    assert.deepEqual(openingValues({ nickname: 5, email: null, phone: {}, country: 'de' }),
      { nickname: '5', email: '', phone: '', country: 'de', language: 'en' });
  });
});

describe('protocols answer', () => {
  const CASES = [
    ['wireguard , hysteria2', ['wireguard', 'hysteria2']],
    ['', ['vless_reality']],
    [' , ,', ['vless_reality']],
    ['vless_reality,wireguard,hysteria2', ['vless_reality', 'wireguard', 'hysteria2']],
  ];
  for (const [answer, ids] of CASES) test(JSON.stringify(answer), () => assert.deepEqual(protocolList(String(answer)), ids));
});

describe('connection time', () => {
  const NOW = Date.parse('2026-05-31T12:00:00Z');
  const CASES = [
    [new Date(NOW - 3_725_000).toISOString(), '01:02:05'],
    [new Date(NOW).toISOString(), '00:00:00'],
    [new Date(NOW + 5000).toISOString(), '00:00:00'],
    [new Date(NOW - 100 * 3600_000).toISOString(), '100:00:00'],
    ['', '—'],
    ['not a date', '—'],
    [undefined, '—'],
  ];
  for (const [since, text] of CASES) test(`${String(since)} → ${text}`, () => assert.equal(elapsedText(since, NOW), text));
});
