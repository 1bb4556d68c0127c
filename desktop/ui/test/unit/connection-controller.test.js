// The connect and disconnect routines on stand-in commands: the state each
// answer leads to, what the user is told, which loop runs afterwards, and
// that late answers of cancelled attempts change nothing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { EMPTY_PASSWORD_TEXT, WRONG_PASSWORD_TEXT } from '../../src/features/connection/elevation.js';
import { translate } from '../../src/i18n/index.js';
import {
  ENGINE_CONFIG, connectionRig, deferred, engineServer, openvpnServer, ovpn, settle, singbox, vpn,
} from '../support/connection-context.js';

const ACCESS_ADVICE = translate('toast.win_access_denied');
const REPAIR = [translate('toast.auto_repair_running'), translate('toast.auto_repair_done')];
const SERVICE_DOWN = translate('toast.service_unreachable');
/** The repair after a connect that found no service: only the DNS flush is reported done. */
const REPAIR_WITHOUT_SERVICE = [translate('toast.auto_repair_running'), `🔧 ${translate('quick.flush_success')}`];

/**
 * A rig with a selected server, signed in, in a connection mode.
 * @param {import('../support/connection-context.js').RigOptions & { server?: any, mode?: string }} options
 */
function rigWith(options = {}) {
  const rig = connectionRig(options);
  rig.store.update({
    selectedServer: options.server ?? engineServer(),
    user: { email: 'ann@example.com' },
    settings: { ...rig.store.get().settings, vpnMode: options.mode ?? 'proxy' },
  });
  return rig;
}

/** A command answer that fails with this text. */
const throwing = (/** @type {string} */ text) => () => {
  throw text;
};

/** @param {ReturnType<typeof rigWith>} rig */
const toastTexts = (rig) => rig.toasts.map((t) => t.message);

