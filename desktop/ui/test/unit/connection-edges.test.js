// Cases of the connect road, the password prompt and the backend session
// that a looser implementation would get wrong unnoticed.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { translate } from '../../src/i18n/index.js';
import { ENGINE_CONFIG, connectionRig, engineServer, openvpnServer, ovpn, settle, singbox } from '../support/connection-context.js';

const REPAIR = [translate('toast.auto_repair_running'), translate('toast.auto_repair_done')];

describe('the protocol sent to the engine', () => {
  // Shown is what the connection is made with, whatever the mode is called.
  /** @type {[string, string, string, string, string][]} mode, listed protocol, configuration's protocol, sent, shown */
  const ROWS = [
    ['wg_direct', 'vless_reality', 'vless_reality', 'vless_reality', 'VLESS + Reality'],
    ['proxy', 'vless_reality', 'hysteria2', 'hysteria2', 'Hysteria2'],
    ['tun', 'wireguard', 'vless_reality', 'vless_reality', 'VLESS + Reality'],
  ];
  for (const [mode, listed, named, sent, shown] of ROWS) {
    test(`mode ${mode}, server of ${listed}, configuration of ${named}: ${sent} is sent, ${shown} shown`, async () => {
      const rig = connectionRig({ getServerConfig: () => ({ protocol: named, config: ENGINE_CONFIG }) });
      rig.store.update({ selectedServer: engineServer({ protocols: [listed] }), settings: { ...rig.store.get().settings, vpnMode: mode } });
      await rig.controller.connectVPN();
      assert.deepEqual(rig.calls.find((c) => c.cmd === 'singboxConnect')?.args.slice(1), [mode, sent]);
      assert.equal(rig.store.get().protocol, shown);
    });
  }
});

describe('the password prompt\'s retry answers for itself', () => {
  const DENIED = 'open tun: Access is denied.';

  /**
   * A connect that asks for the password, then a retry with this answer.
   * @param {'engine' | 'openvpn'} kind
   * @param {() => unknown} retry
   * @param {Record<string, (...args: any[]) => unknown>} [commands]
   */
  async function retried(kind, retry, commands = {}) {
    const answers = [() => {
      throw 'password_required';
    }, retry];
    const next = () => /** @type {() => unknown} */ (answers.shift())();
    const rig = kind === 'engine'
      ? connectionRig({ commands: { singboxConnect: next, ...commands } })
      : connectionRig({ getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }), commands: { ovpnConnect: next, ...commands } });
    rig.store.update({ selectedServer: kind === 'engine' ? engineServer() : openvpnServer() });
    await rig.controller.connectVPN();
    rig.prompt.handlers?.submit('pw');
    await settle();
    await settle();
    return rig;
  }

  test('engine: a failed retry shows its own message as it is, with no repair', async () => {
    const rig = await retried('engine', () => singbox('error', DENIED));
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(rig.toasts.map((t) => t.message), [DENIED]);
    assert.ok(!rig.calls.some((c) => c.cmd === 'flushDns'));
  });

  test('engine: a retry answering connecting runs its loop, which shows a failure as it is', async () => {
    const rig = await retried('engine', () => singbox('connecting'), { singboxStatus: () => singbox('error', DENIED) });
    assert.equal(rig.ctx.slot.running(), 'engine connecting loop');
    await rig.intervals.fire();
    assert.deepEqual(rig.toasts.map((t) => t.message), [DENIED]);
    assert.ok(!rig.calls.some((c) => c.cmd === 'flushDns'));
  });

  test('engine: a connected retry shows the listed protocol, registers no session and polls', async () => {
    const rig = await retried('engine', () => singbox('connected'));
    assert.deepEqual([rig.store.get().vpnState, rig.store.get().protocol, rig.ctx.slot.running()], ['connected', 'VLESS + Reality', 'engine poller']);
    assert.ok(!rig.sessionRequests.some((r) => r.path === '/vpn/connect'));
  });

  test('OpenVPN: a failed retry takes the tunnel down and shows its message, with no repair', async () => {
    const rig = await retried('openvpn', () => ({ ...ovpn('Error'), error_message: 'AUTH_FAILED' }));
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(rig.toasts.map((t) => t.message), ['AUTH_FAILED']);
    assert.ok(rig.calls.some((c) => c.cmd === 'ovpnDisconnect'));
    assert.ok(!rig.calls.some((c) => c.cmd === 'flushDns'));
  });

  test('while the connect of the road itself repairs after the same answer', async () => {
    const rig = connectionRig({ commands: { singboxConnect: () => singbox('error', DENIED) } });
    rig.store.update({ selectedServer: engineServer() });
    await rig.controller.connectVPN();
    assert.deepEqual(rig.toasts.map((t) => t.message), [translate('toast.win_access_denied'), ...REPAIR]);
  });
});

describe('the device id', () => {
  test('is made once and sent with every registration, also by a later run', async () => {
    let made = 0;
    const randomId = () => `device-${++made}`;
    const rig = connectionRig({ randomId });
    await rig.ctx.session.registerSession(engineServer());
    await rig.ctx.session.registerSession(engineServer({ id: 'nl-1' }));
    const sent = rig.sessionRequests.map((r) => r.body.device_id);
    assert.deepEqual(sent, ['device-1', 'device-1']);
    assert.equal(rig.storage.get('quillon_device_id'), 'device-1');
    assert.equal(made, 1);
  });
});
