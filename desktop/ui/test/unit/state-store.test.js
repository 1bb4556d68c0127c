// The state store: shallow merge, whole replacement of nested records,
// synchronous subscribers, and the saved part of the state.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import {
  clearSavedState,
  createStateStore,
  defaultAppState,
  loadSavedState,
  persistedPart,
  saveAppState,
  updateAppState,
} from '../../src/state.js';
import { installMemoryStorage } from '../support/memory-storage.js';

describe('state store', () => {
  test('an update puts its top-level fields over the current ones and replaces nested records whole', () => {
    const store = createStateStore();
    const before = store.get();
    store.update({ vpnState: 'connecting', settings: { ...before.settings, vpnMode: 'tun' } });
    assert.notEqual(store.get(), before, 'a new record');
    assert.equal(before.vpnState, 'disconnected', 'the old record is untouched');
    assert.equal(store.get().vpnState, 'connecting');
    assert.equal(store.get().protocol, 'VLESS + REALITY');
    store.update({ settings: /** @type {any} */ ({ routingMode: 'global' }) });
    assert.deepEqual(store.get().settings, { routingMode: 'global' }, 'fields left out of a nested record are gone');
  });

  test('subscribers are told synchronously, in subscription order, with the new record', () => {
    const store = createStateStore();
    /** @type {string[]} */
    const seen = [];
    store.subscribe((state) => seen.push(`a:${state.vpnState}`));
    store.subscribe((state) => seen.push(`b:${state.vpnState}`));
    store.update({ vpnState: 'connected' });
    assert.deepEqual(seen, ['a:connected', 'b:connected']);
  });

  test('removing a subscriber stops it, twice is harmless, and removal during a round spares the others', () => {
    const store = createStateStore();
    /** @type {string[]} */
    const seen = [];
    const offA = store.subscribe(() => {
      seen.push('a');
      offA();
    });
    const offB = store.subscribe(() => seen.push('b'));
    store.update({ latency: 1 });
    store.update({ latency: 2 });
    offB();
    offB();
    store.update({ latency: 3 });
    assert.deepEqual(seen, ['a', 'b', 'b']);
  });

  test('one function subscribed twice is removed once', () => {
    const store = createStateStore();
    let calls = 0;
    const count = () => calls++;
    const off = store.subscribe(count);
    store.subscribe(count);
    off();
    store.update({ latency: 5 });
    assert.equal(calls, 1);
  });

  test('the saved part holds the session and settings, the server without its configuration', () => {
    const state = {
      ...defaultAppState(),
      token: 't',
      user: { id: 1, nickname: 'Ann' },
      vpnState: 'connected',
      selectedServer: { id: 'de-1', name: 'Frankfurt', singBoxConfig: '{}', savedProfileName: 'de.ovpn', singBoxProtocol: 'vless_reality' },
    };
    assert.deepEqual(persistedPart(state), {
      token: 't',
      user: { id: 1, nickname: 'Ann' },
      selectedServer: { id: 'de-1', name: 'Frankfurt', singBoxProtocol: 'vless_reality' },
      settings: defaultAppState().settings,
    });
    assert.equal(state.selectedServer.singBoxConfig, '{}', 'the live record keeps its configuration');
  });
});

describe('saved state', () => {
  /** @type {ReturnType<typeof installMemoryStorage>} */
  let storage;
  beforeEach(() => {
    storage = installMemoryStorage();
  });
  afterEach(() => storage.remove());

  test('save, load and clear go through quillon_state', () => {
    updateAppState({ token: 'tok', user: { nickname: 'Bo' } });
    saveAppState();
    assert.deepEqual(JSON.parse(storage.items.get('quillon_state') ?? ''), {
      token: 'tok',
      user: { nickname: 'Bo' },
      selectedServer: null,
      settings: defaultAppState().settings,
    });
    assert.equal(loadSavedState()?.token, 'tok');
    clearSavedState();
    assert.equal(storage.items.has('quillon_state'), false);
    assert.equal(loadSavedState(), null);
  });

  for (const [name, text] of [['unreadable JSON', '{"token":'], ['a list', '[1]'], ['a number', '7'], ['null', 'null']]) {
    test(`a saved state that is ${name} counts as none`, () => {
      storage.items.set('quillon_state', text);
      assert.equal(loadSavedState(), null);
    });
  }

  test('a failing storage leaves saving and loading without failure', () => {
    storage.remove();
    const target = /** @type {any} */ (globalThis);
    target.localStorage = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('quota');
      },
      removeItem() {
        throw new Error('denied');
      },
    };
    try {
      assert.doesNotThrow(() => saveAppState());
      assert.equal(loadSavedState(), null);
      assert.doesNotThrow(() => clearSavedState());
    } finally {
      delete target.localStorage;
    }
  });
});