describe('engine road', () => {
  /**
   * @typedef {object} EngineCase
   * @property {string} name
   * @property {() => unknown} answer of singbox_connect
   * @property {string} state afterwards
   * @property {string[]} toasts
   * @property {string | null} loop running afterwards
   * @property {boolean} registered
   * @property {boolean} [prompt]
   */
  /** @type {EngineCase[]} */
  const CASES = [
    { name: 'connected', answer: () => singbox('connected'), state: 'connected', toasts: ['✓ Connected to Frankfurt 1'], loop: 'engine poller', registered: true },
    { name: 'connecting', answer: () => singbox('connecting'), state: 'connecting', toasts: [], loop: 'engine connecting loop', registered: false },
    { name: 'error with a message', answer: () => singbox('error', 'engine exited'), state: 'disconnected', toasts: ['engine exited', ...REPAIR], loop: null, registered: false },
    { name: 'disconnected without a message', answer: () => singbox('disconnected'), state: 'disconnected', toasts: ['Connection failed', ...REPAIR], loop: null, registered: false },
    { name: 'error with an access-denied message', answer: () => singbox('error', 'open tun: Access is denied.'), state: 'disconnected', toasts: [ACCESS_ADVICE, ...REPAIR], loop: null, registered: false },
    { name: 'service unreachable', answer: throwing('transport error'), state: 'disconnected', toasts: [SERVICE_DOWN, ...REPAIR_WITHOUT_SERVICE], loop: null, registered: false },
    { name: 'service not ready', answer: throwing('gRPC Connect failed: status: Unknown, message: "Service was not ready: transport error"'), state: 'disconnected', toasts: [SERVICE_DOWN, ...REPAIR_WITHOUT_SERVICE], loop: null, registered: false },
    { name: 'connect refused', answer: throwing('gRPC Connect failed: status: Unavailable'), state: 'disconnected', toasts: ['sing-box: gRPC Connect failed: status: Unavailable', ...REPAIR], loop: null, registered: false },
    { name: 'administrator rights required', answer: throwing('admin_privileges_required'), state: 'disconnected', toasts: [translate('toast.admin_required')], loop: null, registered: false },
    { name: 'already connected', answer: throwing('tunnel: Already connected'), state: 'connected', toasts: ['✓ Connected to Frankfurt 1'], loop: 'engine poller', registered: true },
    { name: 'password required', answer: throwing('password_required'), state: 'connecting', toasts: [], loop: null, registered: false, prompt: true },
  ];
  for (const c of CASES) {
    test(`singbox_connect answering ${c.name}`, async () => {
      const rig = rigWith({ commands: { singboxConnect: c.answer } });
      await rig.controller.connectVPN();
      await settle();
      const state = rig.store.get();
      assert.equal(state.vpnState, c.state);
      assert.deepEqual(toastTexts(rig), c.toasts);
      assert.equal(rig.ctx.slot.running(), c.loop);
      assert.equal(rig.sessionRequests.some((r) => r.path === '/vpn/connect'), c.registered);
      assert.equal(rig.prompt.open, c.prompt ?? false);
      if (c.state === 'connected') {
        assert.deepEqual(
          [state.publicIP, state.latency, state.protocol, state.connectedAt],
          ['192.0.2.11', null, 'VLESS + Reality', 1_700_000_000_000],
        );
      }
    });
  }

  test('the configuration is fetched for the routing mode, its address updated, and sent with the mode and its protocol', async () => {
    /** @type {string[]} */
    const lookedUp = [];
    const rig = rigWith({
      mode: 'tun',
      resolveAndUpdateServerIP: async (text) => {
        lookedUp.push(text);
        return text.replace('192.0.2.11', '198.51.100.9');
      },
    });
    rig.store.update({ settings: { ...rig.store.get().settings, routingMode: 'global' } });
    await rig.controller.connectVPN();
    const server = /** @type {any} */ (rig.store.get().selectedServer);
    const sent = JSON.stringify(ENGINE_CONFIG).replace('192.0.2.11', '198.51.100.9');
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'getServerConfig')?.args, ['de-1', undefined, 'global']);
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'singboxConnect')?.args, [sent, 'tun', 'vless_reality']);
    assert.equal(lookedUp.length, 2, 'looked up after the fetch and again before the connect');
    assert.deepEqual([server.singBoxConfig, server.singBoxProtocol, server.userUUID, server.ip_address], [sent, 'vless_reality', 'uuid-1', '198.51.100.9']);
    assert.equal(rig.store.get().publicIP, '198.51.100.9');
  });

  test('mode wg_direct shows WireGuard and sends the protocol that the configuration names', async () => {
    const rig = rigWith({ mode: 'wg_direct', getServerConfig: () => ({ protocol: 'wireguard', config: ENGINE_CONFIG }) });
    await rig.controller.connectVPN();
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'singboxConnect')?.args.slice(1), ['wg_direct', 'wireguard']);
    assert.equal(rig.store.get().protocol, 'WireGuard');
  });

  test('a refused configuration download shows its message and sends no connect', async () => {
    const rig = rigWith({ getServerConfig: () => Promise.reject(new Error('subscription expired')) });
    await rig.controller.connectVPN();
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(toastTexts(rig), ['subscription expired']);
    assert.ok(!rig.calls.some((c) => c.cmd === 'singboxConnect'));
  });

  test('a server without a configuration, or of a protocol of neither road, has nothing to connect with', async () => {
    for (const server of [engineServer(), engineServer({ protocols: ['trojan'] }), engineServer({ protocols: [] })]) {
      const rig = rigWith({ server, getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }) });
      await rig.controller.connectVPN();
      assert.equal(rig.store.get().vpnState, 'disconnected');
      assert.deepEqual(toastTexts(rig), ['No configuration available for this server']);
      assert.ok(!rig.calls.some((c) => c.cmd === 'singboxConnect' || c.cmd === 'ovpnConnect'));
    }
  });

  test('a connect starts from zero figures and says so before the fetch', async () => {
    const rig = rigWith();
    rig.store.update({ traffic: { uploadSpeed: 5, downloadSpeed: 5, totalSent: 5, totalReceived: 5 } });
    await rig.controller.connectVPN();
    assert.deepEqual(rig.events.slice(0, 2), ['render:connecting', 'getServerConfig']);
    assert.deepEqual(rig.store.get().traffic, { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 });
  });
});

