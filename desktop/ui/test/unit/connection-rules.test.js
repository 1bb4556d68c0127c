// The connection controller's pure rules: protocol names and roads, the
// profile file name, failure texts, the timer slot and the download file.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { configFile } from '../../src/features/connection/config-download.js';
import { protocolForMode } from '../../src/features/connection/controller.js';
import {
  isEngineProtocol, needsPrivileges, profileFileName, protocolDisplayName, stateIs, withAccessDeniedReplaced,
} from '../../src/features/connection/protocols.js';
import { createTimerSlot } from '../../src/features/connection/timer-slot.js';
import { manualIntervals, settle } from '../support/connection-context.js';

describe('protocols', () => {
  /** @type {[unknown, string, boolean][]} */
  const PROTOCOLS = [
    ['wireguard', 'WireGuard', true],
    ['vless_reality', 'VLESS + Reality', true],
    ['hysteria2', 'Hysteria2', true],
    ['openvpn', 'OpenVPN', false],
    ['trojan', 'TROJAN', false],
    ['shadow_socks_2', 'SHADOW + SOCKS_2', false],
    ['', 'Unknown', false],
    [undefined, 'Unknown', false],
  ];
  for (const [protocol, name, engine] of PROTOCOLS) {
    test(`${String(protocol)}: shown as "${name}", ${engine ? '' : 'not '}an engine protocol`, () => {
      assert.equal(protocolDisplayName(protocol), name);
      assert.equal(isEngineProtocol(protocol), engine);
    });
  }

  /** @type {[string, string[], string][]} */
  const MODES = [
    ['wg_direct', ['vless_reality'], 'wireguard'],
    ['openvpn', ['vless_reality'], 'openvpn'],
    ['proxy', ['openvpn'], 'openvpn'],
    ['tun', ['hysteria2'], 'hysteria2'],
    ['proxy', [], ''],
  ];
  for (const [mode, protocols, expected] of MODES) {
    test(`mode ${mode} with a server of ${protocols.join() || 'no protocol'} connects with "${expected}"`, () => {
      assert.equal(protocolForMode(mode, { protocols }), expected);
    });
  }

  test('state texts compare without regard to letter case', () => {
    assert.ok(stateIs({ state: 'Connected' }, 'connected'));
    assert.ok(stateIs({ state: 'connected' }, 'connected'));
    assert.ok(!stateIs({ state: 'Connecting' }, 'connected'));
    assert.ok(!stateIs(null, 'connected'));
  });
});

describe('profile file name', () => {
  /** @type {[string, string][]} */
  const NAMES = [
    ['Tokyo - JP 2', 'tokyo-jp-2.ovpn'],
    ['New York OpenVPN', 'new-york-openvpn.ovpn'],
    ['東京', '.ovpn'],
    ['Zürich (CH)', 'zrich-ch.ovpn'],
  ];
  for (const [name, file] of NAMES) test(`"${name}" is stored as ${file}`, () => assert.equal(profileFileName(name), file));
});

describe('failure texts', () => {
  const ADVICE = 'advice';
  /** @type {[string, string][]} */
  const TEXTS = [
    ['open tun: Access is denied.', ADVICE],
    ['write: permission denied', ADVICE],
    ['Permission denied (os error 13)', ADVICE],
    ['Access denied by policy', ADVICE],
    ['access denied in lower case', 'access denied in lower case'],
    ['transport error', 'transport error'],
  ];
  for (const [text, shown] of TEXTS) {
    test(`"${text}" is shown as "${shown}"`, () => assert.equal(withAccessDeniedReplaced(text, ADVICE), shown));
  }

  test('the phrases after which TUN mode falls back are matched case-sensitively', () => {
    assert.ok(needsPrivileges('needs administrator privileges'));
    assert.ok(needsPrivileges('access denied'));
    assert.ok(!needsPrivileges('Administrator Privileges'));
    assert.ok(!needsPrivileges('Access denied: Please close other VPNs/proxies, run the app as Administrator'));
  });
});

describe('timer slot', () => {
  test('starting a loop stops the one in the slot; a stopped loop is no longer live', async () => {
    const clock = manualIntervals();
    const slot = createTimerSlot(clock);
    /** @type {(() => boolean)[]} */
    const lives = [];
    slot.start('first', (live) => void lives.push(live), 2000);
    await clock.fire();
    slot.start('second', (live) => void lives.push(live), 3000);
    assert.deepEqual(clock.periods(), [3000]);
    assert.equal(slot.running(), 'second');
    await clock.fire();
    assert.deepEqual(lives.map((live) => live()), [false, true]);
    slot.stop();
    assert.deepEqual(clock.periods(), []);
    assert.equal(slot.running(), null);
    assert.equal(lives[1](), false);
  });

  test('a tick that breaks does not stop the loop', async (t) => {
    const warn = t.mock.method(console, 'warn', () => undefined);
    const clock = manualIntervals();
    const slot = createTimerSlot(clock);
    let ticks = 0;
    slot.start('loop', () => {
      ticks += 1;
      throw new Error('broken');
    }, 2000);
    await clock.fire();
    await clock.fire();
    await settle();
    assert.equal(ticks, 2);
    assert.equal(warn.mock.callCount(), 2);
    assert.equal(slot.running(), 'loop');
  });
});

describe('downloaded configuration file', () => {
  const ENGINE = { outbounds: [{ server: '192.0.2.1' }] };
  /** @type {[string, import('../../src/api/server-config.js').ServerConfigResult, string, string, string][]} */
  const FILES = [
    ['a WireGuard text', { protocol: 'wireguard', config: '[Interface]\n' }, 'quillon-amsterdam-wg.conf', 'application/x-wireguard-profile', 'wireguard'],
    ['an engine object', { protocol: 'vless_reality', config: ENGINE }, 'quillon-amsterdam-wg.json', 'application/json', 'vless_reality'],
    ['an OpenVPN profile', { protocol: 'openvpn', config: 'client\n' }, 'quillon-amsterdam-wg.ovpn', 'application/x-openvpn-profile', 'openvpn'],
  ];
  for (const [name, answer, file, type, protocol] of FILES) {
    test(`${name} is downloaded as ${file}`, () => {
      const made = configFile('Amsterdam   WG', answer);
      assert.deepEqual([made.name, made.type, made.protocol], [file, type, protocol]);
    });
  }

  test('an engine configuration is written indented by two blanks; runs of white space become one dash', () => {
    assert.equal(configFile('My  Server 1', { protocol: 'hysteria2', config: ENGINE }).content, JSON.stringify(ENGINE, null, 2));
    assert.equal(configFile('My  Server 1', { protocol: 'hysteria2', config: ENGINE }).name, 'quillon-my-server-1.json');
  });
});
