import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { afterEach, describe, test } from 'node:test';
import { BRIDGE_MISSING } from '../../src/framework/core.js';
import { execute, isOpenableAddress, open } from '../../src/framework/shell.js';
import { installFakeBridge } from '../support/fake-bridge.js';

const permissionSet = JSON.parse(readFileSync(new URL('../../capabilities/main.json', import.meta.url), 'utf8'));
const declaredRule = new RegExp(permissionSet.shell_open.pattern);

/** @type {[unknown, boolean, string][]} */
const ADDRESSES = [
  ['https://example.com', true, 'web address'],
  ['http://example.com/path?q=1', true, 'plain http'],
  ['https://ab', true, 'two characters after the scheme'],
  ['https://_x', true, 'underscore first'],
  ['https://9x', true, 'digit first'],
  ['mailto:support@example.com', true, 'mail address'],
  ['tel:+84123456789', false, '"+" is not a letter, digit or "_"'],
  ['tel:0123456', true, 'telephone number'],
  ['https://a', false, 'only one character after the scheme'],
  ['https://', false, 'nothing after the scheme'],
  ['https://-x', false, 'starts with "-"'],
  ['https://.example', false, 'starts with "."'],
  ['https:///etc/passwd', false, 'third slash'],
  ['https://a\nb', false, 'line break as the second character'],
  ['mailto:', false, 'empty mail address'],
  ['mailto:a', false, 'one character mail address'],
  ['HTTPS://example.com', false, 'scheme in capitals'],
  [' https://example.com', false, 'leading blank'],
  ['file:///C:/Windows/System32/calc.exe', false, 'file address'],
  ['javascript:alert(1)', false, 'script address'],
  ['ftp://example.com', false, 'other scheme'],
  ['httpx://example.com', false, 'scheme that only begins like http'],
  ['example.com', false, 'no scheme'],
  ['', false, 'empty text'],
  [null, false, 'not a text'],
  [42, false, 'a number'],
];

describe('shell open address rule', () => {
  for (const [address, allowed, why] of ADDRESSES) {
    test(`${JSON.stringify(address)}: ${allowed ? 'opens' : 'refused'} (${why})`, () => {
      assert.equal(isOpenableAddress(address), allowed);
      if (typeof address === 'string') {
        assert.equal(declaredRule.test(address), allowed, 'the permission set declares the same rule');
      }
    });
  }
});

describe('shell operations', () => {
  /** @type {ReturnType<typeof installFakeBridge> | undefined} */
  let fake;
  afterEach(() => fake?.remove());

  test('open hands an allowed address to the program', async () => {
    fake = installFakeBridge(() => null);
    await open('https://example.com/download');
    assert.deepEqual(fake.calls, [{ cmd: 'plugin:shell|open', args: { path: 'https://example.com/download' } }]);
  });

  test('open refuses an address outside the rule without calling the program', async () => {
    fake = installFakeBridge(() => null);
    await assert.rejects(open('file:///etc/passwd'), (error) => {
      assert.equal(typeof error, 'string');
      assert.match(/** @type {string} */ (error), /not allowed/);
      return true;
    });
    assert.deepEqual(fake.calls, []);
  });

  test("execute passes the program's refusal on unchanged", async () => {
    fake = installFakeBridge(() => {
      throw 'plugin:shell|execute not allowed';
    });
    await assert.rejects(execute('nslookup', ['vpn.example.com']), (error) => error === 'plugin:shell|execute not allowed');
    assert.deepEqual(fake.calls, [{ cmd: 'plugin:shell|execute', args: { program: 'nslookup', args: ['vpn.example.com'] } }]);
  });

  test('without the program every operation fails with the missing-bridge text', async () => {
    await assert.rejects(open('https://example.com'), (error) => error === BRIDGE_MISSING);
  });
});