describe('OpenVPN road', () => {
  /** @type {{ name: string, answer: () => unknown, state: string, toasts: string[], loop: string | null, disconnects: number, prompt?: boolean }[]} */
  const CASES = [
    { name: 'Connected', answer: () => ovpn('Connected', 0, 0, '10.8.0.2'), state: 'connected', toasts: ['✓ Connected to New York - US 1'], loop: 'OpenVPN poller', disconnects: 0 },
    { name: 'Connecting', answer: () => ovpn('Connecting'), state: 'connecting', toasts: [], loop: 'OpenVPN connecting loop', disconnects: 0 },
    { name: 'Error', answer: () => ovpn('Error'), state: 'disconnected', toasts: ['Connection failed', ...REPAIR], loop: null, disconnects: 1 },
    { name: 'a failure', answer: throwing('gRPC Connect failed: refused'), state: 'disconnected', toasts: ['OpenVPN: gRPC Connect failed: refused', ...REPAIR], loop: null, disconnects: 1 },
    { name: 'service unreachable', answer: throwing('transport error'), state: 'disconnected', toasts: [SERVICE_DOWN, ...REPAIR_WITHOUT_SERVICE], loop: null, disconnects: 1 },
    { name: 'OpenVPN Connect missing', answer: throwing('openvpn_connect_not_found'), state: 'disconnected', toasts: [translate('toast.openvpn_connect_not_found')], loop: null, disconnects: 0 },
    { name: 'wrong password', answer: throwing('wrong_password'), state: 'connecting', toasts: [], loop: null, disconnects: 0, prompt: true },
  ];
  for (const c of CASES) {
    test(`ovpn_connect answering ${c.name}`, async () => {
      const rig = rigWith({
        server: openvpnServer(),
        mode: 'openvpn',
        getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }),
        commands: { ovpnConnect: c.answer },
      });
      await rig.controller.connectVPN();
      await settle();
      assert.equal(rig.store.get().vpnState, c.state);
      assert.deepEqual(toastTexts(rig), c.toasts);
      assert.equal(rig.ctx.slot.running(), c.loop);
      assert.equal(rig.calls.filter((call) => call.cmd === 'ovpnDisconnect').length, c.disconnects);
      assert.equal(rig.prompt.open, c.prompt ?? false);
    });
  }

  test('the profile is stored under the name rule and connected with the saved credentials', async () => {
    const rig = rigWith({ server: openvpnServer(), getServerConfig: () => ({ protocol: 'openvpn', config: 'client\n' }) });
    await rig.controller.connectVPN();
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'getServerConfig')?.args, ['us-ovpn']);
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'ovpnSaveProfile')?.args, ['new-york-us-1.ovpn', 'client\n']);
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'ovpnConnect')?.args, ['new-york-us-1.ovpn', 'ann@example.com', 'secret-pass']);
    assert.ok(rig.events.includes('saveAppState'));
    const state = rig.store.get();
    assert.deepEqual([state.publicIP, state.protocol, state.latency], ['10.8.0.2', 'OpenVPN', null]);
  });

  test('without saved credentials the signed-in e-mail is the user name and the password is empty', async () => {
    const rig = rigWith({ server: openvpnServer(), credentials: () => null, getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }) });
    await rig.controller.connectVPN();
    assert.deepEqual(rig.calls.find((c) => c.cmd === 'ovpnConnect')?.args.slice(1), ['ann@example.com', '']);
  });

  test('a profile the desktop cannot store shows its failure and connects nothing', async () => {
    const rig = rigWith({
      server: openvpnServer(),
      getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }),
      commands: { ovpnSaveProfile: throwing('Failed to write profile: disk full') },
    });
    await rig.controller.connectVPN();
    assert.deepEqual(toastTexts(rig), ['Failed to write profile: disk full']);
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.ok(!rig.calls.some((c) => c.cmd === 'ovpnConnect'));
  });
});

