// Version comparison and the manifest addresses of the update check.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CURRENT_VERSION, isNewerVersion, manifestAddresses } from '../../src/features/updates/version.js';

/** Current, published, whether the published one is newer. */
const VERSIONS = [
  ['1.4.2', '1.4.2', false],
  ['1.4.9', '1.4.10', true], // numbers, not text
  ['1.4.2', '1.5', true],
  ['1.4.2', '1.4.2.1', true],
  ['1.4.2', '1.4', false],
  ['1.4.2', '1.4.2.0', false],
  ['1.4.2', 'v1.5.0', false], // "v1" is not a number: 0
  ['1.4.2', '1.4.1', false],
  ['1.4.2', '1.3.99', false],
  ['1.4.2', '2', true],
  ['1.4.2', '1.4.x', false],
  ['1.4.2', '', false],
  ['1.4.2', '1..3', false],
  ['1.4', '1.4.1', true],
];

for (const [current, published, newer] of VERSIONS) {
  test(`${current} against ${published || '(empty)'}`, () => assert.equal(isNewerVersion(String(current), String(published)), newer));
}

test('the page version and the manifest addresses', () => {
  assert.equal(CURRENT_VERSION, '1.4.2');
  assert.deepEqual(manifestAddresses('api.example.org'), [
    'https://api.example.org/landing/version.json',
    'https://api.example.org:8888/landing/version.json',
  ]);
  // A build that names its manifest (the run's own backend) asks only there.
  assert.deepEqual(manifestAddresses('api.example.org', 'http://127.0.0.1:18889/landing/version.json'), [
    'http://127.0.0.1:18889/landing/version.json',
  ]);
});
