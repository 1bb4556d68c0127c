// Start-up work on saved data (configuration strip, session restore), the
// feature placeholders and the window globals.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { getAuthToken, setAuthToken } from '../../src/api/request.js';
import { DATA_GLOBAL, FEATURE_GLOBALS, assignWindowGlobals } from '../../src/globals.js';
import { restoreSession, stripStoredConfigs } from '../../src/session.js';
import { defaultAppState, getAppState, updateAppState } from '../../src/state.js';
import { features, isPlaceholder, provideFeatures, requireFeature } from '../../src/ui/features.js';
import { titlebarStatus } from '../../src/ui/titlebar.js';
import { installFakeBridge } from '../support/fake-bridge.js';
import { installMemoryStorage } from '../support/memory-storage.js';

const SERVER = { id: 'de-1', name: 'Frankfurt', protocol: 'vless_reality' };
// As an older version saved it: with the engine configuration, the
// account's identity in it and the stored profile's name.
const WITH_CONFIG = { ...SERVER, singBoxConfig: '{"outbounds":[]}', userUUID: '6c1f3f0e-0000-4000-8000-0000000000a1', savedProfileName: 'de-1.ovpn' };

/** @type {ReturnType<typeof installMemoryStorage>} */
let storage;
/** @type {Partial<import('../../src/ui/features.js').Features>} */
let featuresBefore;
/** @type {string[]} */
let featureCalls;

beforeEach(() => {
  storage = installMemoryStorage();
  updateAppState(defaultAppState());
  featureCalls = [];
  featuresBefore = { ...features };
  setAuthToken(null);
  provideFeatures({
    showApp: () => void featureCalls.push('showApp'),
    resetAccountHeader: () => void featureCalls.push('resetAccountHeader'),
  });
});
afterEach(() => {
  provideFeatures(featuresBefore);
  storage.remove();
});

describe('configuration strip', () => {
  test('cached servers and the saved selected server lose their configurations, other fields stay', () => {
    storage.items.set('quillon_servers_cache', JSON.stringify([WITH_CONFIG, { ...SERVER, id: 'nl-1' }]));
    storage.items.set('quillon_state', JSON.stringify({ token: 't', user: {}, selectedServer: WITH_CONFIG, settings: {} }));
    stripStoredConfigs();
    assert.deepEqual(JSON.parse(storage.items.get('quillon_servers_cache') ?? ''), [SERVER, { ...SERVER, id: 'nl-1' }]);
    assert.deepEqual(JSON.parse(storage.items.get('quillon_state') ?? '').selectedServer, SERVER);
  });

  /** @type {[string, string][]} */
  const BROKEN_CACHES = [['unreadable JSON', '[{'], ['not a list', '{"a":1}']];
  for (const [name, cache] of BROKEN_CACHES) {
    test(`a cache that is ${name} ends the strip silently before the saved state`, () => {
      const saved = JSON.stringify({ selectedServer: WITH_CONFIG });
      storage.items.set('quillon_servers_cache', cache);
      storage.items.set('quillon_state', saved);
      assert.doesNotThrow(() => stripStoredConfigs());
      assert.equal(storage.items.get('quillon_servers_cache'), cache);
      assert.equal(storage.items.get('quillon_state'), saved);
    });
  }

  test('without a cache the saved state is still stripped; without either nothing is written', () => {
    stripStoredConfigs();
    assert.equal(storage.items.size, 0);
    storage.items.set('quillon_state', JSON.stringify({ selectedServer: WITH_CONFIG }));
    stripStoredConfigs();
    assert.deepEqual(JSON.parse(storage.items.get('quillon_state') ?? '').selectedServer, SERVER);
  });
});

describe('secrets an older version left in local storage', () => {
  /** @type {[string, boolean, string | null, boolean][]} where, inside the program, token kept, legacy key kept */
  const ROWS = [
    ['inside the program', true, null, false],
    ['in a plain browser', false, 'tok-1', true],
  ];
  for (const [where, desktop, token, legacyKept] of ROWS) {
    test(`${where}: the saved state's token ${token === null ? 'goes' : 'stays'}, with the legacy token key; credentials go`, () => {
      const bridge = desktop ? installFakeBridge() : null;
      storage.items.set('quillon_state', JSON.stringify({ token: 'tok-1', user: { id: 3 }, selectedServer: null, settings: {} }));
      storage.items.set('quillon_token', 'tok-0');
      storage.items.set('quillon_vpn_auth', '{"email":"ann@example.com","password":"pw-9"}');
      storage.items.set('quillon_auth_token', 'tok-2');
      try {
        stripStoredConfigs();
        assert.deepEqual(['quillon_vpn_auth', 'quillon_auth_token'].filter((key) => storage.items.has(key)), [], 'never local storage keys');
        const saved = JSON.parse(storage.items.get('quillon_state') ?? '');
        assert.deepEqual(saved, { token, user: { id: 3 }, selectedServer: null, settings: {} });
        assert.equal(storage.items.has('quillon_token'), legacyKept);
        assert.deepEqual(bridge?.calls ?? [], [], 'nothing is asked of the program');
      } finally {
        bridge?.remove();
      }
    });
  }
});