describe('toggle and disconnect', () => {
  /** @type {[string, string | null][]} */
  const TOGGLES = [
    ['connected', 'singboxDisconnect'],
    ['connecting', 'singboxDisconnect'],
    ['disconnected', 'getServerConfig'],
    ['disconnecting', null],
  ];
  for (const [state, first] of TOGGLES) {
    test(`toggle while ${state} ${first === null ? 'does nothing' : `starts with ${first}`}`, async () => {
      const rig = rigWith();
      rig.store.update({ vpnState: state });
      await rig.controller.toggleVPN();
      assert.equal(rig.calls[0]?.cmd ?? null, first);
    });
  }

  test('connect without a selected server says so and sends nothing', async () => {
    const rig = rigWith({ server: null });
    rig.store.update({ selectedServer: null });
    await rig.controller.connectVPN();
    assert.deepEqual(toastTexts(rig), ['Please select a server first']);
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(rig.calls, []);
  });

  test('in a plain browser connect downloads the configuration and the state stays', async () => {
    const rig = rigWith({ desktop: false });
    await rig.controller.connectVPN();
    assert.deepEqual(rig.events, ['download:de-1']);
    assert.equal(rig.store.get().vpnState, 'disconnected');
  });

  test('disconnect deregisters with the totals before the command of the road, then resets', async () => {
    const rig = rigWith({ server: openvpnServer(), getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }) });
    await rig.controller.connectVPN();
    await settle();
    rig.store.update({ traffic: { uploadSpeed: 1, downloadSpeed: 2, totalSent: 3000, totalReceived: 4000 } });
    rig.events.length = 0;
    await rig.controller.disconnectVPN();
    assert.deepEqual(rig.events, ['render:disconnecting', 'deregister', 'ovpnDisconnect', 'render:disconnected']);
    assert.deepEqual(rig.sessionRequests.at(-1), { path: '/vpn/disconnect', body: { session_id: 'sess-1', bytes_uploaded: 3000, bytes_downloaded: 4000 } });
    const state = rig.store.get();
    assert.deepEqual(
      [state.vpnState, state.connectedAt, state.publicIP, state.latency, state.traffic],
      ['disconnected', null, '—', 0, { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 }],
    );
    assert.equal(rig.ctx.slot.running(), null);
    assert.equal(toastTexts(rig).at(-1), 'Disconnected');
  });

  test('disconnect with no tunnel still sends the last road\'s command and says Disconnected; a failing command is written down only', async () => {
    const rig = rigWith({ commands: { singboxDisconnect: throwing('transport error') } });
    await rig.controller.disconnectVPN();
    assert.deepEqual(rig.calls.map((c) => c.cmd), ['singboxDisconnect']);
    assert.deepEqual(toastTexts(rig), ['Disconnected']);
    assert.ok(rig.logs.some((l) => l.text.startsWith('[VPN] sing-box disconnect error:')));
    assert.equal(rig.store.get().vpnState, 'disconnected');
  });
});

describe('late answers', () => {
  test('a connected answer that arrives after a cancel changes nothing and its tunnel is taken down', async () => {
    const pending = deferred();
    const rig = rigWith({ commands: { singboxConnect: () => pending.promise } });
    const connecting = rig.controller.connectVPN();
    await settle();
    await rig.controller.toggleVPN();
    const toastsAfterCancel = toastTexts(rig);
    pending.resolve(singbox('connected'));
    await connecting;
    await settle();
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(toastTexts(rig), toastsAfterCancel);
    assert.equal(rig.ctx.slot.running(), null);
    assert.ok(!rig.sessionRequests.some((r) => r.path === '/vpn/connect'));
    assert.equal(rig.calls.filter((c) => c.cmd === 'singboxDisconnect').length, 2);
  });

  test('an earlier attempt\'s answer after a newer attempt began changes nothing and leaves the newer tunnel alone', async () => {
    const first = deferred();
    const second = deferred();
    const answers = [first.promise, second.promise];
    const rig = rigWith({ commands: { singboxConnect: () => answers.shift() } });
    const firstRun = rig.controller.connectVPN();
    await settle();
    await rig.controller.disconnectVPN();
    const secondRun = rig.controller.connectVPN();
    await settle();
    first.resolve(singbox('error', 'stale failure'));
    await firstRun;
    assert.equal(rig.store.get().vpnState, 'connecting');
    assert.ok(!toastTexts(rig).includes('stale failure'));
    second.resolve(singbox('connected'));
    await secondRun;
    assert.equal(rig.store.get().vpnState, 'connected');
    assert.equal(rig.calls.filter((c) => c.cmd === 'singboxDisconnect').length, 1);
  });

  test('a configuration that arrives after a cancel leads to no connect call', async () => {
    const pending = deferred();
    const rig = rigWith({ getServerConfig: () => pending.promise });
    const connecting = rig.controller.connectVPN();
    await settle();
    await rig.controller.disconnectVPN();
    pending.resolve({ protocol: 'vless_reality', config: ENGINE_CONFIG });
    await connecting;
    assert.ok(!rig.calls.some((c) => c.cmd === 'singboxConnect'));
    assert.equal(rig.store.get().vpnState, 'disconnected');
  });
});

