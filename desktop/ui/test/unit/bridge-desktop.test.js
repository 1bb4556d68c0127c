// The bridge inside the desktop program: every wrapper sends exactly its
// command and arguments and hands the answer or the error text back as is.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import * as bridge from '../../src/bridge.js';
import * as windowOps from '../../src/framework/window.js';
import { installFakeBridge } from '../support/fake-bridge.js';

/** @type {[string, () => Promise<unknown>, string, Record<string, unknown>][]} */
const CALLS = [
  ['ovpnConnect', () => bridge.ovpnConnect('de-1.ovpn', 'u@example.com', 'pw'), 'ovpn_connect', { profileName: 'de-1.ovpn', username: 'u@example.com', password: 'pw' }],
  ['ovpnConnect with empty credentials', () => bridge.ovpnConnect('de-1.ovpn', '', ''), 'ovpn_connect', { profileName: 'de-1.ovpn', username: null, password: null }],
  ['ovpnConnect without credentials', () => bridge.ovpnConnect('de-1.ovpn'), 'ovpn_connect', { profileName: 'de-1.ovpn', username: null, password: null }],
  ['ovpnDisconnect', () => bridge.ovpnDisconnect(), 'ovpn_disconnect', {}],
  ['ovpnStatus', () => bridge.ovpnStatus(), 'ovpn_status', {}],
  ['ovpnSaveProfile', () => bridge.ovpnSaveProfile('de-1.ovpn', 'client\n'), 'ovpn_save_profile', { filename: 'de-1.ovpn', content: 'client\n' }],
  ['singboxConnect', () => bridge.singboxConnect('{"a":1}', 'tun', 'trojan'), 'singbox_connect', { configJson: '{"a":1}', vpnMode: 'tun', protocol: 'trojan' }],
  ['singboxConnect without a mode', () => bridge.singboxConnect('{}', undefined, 'wireguard'), 'singbox_connect', { configJson: '{}', vpnMode: 'proxy', protocol: 'wireguard' }],
  ['singboxConnect with only a config', () => bridge.singboxConnect('{}'), 'singbox_connect', { configJson: '{}', vpnMode: 'proxy' }],
  ['singboxDisconnect', () => bridge.singboxDisconnect(), 'singbox_disconnect', {}],
  ['singboxStatus', () => bridge.singboxStatus(), 'singbox_status', {}],
  ['singboxTrafficStats', () => bridge.singboxTrafficStats(), 'singbox_traffic_stats', {}],
  ['singboxSetSudoPassword', () => bridge.singboxSetSudoPassword('pw'), 'singbox_set_sudo_password', { password: 'pw' }],
  ['ovpnSetSudoPassword', () => bridge.ovpnSetSudoPassword('pw'), 'ovpn_set_sudo_password', { password: 'pw' }],
  ['flushDns', () => bridge.flushDns(), 'flush_dns', {}],
  ['resetNetwork', () => bridge.resetNetwork(), 'reset_network', {}],
  ['checkPublicIp', () => bridge.checkPublicIp(), 'check_public_ip', {}],
  ['getSystemInfo', () => bridge.getSystemInfo(), 'get_system_info', {}],
  ['openUrl', () => bridge.openUrl('https://example.com/get'), 'open_url', { url: 'https://example.com/get' }],
  ['invokeCommand without arguments', () => bridge.invokeCommand('open_logs_dir'), 'open_logs_dir', {}],
  ['startDragging', () => windowOps.startDragging(), 'plugin:window|start_dragging', {}],
  ['isMaximized', () => windowOps.isMaximized(), 'plugin:window|is_maximized', {}],
  ['maximize', () => windowOps.maximize(), 'plugin:window|maximize', {}],
  ['unmaximize', () => windowOps.unmaximize(), 'plugin:window|unmaximize', {}],
  ['minimize', () => windowOps.minimize(), 'plugin:window|minimize', {}],
  ['hide', () => windowOps.hide(), 'plugin:window|hide', {}],
];

/** @type {[string, import('../../src/desktop-types.js').HttpRequestOptions | undefined, Record<string, unknown>][]} */
const HTTP_INPUTS = [
  ['no options', undefined, { method: 'GET', headers: null, body: null, timeout_ms: null }],
  ['empty options', {}, { method: 'GET', headers: null, body: null, timeout_ms: null }],
  ['empty body and zero limit', { body: '', timeout_ms: 0 }, { method: 'GET', headers: null, body: null, timeout_ms: null }],
  [
    'everything given',
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"x":1}', timeout_ms: 5000 },
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"x":1}', timeout_ms: 5000 },
  ],
];

describe('bridge inside the desktop program', () => {
  /** @type {ReturnType<typeof installFakeBridge> | undefined} */
  let fake;
  afterEach(() => fake?.remove());

  test('the desktop test is made afresh on every call', () => {
    assert.equal(bridge.isDesktop(), false);
    fake = installFakeBridge();
    assert.equal(bridge.isDesktop(), true);
    fake.remove();
    assert.equal(bridge.isDesktop(), false);
  });

  for (const [name, call, cmd, args] of CALLS) {
    test(`${name} sends ${cmd} and hands its answer back unchanged`, async () => {
      const answer = { answered: cmd };
      fake = installFakeBridge(() => answer);
      assert.equal(await call(), answer);
      assert.deepEqual(fake.calls, [{ cmd, args }]);
    });
  }

  test('a null answer stays null', async () => {
    fake = installFakeBridge(() => null);
    assert.equal(await bridge.openUrl('https://example.com'), null);
  });

  test("a command's error text reaches the caller unchanged", async () => {
    fake = installFakeBridge(() => {
      throw 'gRPC GetStatus failed: transport error';
    });
    await assert.rejects(bridge.singboxStatus(), (error) => error === 'gRPC GetStatus failed: transport error');
  });

  for (const [name, options, expected] of HTTP_INPUTS) {
    test(`httpRequest with ${name}`, async () => {
      const response = { status: 503, body: '{"code":1}', headers: { 'content-type': 'application/json' } };
      fake = installFakeBridge(() => response);
      assert.equal(await bridge.httpRequest('https://api.example.com/api/v1/health', options), response);
      assert.deepEqual(fake.calls, [
        { cmd: 'native_http_request', args: { input: { url: 'https://api.example.com/api/v1/health', ...expected } } },
      ]);
    });
  }

  test('overlapping calls are answered each on its own', async () => {
    /** @type {Map<string, (value: unknown) => void>} */
    const pending = new Map();
    const target = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis));
    target.__QUILLON__ = {
      /** @param {string} cmd */
      invoke: (cmd) => new Promise((resolve) => pending.set(cmd, resolve)),
    };
    try {
      const status = bridge.singboxStatus();
      const traffic = bridge.singboxTrafficStats();
      await new Promise((resolve) => setImmediate(resolve));
      pending.get('singbox_traffic_stats')?.('traffic');
      pending.get('singbox_status')?.('status');
      assert.deepEqual(await Promise.all([status, traffic]), ['status', 'traffic']);
    } finally {
      delete target.__QUILLON__;
    }
  });
});