describe('session restore', () => {
  test('a saved session is taken up: token, user, server, settings over the defaults', async () => {
    storage.items.set('quillon_state', JSON.stringify({
      token: 'tok-1',
      user: { id: 3, nickname: 'Ann' },
      selectedServer: SERVER,
      settings: { vpnMode: 'tun', routingMode: 'global' },
    }));
    assert.equal(await restoreSession(), true);
    const state = getAppState();
    assert.equal(state.token, 'tok-1');
    assert.deepEqual(state.user, { id: 3, nickname: 'Ann' });
    assert.deepEqual(state.selectedServer, SERVER);
    assert.deepEqual(state.settings, { ...defaultAppState().settings, vpnMode: 'tun', routingMode: 'global' });
    assert.equal(getAuthToken(), 'tok-1');
    assert.deepEqual(featureCalls, ['showApp']);
    assert.ok(storage.items.has('quillon_state'));
  });

  /** @type {[string, string | null][]} */
  const NOT_RESTORED = [
    ['no saved state', null],
    ['an unreadable one', '{"token":'],
    ['a demo token', JSON.stringify({ token: 'demo_123', user: { id: 1 } })],
    ['no user', JSON.stringify({ token: 'tok' })],
    ['no token', JSON.stringify({ user: { id: 1 } })],
  ];
  for (const [name, saved] of NOT_RESTORED) {
    test(`${name}: the key is removed and the login screen stays`, async () => {
      if (saved !== null) storage.items.set('quillon_state', saved);
      assert.equal(await restoreSession(), false);
      assert.equal(storage.items.has('quillon_state'), false);
      assert.equal(getAppState().token, null);
      assert.equal(getAuthToken(), null);
      assert.deepEqual(featureCalls, ['resetAccountHeader']);
    });
  }
});

describe('features and window globals', () => {
  test('52 function globals, each named once, and one data global', () => {
    const names = Object.values(FEATURE_GLOBALS).flat();
    const own = ['switchPage', 'toast', 'openLogs'];
    assert.equal(names.length + own.length, 52);
    assert.equal(new Set([...names, ...own]).size, 52);
    assert.equal(DATA_GLOBAL, '__exchangeRates');
  });

  test('a global assigned before its feature exists runs the feature once it is provided', () => {
    const target = /** @type {any} */ (globalThis);
    const info = mock.method(console, 'info', () => {});
    try {
      assignWindowGlobals({ switchPage: () => 'own' });
      assert.equal(target.switchPage(), 'own');
      assert.equal(target.toggleVPN(), undefined);
      assert.deepEqual(info.mock.calls.map((c) => c.arguments[0]), ['[UI] toggleVPN not available yet']);
      provideFeatures({ toggleVPN: () => 'toggled' });
      assert.equal(target.toggleVPN(), 'toggled');
      assert.equal(target[DATA_GLOBAL], undefined, 'the data global joins later');
    } finally {
      info.mock.restore();
      for (const name of [...Object.values(FEATURE_GLOBALS).flat(), 'switchPage']) delete target[name];
    }
  });

  test('an operation whose success would be announced fails while it is a placeholder', async () => {
    assert.equal(isPlaceholder('loadServers'), true);
    assert.throws(() => requireFeature('loadServers')(), /loadServers is not available yet/);
    provideFeatures({ loadServers: async () => 'loaded' });
    assert.equal(isPlaceholder('loadServers'), false);
    assert.equal(await requireFeature('loadServers')(), 'loaded');
  });
});

describe('title bar status', () => {
  /** @type {[string, Partial<import('../../src/state.js').AppState>, string, string][]} */
  const CASES = [
    ['disconnected', { vpnState: 'disconnected' }, 'disconnected', 'Disconnected'],
    ['connecting', { vpnState: 'connecting' }, 'connecting', 'Connecting...'],
    ['disconnecting: grey pill', { vpnState: 'disconnecting' }, 'disconnected', 'Disconnecting...'],
    ['connected to a server with a dash', { vpnState: 'connected', selectedServer: { name: 'Tokyo - JP1' } }, 'connected', 'Connected · Tokyo'],
    ['connected to a server without one', { vpnState: 'connected', selectedServer: { name: 'Frankfurt' } }, 'connected', 'Connected · Frankfurt'],
    ['connected without a server', { vpnState: 'connected', selectedServer: null }, 'connected', 'Connected · '],
    ['an unknown state', { vpnState: 'error' }, 'disconnected', 'Disconnected'],
  ];
  for (const [name, update, look, text] of CASES) {
    test(`${name}: ${look} pill reading "${text}"`, () => {
      assert.deepEqual(titlebarStatus({ ...defaultAppState(), ...update }), { look, text });
    });
  }
});
