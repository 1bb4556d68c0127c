// The build's settings of the backend address: defaults, overrides, and the
// malformed values that stop a build's page instead of being used.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_BUILD_SETTINGS, buildSettings, readBuildSettings } from '../../src/build-settings.js';

describe('build settings', () => {
  test('an unbuilt module has the defaults: three resolvers by address, address, host name', () => {
    assert.deepEqual(buildSettings, DEFAULT_BUILD_SETTINGS);
    assert.deepEqual(buildSettings.dohResolvers, ['https://1.1.1.1/dns-query', 'https://8.8.8.8/resolve', 'https://dns.google/resolve']);
    assert.deepEqual(buildSettings.backendPorts, { tls: null, altTls: 8888, plain: 8889 });
    assert.equal(buildSettings.fallbackAddresses.length, 1);
  });

  test('variables given replace the defaults; empty ones count as unset', () => {
    assert.deepEqual(
      readBuildSettings({
        backendHost: ' localhost ',
        fallbackAddresses: '127.0.0.2, 127.0.0.3',
        dohResolvers: 'http://127.0.0.1:5353/dns-query,http://localhost:5353/resolve',
        tlsPort: '9443',
        altTlsPort: '9444',
        plainPort: '9445',
        updateManifest: ' http://127.0.0.1:18889/landing/version.json ',
      }),
      {
        backendHost: 'localhost',
        fallbackAddresses: ['127.0.0.2', '127.0.0.3'],
        dohResolvers: ['http://127.0.0.1:5353/dns-query', 'http://localhost:5353/resolve'],
        backendPorts: { tls: 9443, altTls: 9444, plain: 9445 },
        updateManifest: 'http://127.0.0.1:18889/landing/version.json',
      },
    );
    assert.deepEqual(readBuildSettings({ backendHost: '', tlsPort: '', fallbackAddresses: ' ' }), DEFAULT_BUILD_SETTINGS);
  });

  /** @type {[string, import('../../src/build-settings.js').BuildEnv, RegExp][]} */
  const MALFORMED = [
    ['a host with a path', { backendHost: 'api.example.com/evil' }, /VITE_QUILLON_BACKEND_HOST/],
    ['a host with credentials', { backendHost: 'user@api.example.com' }, /VITE_QUILLON_BACKEND_HOST/],
    ['a host with a port', { backendHost: 'api.example.com:8080' }, /VITE_QUILLON_BACKEND_HOST/],
    ['a fallback that is a name', { fallbackAddresses: '127.0.0.1,backend.example.com' }, /VITE_QUILLON_FALLBACK_ADDRESSES.*backend\.example\.com/],
    ['a fallback out of range', { fallbackAddresses: '256.1.1.1' }, /VITE_QUILLON_FALLBACK_ADDRESSES/],
    ['a resolver with a query', { dohResolvers: 'https://1.1.1.1/dns-query?x=1' }, /VITE_QUILLON_DOH_RESOLVERS/],
    ['a resolver of another scheme', { dohResolvers: 'ftp://1.1.1.1/dns-query' }, /VITE_QUILLON_DOH_RESOLVERS/],
    ['a resolver that is no address', { dohResolvers: 'dns.google' }, /VITE_QUILLON_DOH_RESOLVERS/],
    ['a manifest address of another scheme', { updateManifest: 'file:///landing/version.json' }, /VITE_QUILLON_UPDATE_MANIFEST/],
    ['a manifest address with credentials', { updateManifest: 'http://u:p@127.0.0.1/version.json' }, /VITE_QUILLON_UPDATE_MANIFEST/],
    ['port 0', { plainPort: '0' }, /VITE_QUILLON_PLAIN_PORT/],
    ['a port above 65535', { altTlsPort: '70000' }, /VITE_QUILLON_ALT_TLS_PORT/],
    ['a port with text', { tlsPort: '443abc' }, /VITE_QUILLON_TLS_PORT/],
  ];
  for (const [name, env, message] of MALFORMED) {
    test(`refused: ${name}`, () => {
      assert.throws(() => readBuildSettings(env), message);
    });
  }
});
