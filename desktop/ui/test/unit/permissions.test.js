import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { grantedKeys, isCallGranted, parseOperationKey } from '../../capabilities/check.js';

/** @type {import('../../capabilities/check.js').PermissionSet} */
const mainSet = JSON.parse(readFileSync(new URL('../../capabilities/main.json', import.meta.url), 'utf8'));
/** The set of a development build, which adds the development server's origin. */
const devSet = { ...mainSet, origins: [...mainSet.origins, ...(mainSet.development_origins ?? [])] };

const APP_ORIGIN = 'quillon://app';
const DEV_ORIGIN = 'http://localhost:5173';

/** @param {string} command @param {string} [windowLabel] @param {string} [origin] */
const granted = (command, windowLabel = 'main', origin = APP_ORIGIN) =>
  isCallGranted(mainSet, { command, windowLabel, origin });
/** @param {string} command */
const grantedInDevelopment = (command) =>
  isCallGranted(devSet, { command, windowLabel: 'main', origin: DEV_ORIGIN });

describe('main window permission set', () => {
  test('grants 132 distinct operations', () => {
    const keys = grantedKeys(mainSet);
    assert.equal(keys.length, 132);
    assert.equal(new Set(keys).size, 132);
  });

  test('grants per plugin as many operations as designed', () => {
    const counts = Object.fromEntries(Object.entries(mainSet.allow).map(([plugin, ops]) => [plugin, ops.length]));
    assert.deepEqual(counts, {
      app: 8, autostart: 3, event: 4, image: 5, menu: 22, notification: 16, path: 8, process: 1,
      resources: 1, secrets: 3, shell: 1, store: 5, tray: 12, webview: 4, window: 39,
    });
  });

  test('refuses nothing explicitly and holds for the main window only', () => {
    assert.deepEqual(mainSet.deny, {});
    assert.deepEqual(mainSet.windows, ['main']);
    assert.deepEqual(mainSet.origins, [APP_ORIGIN]);
    assert.deepEqual(mainSet.development_origins, [DEV_ORIGIN]);
  });

  for (const op of ['start_dragging', 'is_maximized', 'maximize', 'unmaximize', 'minimize', 'hide']) {
    test(`title bar operation ${op} is granted to the main window's pages`, () => {
      assert.equal(granted(`plugin:window|${op}`), true);
      assert.equal(granted(`plugin:window|${op}`, 'main', DEV_ORIGIN), false);
      assert.equal(grantedInDevelopment(`plugin:window|${op}`), true);
    });
  }

  for (const op of ['get', 'set', 'delete']) {
    test(`the saved sign-in's protected store: ${op} is granted to the main window's pages`, () => {
      assert.equal(granted(`plugin:secrets|${op}`), true);
      assert.equal(granted(`plugin:secrets|${op}`, 'main', DEV_ORIGIN), false);
      assert.equal(grantedInDevelopment(`plugin:secrets|${op}`), true);
    });
  }

  test('the shell may open addresses', () => {
    assert.equal(granted('plugin:shell|open'), true);
  });

  /** @type {[string, string, string, string][]} */
  const REFUSED = [
    ['running a program', 'plugin:shell|execute', 'main', APP_ORIGIN],
    ['starting a program', 'plugin:shell|spawn', 'main', APP_ORIGIN],
    ["writing to a program's input", 'plugin:shell|stdin_write', 'main', APP_ORIGIN],
    ['ending a program', 'plugin:shell|kill', 'main', APP_ORIGIN],
    ['setting the window title', 'plugin:window|set_title', 'main', APP_ORIGIN],
    ['creating a window', 'plugin:window|create', 'main', APP_ORIGIN],
    ['creating a web view', 'plugin:webview|create_webview', 'main', APP_ORIGIN],
    ['loading a store', 'plugin:store|load', 'main', APP_ORIGIN],
    ['opening a store', 'plugin:store|get_store', 'main', APP_ORIGIN],
    ['an unknown plugin', 'plugin:fs|read_file', 'main', APP_ORIGIN],
    ['listing the protected store', 'plugin:secrets|list', 'main', APP_ORIGIN],
    ['clearing the protected store', 'plugin:secrets|clear', 'main', APP_ORIGIN],
    ['the traffic widget, protected store', 'plugin:secrets|get', 'traffic', APP_ORIGIN],
    ['a remote page, protected store', 'plugin:secrets|get', 'main', 'https://example.com'],
    ['the traffic widget window', 'plugin:window|hide', 'traffic', APP_ORIGIN],
    ['the traffic widget, shell', 'plugin:shell|open', 'traffic', APP_ORIGIN],
    ['a remote page in the main window', 'plugin:window|minimize', 'main', 'https://example.com'],
    ['a look-alike origin', 'plugin:window|minimize', 'main', 'quillon://app.example.com'],
    ['the development port of another server', 'plugin:window|minimize', 'main', 'http://localhost:5174'],
    ['a label that only begins like main', 'plugin:window|minimize', 'main2', APP_ORIGIN],
    ['letter case of the plugin', 'plugin:Window|minimize', 'main', APP_ORIGIN],
    ['an application command', 'singbox_status', 'main', APP_ORIGIN],
  ];
  for (const [why, command, windowLabel, origin] of REFUSED) {
    test(`refuses ${why}`, () => {
      assert.equal(granted(command, windowLabel, origin), false);
    });
  }

  test('an explicit refusal beats a grant', () => {
    const set = { ...mainSet, deny: { window: ['minimize'] } };
    assert.equal(isCallGranted(set, { command: 'plugin:window|minimize', windowLabel: 'main', origin: APP_ORIGIN }), false);
    assert.equal(isCallGranted(set, { command: 'plugin:window|maximize', windowLabel: 'main', origin: APP_ORIGIN }), true);
  });

  test('operation keys split at the first vertical bar', () => {
    assert.deepEqual(parseOperationKey('plugin:window|start_dragging'), { plugin: 'window', op: 'start_dragging' });
    assert.equal(parseOperationKey('plugin:window'), null);
    assert.equal(parseOperationKey('open_url'), null);
  });
});