describe('password prompt', () => {
  /** @param {string} kind */
  async function promptRig(kind) {
    const first = [throwing('password_required')];
    const rig = kind === 'engine'
      ? rigWith({ commands: { singboxConnect: () => (first.shift() ?? (() => singbox('connected')))() } })
      : rigWith({
        server: openvpnServer(),
        getServerConfig: () => ({ protocol: 'openvpn', config: 'client' }),
        commands: { ovpnConnect: () => (first.shift() ?? (() => ovpn('Connected')))() },
      });
    await rig.controller.connectVPN();
    assert.ok(rig.prompt.open);
    return rig;
  }

  test('an empty password is refused in the prompt', async () => {
    const rig = await promptRig('engine');
    rig.prompt.handlers?.submit('   ');
    await settle();
    assert.equal(rig.prompt.error, EMPTY_PASSWORD_TEXT);
    assert.ok(!rig.calls.some((c) => c.cmd === 'singboxSetSudoPassword'));
  });

  for (const kind of ['engine', 'openvpn']) {
    test(`${kind}: the password is handed over once, the connect retried, and the password kept nowhere`, async () => {
      const rig = await promptRig(kind);
      rig.prompt.handlers?.submit('  hunter2  ');
      await settle();
      await settle();
      const setter = kind === 'engine' ? 'singboxSetSudoPassword' : 'ovpnSetSudoPassword';
      assert.deepEqual(rig.calls.filter((c) => c.cmd === setter).map((c) => c.args), [['hunter2']]);
      assert.equal(rig.store.get().vpnState, 'connected');
      assert.equal(rig.prompt.open, false);
      assert.ok(!JSON.stringify(rig.logs).includes('hunter2'));
      assert.ok(!JSON.stringify([...rig.storage.values()]).includes('hunter2'));
      assert.ok(!JSON.stringify(rig.store.get()).includes('hunter2'));
      // The engine's retry registers no session; the OpenVPN retry does.
      assert.equal(rig.sessionRequests.some((r) => r.path === '/vpn/connect'), kind === 'openvpn');
    });
  }

  test('a wrong password in the retry shows the prompt again with its message, the page stays connecting', async () => {
    const answers = [throwing('password_required'), throwing('wrong_password')];
    const rig = rigWith({ commands: { singboxConnect: () => (answers.shift() ?? (() => singbox('connected')))() } });
    await rig.controller.connectVPN();
    rig.prompt.handlers?.submit('first-try');
    await settle();
    await settle();
    assert.equal(rig.prompt.open, true);
    assert.equal(rig.prompt.opened, 2);
    assert.equal(rig.prompt.error, WRONG_PASSWORD_TEXT);
    assert.equal(rig.store.get().vpnState, 'connecting');
    rig.prompt.handlers?.submit('second-try');
    await settle();
    await settle();
    assert.equal(rig.store.get().vpnState, 'connected');
  });

  test('another failure in the retry closes the prompt and shows it with the road\'s name, without repair', async () => {
    for (const [failure, shown] of [['connect tunnel: engine exited', 'sing-box: connect tunnel: engine exited'], ['transport error', SERVICE_DOWN]]) {
      const answers = [throwing('password_required'), throwing(failure)];
      const rig = rigWith({ commands: { singboxConnect: () => answers.shift()?.() } });
      await rig.controller.connectVPN();
      rig.prompt.handlers?.submit('pw');
      await settle();
      await settle();
      assert.equal(rig.prompt.open, false);
      assert.equal(rig.store.get().vpnState, 'disconnected');
      assert.deepEqual(toastTexts(rig), [shown]);
    }
  });

  test('cancel returns to disconnected; a disconnect while the prompt is open closes it', async () => {
    const rig = await promptRig('engine');
    rig.prompt.handlers?.cancel();
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.equal(rig.prompt.open, false);

    const other = await promptRig('openvpn');
    await other.controller.disconnectVPN();
    assert.equal(other.prompt.open, false);
    assert.equal(other.store.get().vpnState, 'disconnected');
  });
});

