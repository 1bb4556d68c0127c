// Answers that are not what the contract promises — null, a text where an
// object belongs, missing fields, fields of the wrong kind — from the backend
// and from the desktop program, through the connect road and the loops. None
// may reach the engine, break a tick or show as NaN.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { barWidth } from '../../src/features/dashboard/render.js';
import { byteFigure, engineTraffic } from '../../src/features/connection/pollers.js';
import { engineConfigOf, openvpnProfileOf } from '../../src/features/connection/protocols.js';
import { ENGINE_CONFIG, connectionRig, engineServer, openvpnServer, ovpn, settle, singbox } from '../support/connection-context.js';

const NO_TRAFFIC = { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 };
const NO_CONFIG = 'No configuration available for this server';

/**
 * Configuration downloads that hold no engine configuration.
 * @type {[string, any][]}
 */
const NOT_A_CONFIGURATION = [
  ['the configuration as a JSON text', { protocol: 'vless_reality', config: JSON.stringify(ENGINE_CONFIG), user_uuid: 'u' }],
  ['the configuration as a number', { protocol: 'vless_reality', config: 42 }],
  ['the configuration as a list', { protocol: 'vless_reality', config: [ENGINE_CONFIG] }],
  ['a null configuration', { protocol: 'vless_reality', config: null }],
  ['no configuration field', { protocol: 'vless_reality' }],
  ['a protocol of the wrong kind', { protocol: 2, config: ENGINE_CONFIG }],
  ['a null answer', null],
  ['a text answer', 'vless_reality'],
];

describe('the shape of a configuration download', () => {
  test('only a JSON object of an engine protocol is an engine configuration', () => {
    for (const [what, answer] of NOT_A_CONFIGURATION) assert.equal(engineConfigOf(/** @type {any} */ (answer)), null, what);
    assert.deepEqual(engineConfigOf({ protocol: 'hysteria2', config: ENGINE_CONFIG, user_uuid: 'uuid-1' }), {
      text: JSON.stringify(ENGINE_CONFIG), protocol: 'hysteria2', userUUID: 'uuid-1',
    });
    assert.equal(engineConfigOf({ protocol: 'wireguard', config: ENGINE_CONFIG, user_uuid: { id: 1 } })?.userUUID, undefined, 'an identity that is no text');
  });

  test('only a text of protocol openvpn is a profile', () => {
    assert.equal(openvpnProfileOf({ protocol: 'openvpn', config: 'client\n' }), 'client\n');
    for (const answer of [{ protocol: 'openvpn', config: { remote: 'x' } }, { protocol: 'openvpn' }, { protocol: 'wireguard', config: 'x' }, null, 'openvpn']) {
      assert.equal(openvpnProfileOf(/** @type {any} */ (answer)), null, JSON.stringify(answer));
    }
  });
});

describe('the connect road with such downloads', () => {
  for (const [what, answer] of NOT_A_CONFIGURATION) {
    test(`${what}: nothing is sent and the user is told there is no configuration`, async () => {
      const rig = connectionRig({ getServerConfig: () => answer });
      rig.store.update({ selectedServer: engineServer() });
      await rig.controller.connectVPN();
      assert.ok(!rig.calls.some((c) => c.cmd === 'singboxConnect'));
      assert.equal(rig.store.get().vpnState, 'disconnected');
      assert.deepEqual(rig.toasts.map((t) => t.message), [NO_CONFIG]);
      assert.equal(/** @type {any} */ (rig.store.get().selectedServer).singBoxConfig, undefined);
    });
  }

  test('a profile that is not a text is not stored, and nothing connects', async () => {
    const rig = connectionRig({ getServerConfig: () => ({ protocol: 'openvpn', config: { remote: '192.0.2.13' } }) });
    rig.store.update({ selectedServer: openvpnServer() });
    await rig.controller.connectVPN();
    assert.ok(!rig.calls.some((c) => c.cmd === 'ovpnSaveProfile' || c.cmd === 'ovpnConnect'));
    assert.deepEqual(rig.toasts.map((t) => t.message), [NO_CONFIG]);
  });
});

