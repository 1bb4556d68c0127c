// Where the saved sign-in is kept: the protected store inside the desktop
// program, the page's memory (credentials) or the saved state (token) in a
// plain browser; the session restore over both; and the sign-out hooks.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { getAuthToken, setAuthToken } from '../../src/api/request.js';
import { clearVpnCredentials, loadVpnCredentials, saveVpnCredentials } from '../../src/features/account/credentials.js';
import { localizedPlanName } from '../../src/features/account/plan-name.js';
import { getSecret } from '../../src/framework/secrets.js';
import { PROTECTED_READ_LIMIT_MS, loadSessionToken, saveSessionToken } from '../../src/protected-storage.js';
import { restoreSession, stripStoredConfigs } from '../../src/session.js';
import { defaultAppState, getAppState, onSignOut, runSignOutHooks, saveAppState, updateAppState } from '../../src/state.js';
import { features, provideFeatures } from '../../src/ui/features.js';
import { installFakeBridge } from '../support/fake-bridge.js';
import { installMemoryStorage } from '../support/memory-storage.js';

/**
 * A stand-in program whose protected store is a Map; `failing` makes every
 * store call fail as a locked keyring would.
 */
function installProgramWithStore() {
  /** @type {Map<string, string>} */
  const entries = new Map();
  const program = { entries, failing: false };
  const bridge = installFakeBridge((cmd, args) => {
    if (!cmd.startsWith('plugin:secrets|')) throw `Command ${cmd} not found`;
    if (program.failing) throw 'read secret: Cannot create an item in a locked collection';
    const key = String(args.key);
    if (cmd === 'plugin:secrets|get') return entries.get(key) ?? null;
    if (cmd === 'plugin:secrets|set') return void entries.set(key, String(args.value));
    return entries.delete(key);
  });
  return { ...bridge, program };
}

/** @type {ReturnType<typeof installMemoryStorage>} */
let storage;
/** @type {string[]} */
let consoleLines;

beforeEach(async () => {
  storage = installMemoryStorage();
  consoleLines = [];
  for (const level of /** @type {const} */ (['log', 'info', 'warn', 'error'])) {
    mock.method(console, level, (/** @type {unknown[]} */ ...parts) => void consoleLines.push(parts.map(String).join(' ')));
  }
  updateAppState(defaultAppState());
  setAuthToken(null);
  await clearVpnCredentials();
});
afterEach(() => {
  mock.restoreAll();
  storage.remove();
});