describe('sign-out', () => {
  test('closes a prompt still waiting for a password and leaves the rest alone', async () => {
    const rig = rigWith({ commands: { singboxConnect: throwing('password_required') } });
    await rig.controller.connectVPN();
    const handlers = rig.prompt.handlers;
    rig.controller.dismissPrompt();
    assert.equal(rig.prompt.open, false);
    assert.equal(rig.store.get().vpnState, 'connecting', 'sign-out itself sets the state');
    // A submit that still reaches the closed prompt's handlers retries nothing.
    handlers?.submit('pw');
    await settle();
    await settle();
    assert.equal(rig.calls.filter((c) => c.cmd === 'singboxConnect').length, 1);
    assert.equal(rig.prompt.open, false);
  });
});

describe('mode transition and repair', () => {
  test('while disconnected the task runs and DNS is flushed, nothing connects', async () => {
    const rig = rigWith();
    await rig.controller.modeTransition(() => void rig.events.push('task'), 'Switching...');
    assert.deepEqual(rig.events, ['task', 'flushDns']);
    assert.deepEqual(rig.toasts, []);
  });

  test('while connected: notice, disconnect, pause, task, flush, then connect again', async () => {
    const rig = rigWith();
    await rig.controller.connectVPN();
    rig.events.length = 0;
    rig.toasts.length = 0;
    await rig.controller.modeTransition(() => void rig.events.push('task'), 'Switching connection mode...');
    const order = rig.events.filter((e) => ['singboxDisconnect', 'sleep:600', 'task', 'flushDns', 'singboxConnect'].includes(e));
    assert.deepEqual(order, ['singboxDisconnect', 'sleep:600', 'task', 'flushDns', 'singboxConnect']);
    assert.equal(rig.toasts[0].message, 'Switching connection mode...');
    assert.equal(rig.store.get().vpnState, 'connected');
  });

  test('while connected, a change that finds no server for the mode leaves the connection and changes nothing', async () => {
    const rig = rigWith();
    await rig.controller.connectVPN();
    const before = rig.store.get();
    rig.events.length = 0;
    rig.toasts.length = 0;
    await rig.controller.modeTransition(() => void rig.events.push('task'), 'Switching connection mode...', () => {
      rig.events.push('checked');
      return false;
    });
    assert.deepEqual(rig.events, ['checked']);
    assert.deepEqual(rig.toasts, [], 'the check says why itself');
    assert.equal(rig.store.get(), before);
    assert.equal(rig.ctx.slot.running(), 'engine poller');
  });

  test('a failing task is written down and the transition goes on', async () => {
    const rig = rigWith();
    await rig.controller.modeTransition(() => Promise.reject(new Error('bad mode')), 'x');
    assert.ok(rig.logs.some((l) => l.level === 'error' && l.text === '[VPN-TRANSITION] Error running transition task: bad mode'));
    assert.ok(rig.events.includes('flushDns'));
  });

  /** @type {[string, string, string[]][]} */
  const REPAIRS = [
    ['tun', 'service needs administrator privileges', ['proxy:false']],
    ['tun', ACCESS_ADVICE, []],
    ['proxy', 'administrator privileges', []],
  ];
  for (const [mode, text, switched] of REPAIRS) {
    test(`repair in mode ${mode} after "${text.slice(0, 30)}" ${switched.length ? 'switches to proxy' : 'keeps the mode'}`, async () => {
      const rig = rigWith({ mode });
      await rig.controller.autoRepair(text);
      assert.deepEqual(rig.modes, switched);
      const expected = switched.length ? [REPAIR[0], translate('toast.routing_mode_auto_switch'), REPAIR[1]] : REPAIR;
      assert.deepEqual(toastTexts(rig), expected);
      assert.deepEqual(rig.calls.map((c) => c.cmd), ['flushDns']);
    });
  }

  test('a repair reports done only what it did: nothing after a failed flush, the flush alone without the service', async () => {
    /** @type {[string, string, () => unknown, string[]][]} */
    const CASES = [
      ['the flush failed', 'engine exited', throwing('ipconfig missing'), [REPAIR[0]]],
      ['the service was out of reach', 'transport error', () => 'DNS cache flushed', REPAIR_WITHOUT_SERVICE],
      ['the service was out of reach and the flush failed', 'transport error', throwing('ipconfig missing'), [REPAIR[0]]],
    ];
    for (const [name, cause, flush, toasts] of CASES) {
      const rig = rigWith({ commands: { flushDns: flush } });
      await rig.controller.autoRepair(cause, cause);
      assert.deepEqual(toastTexts(rig), toasts, name);
    }
  });
});

