// The bridge in a plain browser: no injected object, fixed sample answers.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import * as bridge from '../../src/bridge.js';
import { BRIDGE_MISSING } from '../../src/framework/core.js';

const NOW_MS = 1_717_171_717_999;
const NOW_S = 1_717_171_717;
const SAMPLE_IP = '203.0.113.10';

const DISCONNECTED_OVPN = {
  state: 'disconnected',
  assigned_ip: '',
  remote_ip: '',
  traffic: { bytes_sent: 0, bytes_received: 0 },
  connected_since: null,
  error_message: null,
};
const DISCONNECTED_SINGBOX = { state: 'disconnected', server_ip: '', protocol: '', connected_since: null, error_message: null };

/** @type {[string, () => Promise<unknown>, unknown][]} */
const SAMPLES = [
  [
    'ovpnConnect',
    () => bridge.ovpnConnect('de-1.ovpn', 'user@example.com', 'secret'),
    {
      state: 'connected',
      assigned_ip: '10.8.0.2',
      remote_ip: SAMPLE_IP,
      traffic: { bytes_sent: 0, bytes_received: 0 },
      connected_since: NOW_S,
      error_message: null,
    },
  ],
  ['ovpnDisconnect', () => bridge.ovpnDisconnect(), DISCONNECTED_OVPN],
  ['ovpnStatus', () => bridge.ovpnStatus(), DISCONNECTED_OVPN],
  [
    'ovpnSaveProfile',
    () => bridge.ovpnSaveProfile('de-1.ovpn', 'client\n'),
    { filename: 'de-1.ovpn', remote_ip: SAMPLE_IP, remote_port: 1194, path: '/tmp/de-1.ovpn' },
  ],
  [
    'singboxConnect with a protocol',
    () => bridge.singboxConnect('{}', 'tun', 'hysteria2'),
    { state: 'connected', server_ip: SAMPLE_IP, protocol: 'hysteria2', connected_since: NOW_S, error_message: null },
  ],
  [
    'singboxConnect without a protocol',
    () => bridge.singboxConnect('{}'),
    { state: 'connected', server_ip: SAMPLE_IP, protocol: 'vless_reality', connected_since: NOW_S, error_message: null },
  ],
  ['singboxDisconnect', () => bridge.singboxDisconnect(), DISCONNECTED_SINGBOX],
  ['singboxStatus', () => bridge.singboxStatus(), DISCONNECTED_SINGBOX],
  [
    'singboxTrafficStats',
    () => bridge.singboxTrafficStats(),
    { upload_speed: 0, download_speed: 0, total_upload: 0, total_download: 0, upload_display: '0 B/s', download_display: '0 B/s' },
  ],
  ['flushDns', () => bridge.flushDns(), 'DNS cache flushed (mock)'],
  ['resetNetwork', () => bridge.resetNetwork(), 'Network reset complete (mock)'],
  ['checkPublicIp', () => bridge.checkPublicIp(), '203.0.113.42'],
  [
    'getSystemInfo',
    () => bridge.getSystemInfo(),
    { os: 'linux', os_version: 'Web Browser', arch: 'x64', hostname: 'localhost', app_version: '1.4.2' },
  ],
];

describe('bridge in a plain browser', () => {
  beforeEach(() => mock.timers.enable({ apis: ['Date'], now: NOW_MS }));
  afterEach(() => mock.timers.reset());

  test('is not the desktop program', () => {
    assert.equal(bridge.isDesktop(), false);
  });

  for (const [name, call, expected] of SAMPLES) {
    test(`${name} answers its sample`, async () => {
      assert.deepEqual(await call(), expected);
    });
  }

  test('every call builds a fresh record', async () => {
    const first = await bridge.singboxStatus();
    first.state = 'changed';
    assert.equal((await bridge.singboxStatus()).state, 'disconnected');
  });

  test('the connect time follows the clock', async () => {
    mock.timers.setTime(NOW_MS + 61_000);
    assert.equal((await bridge.singboxConnect('{}')).connected_since, NOW_S + 61);
  });

  /** @type {[string, () => Promise<unknown>][]} */
  const WITHOUT_SAMPLE = [
    ['singboxSetSudoPassword', () => bridge.singboxSetSudoPassword('pw')],
    ['ovpnSetSudoPassword', () => bridge.ovpnSetSudoPassword('pw')],
    ['httpRequest', () => bridge.httpRequest('https://example.com/api/v1/health')],
    ['invokeCommand', () => bridge.invokeCommand('open_logs_dir')],
  ];
  for (const [name, call] of WITHOUT_SAMPLE) {
    test(`${name} makes the call and fails for want of the program`, async () => {
      await assert.rejects(call(), (error) => error === BRIDGE_MISSING);
    });
  }

  test('openUrl opens a new browsing context and gives nothing back', async () => {
    const opened = mock.fn();
    const target = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis));
    target.open = opened;
    try {
      assert.equal(await bridge.openUrl('https://example.com/get'), undefined);
      assert.deepEqual(opened.mock.calls.map((c) => c.arguments), [['https://example.com/get', '_blank', 'noopener,noreferrer']]);
    } finally {
      delete target.open;
    }
  });

  test('openUrl without a window to open in still does not fail', async () => {
    assert.equal(await bridge.openUrl('https://example.com/get'), undefined);
  });
});
