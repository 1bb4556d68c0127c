// The build's settings of the server address lookup: no bot without a token
// and a chat, overrides, and malformed values that stop the page at load.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_SERVER_LOOKUP_SETTINGS, readServerLookupSettings, serverLookupSettings } from '../../src/build-settings.js';
import { FIXTURE_BOT_TOKEN } from '../support/fixture-bot.js';

describe('server lookup build settings', () => {
  test('an unbuilt module has the defaults: no bot token, no chat', () => {
    assert.deepEqual(serverLookupSettings, DEFAULT_SERVER_LOOKUP_SETTINGS);
    assert.equal(serverLookupSettings.botToken, null);
    assert.equal(serverLookupSettings.botChatId, null);
  });

  test('variables given replace the defaults; trailing slashes go; empty ones count as unset', () => {
    assert.deepEqual(
      readServerLookupSettings({
        botApiBase: 'http://127.0.0.1:9100/',
        botToken: ` ${FIXTURE_BOT_TOKEN} `,
        botChatId: '-1001234567890',
        resolveResolver: 'http://127.0.0.1:9101',
        dnsQueryResolver: 'http://localhost:9101/doh/',
      }),
      {
        botApiBase: 'http://127.0.0.1:9100',
        botToken: FIXTURE_BOT_TOKEN,
        botChatId: '-1001234567890',
        resolveResolver: 'http://127.0.0.1:9101',
        dnsQueryResolver: 'http://localhost:9101/doh',
      },
    );
    assert.deepEqual(readServerLookupSettings({ botToken: '', botChatId: ' ', botApiBase: '' }), DEFAULT_SERVER_LOOKUP_SETTINGS);
  });

  /** @type {[string, import('../../src/build-settings.js').ServerLookupEnv, RegExp][]} */
  const MALFORMED = [
    ['a token without its colon', { botToken: FIXTURE_BOT_TOKEN.replace(':', '_') }, /VITE_QUILLON_BOT_TOKEN/],
    ['a token one character short', { botToken: FIXTURE_BOT_TOKEN.slice(0, -1) }, /VITE_QUILLON_BOT_TOKEN/],
    ['a token with a slash', { botToken: `${FIXTURE_BOT_TOKEN.slice(0, -1)}/` }, /VITE_QUILLON_BOT_TOKEN/],
    ['a chat id with text', { botChatId: '@channel' }, /VITE_QUILLON_BOT_CHAT_ID/],
    ['a bot base with a query', { botApiBase: 'https://api.telegram.org?x=1' }, /VITE_QUILLON_BOT_API_BASE/],
    ['a resolver of another scheme', { resolveResolver: 'ftp://dns.google' }, /VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER/],
    ['a resolver that is no address', { dnsQueryResolver: '1.1.1.1' }, /VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER/],
  ];
  for (const [name, env, message] of MALFORMED) {
    test(`refused: ${name}`, () => {
      assert.throws(() => readServerLookupSettings(env), message);
    });
  }

  test('a malformed token is not repeated in the message', () => {
    const secret = `${FIXTURE_BOT_TOKEN}x`;
    assert.throws(
      () => readServerLookupSettings({ botToken: secret }),
      (/** @type {Error} */ error) => !error.message.includes(secret.slice(11, 30)),
    );
  });
});