describe('localized plan name', () => {
  const PLAN = { name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版' };
  /** @type {[string, any, string, string][]} */
  const CASES = [
    ['Vietnamese', PLAN, 'vi', 'Chuyên nghiệp'],
    ['simplified Chinese', PLAN, 'zh-CN', '专业版'],
    ['traditional Chinese', PLAN, 'zh-TW', '专业版'],
    ['Japanese uses the base name', PLAN, 'ja', 'Pro'],
    ['English', PLAN, 'en', 'Pro'],
    ['Vietnamese without its own name', { name: 'Pro' }, 'vi', 'Pro'],
    ['Chinese without its own name', { name: 'Pro', name_vi: 'X' }, 'zh-CN', 'Pro'],
    ['a plan without any name', {}, 'en', 'Plan'],
    ['no plan', null, 'vi', 'Plan'],
  ];
  for (const [what, plan, language, expected] of CASES) {
    test(what, () => assert.equal(localizedPlanName(plan, language), expected));
  }
});

describe('OpenVPN credentials', () => {
  test('in a plain browser they live in memory only: nothing in local storage, nothing asked of a program', async () => {
    await saveVpnCredentials('ann@example.com', ' secret pass ');
    assert.deepEqual(await loadVpnCredentials(), { email: 'ann@example.com', password: ' secret pass ' });
    assert.equal(storage.items.size, 0);
    await clearVpnCredentials();
    assert.equal(await loadVpnCredentials(), null);
  });

  test('inside the program they go to the protected entry and come back from it', async () => {
    const bridge = installProgramWithStore();
    try {
      await saveVpnCredentials('ann@example.com', 'p4ss "word"');
      assert.deepEqual(bridge.calls, [
        { cmd: 'plugin:secrets|set', args: { key: 'quillon_vpn_auth', value: JSON.stringify({ email: 'ann@example.com', password: 'p4ss "word"' }) } },
      ]);
      // Not kept beside the store: what is read comes from the store.
      bridge.program.entries.set('quillon_vpn_auth', JSON.stringify({ email: 'bo@example.com', password: 'other' }));
      assert.deepEqual(await loadVpnCredentials(), { email: 'bo@example.com', password: 'other' });
      await clearVpnCredentials();
      assert.equal(bridge.program.entries.has('quillon_vpn_auth'), false);
      assert.equal(await loadVpnCredentials(), null);
      assert.equal(storage.items.size, 0);
    } finally {
      bridge.remove();
    }
  });

  test('a store that refuses keeps them for this page only, and says so without the password', async () => {
    const bridge = installProgramWithStore();
    bridge.program.failing = true;
    try {
      await saveVpnCredentials('ann@example.com', 'hunter2-value');
      assert.deepEqual(await loadVpnCredentials(), { email: 'ann@example.com', password: 'hunter2-value' });
      assert.ok(consoleLines.some((l) => l.startsWith('[Secrets] quillon_vpn_auth could not be stored:')));
      assert.ok(consoleLines.every((l) => !l.includes('hunter2-value')));
      assert.equal(storage.items.size, 0);
    } finally {
      bridge.remove();
    }
  });

  /** @type {[string, string][]} */
  const UNREADABLE = [['not JSON', '{"email":'], ['no password', '{"email":"a@b.c"}'], ['a list', '[1,2]']];
  for (const [what, text] of UNREADABLE) {
    test(`a stored entry that is ${what} counts as none`, async () => {
      const bridge = installProgramWithStore();
      bridge.program.entries.set('quillon_vpn_auth', text);
      try {
        assert.equal(await loadVpnCredentials(), null);
      } finally {
        bridge.remove();
      }
    });
  }
});

describe('access token', () => {
  test('inside the program the saved state holds no token; the protected store does', async () => {
    const bridge = installProgramWithStore();
    try {
      updateAppState({ token: 'tok-desktop', user: { id: 1 } });
      saveAppState();
      await saveSessionToken('tok-desktop');
      assert.equal(JSON.parse(storage.items.get('quillon_state') ?? '').token, null);
      assert.equal(bridge.program.entries.get('quillon_auth_token'), 'tok-desktop');
      assert.equal(await loadSessionToken({ token: 'stale-in-saved-state' }), 'tok-desktop');
    } finally {
      bridge.remove();
    }
  });

  test('in a plain browser it stays in the saved state and no store is asked', async () => {
    updateAppState({ token: 'tok-browser', user: { id: 1 } });
    saveAppState();
    await saveSessionToken('tok-browser');
    assert.equal(JSON.parse(storage.items.get('quillon_state') ?? '').token, 'tok-browser');
    assert.equal(await loadSessionToken({ token: 'tok-browser' }), 'tok-browser');
  });

  test('the page refuses an entry name outside the list before anything reaches the program', async () => {
    const bridge = installProgramWithStore();
    try {
      await assert.rejects(getSecret('quillon_state'), (error) => error === 'not a secret this program keeps: quillon_state');
      assert.deepEqual(bridge.calls, []);
    } finally {
      bridge.remove();
    }
  });
});

describe('session restore inside the program', () => {
  /** @type {Partial<import('../../src/ui/features.js').Features>} */
  let before;
  /** @type {string[]} */
  let calls;
  beforeEach(() => {
    before = { ...features };
    calls = [];
    provideFeatures({ showApp: () => void calls.push('showApp'), resetAccountHeader: () => void calls.push('resetAccountHeader') });
  });
  afterEach(() => provideFeatures(before));

  const SAVED = { token: null, user: { id: 3, nickname: 'Ann' }, selectedServer: null, settings: { vpnMode: 'tun' } };

  test('the token of the protected store restores the saved user; an old token in the saved state goes', async () => {
    const bridge = installProgramWithStore();
    bridge.program.entries.set('quillon_auth_token', 'tok-kept');
    storage.items.set('quillon_state', JSON.stringify({ ...SAVED, token: 'tok-left-by-an-older-run' }));
    try {
      stripStoredConfigs();
      assert.equal(JSON.parse(storage.items.get('quillon_state') ?? '').token, null, 'gone before anything reads it');
      assert.equal(await restoreSession(), true);
      assert.equal(getAppState().token, 'tok-kept');
      assert.equal(getAuthToken(), 'tok-kept');
      assert.deepEqual(calls, ['showApp']);
      assert.equal(JSON.parse(storage.items.get('quillon_state') ?? '').token, null);
    } finally {
      bridge.remove();
    }
  });

  /** @type {[string, (program: { entries: Map<string, string>, failing: boolean }) => void][]} */
  const NOT_RESTORED = [
    ['no token in the store', () => {}],
    ['a store that cannot be read', (program) => void (program.failing = true)],
    ['a demo token', (program) => void program.entries.set('quillon_auth_token', 'demo_1')],
  ];
  for (const [what, arrange] of NOT_RESTORED) {
    test(`${what}: the login screen stays and the saved state goes`, async () => {
      const bridge = installProgramWithStore();
      arrange(bridge.program);
      storage.items.set('quillon_state', JSON.stringify(SAVED));
      try {
        assert.equal(await restoreSession(), false);
        assert.equal(getAppState().token, null);
        assert.deepEqual(calls, ['resetAccountHeader']);
        assert.equal(storage.items.has('quillon_state'), false);
      } finally {
        bridge.remove();
      }
    });
  }

  test('a store that does not answer holds start-up up only for its time limit, then the login screen stays', async () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    const bridge = installFakeBridge(() => new Promise(() => {}));
    storage.items.set('quillon_state', JSON.stringify(SAVED));
    try {
      let settled = false;
      const restored = restoreSession().finally(() => void (settled = true));
      await new Promise((resolve) => setImmediate(resolve));
      mock.timers.tick(PROTECTED_READ_LIMIT_MS - 1);
      await new Promise((resolve) => setImmediate(resolve));
      assert.equal(settled, false, 'still within the limit');
      mock.timers.tick(1);
      assert.equal(await restored, false);
      assert.deepEqual(calls, ['resetAccountHeader']);
      assert.equal(storage.items.has('quillon_state'), false);
      assert.ok(consoleLines.some((line) => line.includes(`no answer within ${PROTECTED_READ_LIMIT_MS} ms`)));
    } finally {
      mock.timers.reset();
      bridge.remove();
    }
  });

  test('a sign-in made while the store was asked stands: the late answer changes nothing', async () => {
    /** @type {(value: string) => void} */
    let answer = () => {};
    const bridge = installFakeBridge(() => new Promise((resolve) => void (answer = resolve)));
    storage.items.set('quillon_state', JSON.stringify(SAVED));
    try {
      const restored = restoreSession();
      await new Promise((resolve) => setImmediate(resolve));
      updateAppState({ token: 'tok-of-the-new-sign-in', user: { id: 4, nickname: 'Bo' } });
      saveAppState();
      const fresh = storage.items.get('quillon_state');
      answer('tok-of-the-old-session');
      assert.equal(await restored, false);
      assert.equal(getAppState().token, 'tok-of-the-new-sign-in');
      assert.deepEqual(calls, []);
      assert.equal(storage.items.get('quillon_state'), fresh);
    } finally {
      bridge.remove();
    }
  });

  test('without a saved user the store is not asked at all', async () => {
    const bridge = installProgramWithStore();
    bridge.program.entries.set('quillon_auth_token', 'tok-kept');
    try {
      assert.equal(await restoreSession(), false);
      assert.deepEqual(bridge.calls, []);
    } finally {
      bridge.remove();
    }
  });
});

describe('sign-out hooks', () => {
  test('run in the order registered; a failing one does not stop the rest; a removed one no longer runs', () => {
    /** @type {string[]} */
    const ran = [];
    const offs = [
      onSignOut(() => void ran.push('pollers')),
      onSignOut(() => {
        throw new Error('broken');
      }),
      onSignOut(() => void ran.push('presence')),
    ];
    const removed = onSignOut(() => void ran.push('removed'));
    removed();
    try {
      runSignOutHooks();
      assert.deepEqual(ran, ['pollers', 'presence']);
      assert.ok(consoleLines.some((l) => l.startsWith('[Account] sign-out hook failed:')));
    } finally {
      for (const off of offs) off();
    }
  });
});