describe('status answers of the wrong shape', () => {
  /**
   * A rig connected through the engine with its poller in the slot.
   * @param {Record<string, (...args: any[]) => unknown>} [commands]
   */
  async function enginePollerRig(commands = {}) {
    const rig = connectionRig({ commands });
    rig.store.update({ selectedServer: engineServer() });
    await rig.controller.connectVPN();
    await settle();
    assert.equal(rig.ctx.slot.running(), 'engine poller');
    rig.events.length = 0;
    rig.toasts.length = 0;
    return { rig };
  }

  /** @type {[string, Record<string, unknown>, import('../../src/state.js').TrafficFigures, number | null][]} */
  const TRAFFIC = [
    ['no figures', {}, NO_TRAFFIC, null],
    ['figures of the wrong kind', { upload_speed: '2048', download_speed: null, total_sent: Number.NaN, total_received: -5, latency_ms: '51' }, NO_TRAFFIC, null],
    ['some figures missing', { upload_speed: 10, total_received: 300, latency_ms: 51 }, { uploadSpeed: 10, downloadSpeed: 0, totalSent: 0, totalReceived: 300 }, 51],
  ];
  for (const [what, figures, taken, latency] of TRAFFIC) {
    test(`a connected status with ${what} counts its missing figures as none; the tick still refreshes`, async () => {
      const { rig } = await enginePollerRig({ vpnStatus: () => ({ state: 'connected', ...figures }) });
      await rig.intervals.fire();
      assert.deepEqual(rig.store.get().traffic, taken);
      assert.equal(rig.store.get().latency, latency);
      assert.deepEqual(rig.events, ['vpnStatus', 'renderTrafficPanel']);
      assert.equal(rig.ctx.slot.running(), 'engine poller');
    });
  }

  test('a status of null, a text or without a state changes nothing and the poller carries on', async () => {
    const { rig } = await enginePollerRig();
    for (const status of [null, 'connected', 'upload 10 KB/s', {}, { state: 3 }]) {
      rig.answers.vpnStatus = () => status;
      await rig.intervals.fire();
      assert.equal(rig.store.get().vpnState, 'connected', JSON.stringify(status));
      assert.equal(rig.ctx.slot.running(), 'engine poller');
    }
    assert.deepEqual(rig.toasts, []);
  });

  test('a down status whose message is no text resets silently', async () => {
    const { rig } = await enginePollerRig({ vpnStatus: () => ({ state: 'error', error_message: { code: 5 } }) });
    await rig.intervals.fire();
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(rig.toasts, []);
  });

  test('a failed connect whose message is no text shows "Connection failed"', async () => {
    const rig = connectionRig({ commands: { singboxConnect: () => ({ state: 'error', error_message: 404 }) } });
    rig.store.update({ selectedServer: engineServer() });
    await rig.controller.connectVPN();
    assert.equal(rig.toasts[0]?.message, 'Connection failed');
    const loop = connectionRig({ commands: { singboxConnect: () => singbox('connecting'), singboxStatus: () => ({ state: 'error', error_message: ['x'] }) } });
    loop.store.update({ selectedServer: engineServer() });
    await loop.controller.connectVPN();
    await loop.intervals.fire();
    assert.equal(loop.store.get().vpnState, 'disconnected');
    assert.equal(loop.toasts[0]?.message, 'Connection failed');
  });

  test('OpenVPN: traffic of the wrong kind counts as none; an assigned address that is no text gives the server\'s', async () => {
    const rig = connectionRig({
      getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }),
      commands: { ovpnConnect: () => ovpn('Connecting'), ovpnStatus: () => ({ state: 'Connected', assigned_ip: { ip: '10.8.0.2' }, traffic: 'lots' }) },
    });
    rig.store.update({ selectedServer: openvpnServer() });
    await rig.controller.connectVPN();
    await rig.intervals.fire();
    assert.equal(rig.store.get().vpnState, 'connected');
    assert.equal(rig.store.get().publicIP, '192.0.2.13');
    await rig.intervals.fire();
    assert.deepEqual(rig.store.get().traffic, NO_TRAFFIC);
    rig.answers.ovpnStatus = () => ({ state: 'Connected', traffic: { bytes_sent: '100', bytes_received: null } });
    await rig.intervals.fire();
    assert.deepEqual(rig.store.get().traffic, NO_TRAFFIC);
  });

  test('figures and bars: nothing that is no number shows as NaN', () => {
    for (const value of [undefined, null, 'x', Number.NaN, -1, Number.POSITIVE_INFINITY]) {
      assert.equal(byteFigure(value), 0, String(value));
      assert.equal(barWidth(/** @type {any} */ (value)), '0%', String(value));
    }
    assert.equal(barWidth(5 * 1024 * 1024), '50%');
    assert.deepEqual(engineTraffic({ upload_speed: 1, download_speed: 2, total_sent: 3, total_received: 4 }), { uploadSpeed: 1, downloadSpeed: 2, totalSent: 3, totalReceived: 4 });
  });
});