describe('a tunnel the service holds already', () => {
  const SINCE = 1_699_999_000; // seconds, as the service reports the start

  test('is read once and shown connected with its protocol, start and the selected server\'s address; its poller starts', async () => {
    const rig = connectionRig({
      commands: { vpnStatus: () => vpn('connected', null, { protocol: 'hysteria2', connected_since: String(SINCE), latency_ms: 12 }) },
    });
    rig.store.update({ selectedServer: engineServer() });
    await rig.controller.adoptRunningTunnel();
    const state = rig.store.get();
    assert.deepEqual(
      [state.vpnState, state.connectedAt, state.protocol, state.publicIP, state.latency],
      ['connected', SINCE * 1000, 'Hysteria2', '192.0.2.1', 12],
    );
    assert.deepEqual([rig.ctx.slot.running(), rig.intervals.periods()], ['engine poller', [3000]]);
    assert.deepEqual(rig.calls.map((c) => c.cmd), ['vpnStatus']);
    assert.deepEqual([rig.toasts, rig.sessionRequests], [[], []]);
    await rig.controller.adoptRunningTunnel();
    assert.equal(rig.calls.length, 1, 'a page that shows the connection asks no more');
  });

  test('an OpenVPN tunnel is watched by the OpenVPN poller and disconnected through its road', async () => {
    const rig = connectionRig({ commands: { vpnStatus: () => vpn('connected', null, { protocol: 'openvpn' }) } });
    await rig.controller.adoptRunningTunnel();
    assert.deepEqual([rig.store.get().protocol, rig.ctx.slot.running()], ['OpenVPN', 'OpenVPN poller']);
    await rig.controller.disconnectVPN();
    assert.ok(rig.calls.some((c) => c.cmd === 'ovpnDisconnect'));
  });

  for (const [name, answer] of /** @type {[string, () => unknown][]} */ ([
    ['no tunnel', () => vpn('disconnected')],
    ['no service', () => {
      throw 'transport error';
    }],
  ])) {
    test(`${name}: the page stays disconnected and no loop starts`, async () => {
      const rig = connectionRig({ commands: { vpnStatus: answer } });
      await rig.controller.adoptRunningTunnel();
      assert.deepEqual([rig.store.get().vpnState, rig.ctx.slot.running(), rig.toasts], ['disconnected', null, []]);
    });
  }

  test('a page that shows a connect under way does not ask', async () => {
    const rig = connectionRig();
    rig.store.update({ vpnState: 'connecting' });
    await rig.controller.adoptRunningTunnel();
    assert.deepEqual(rig.calls, []);
  });
});
