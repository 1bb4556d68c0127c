// The loops of the one timer slot: the hand-over from a connecting loop to a
// status poller, what each tick writes, a tunnel that goes down by itself,
// and the backend session with its byte totals.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { translate } from '../../src/i18n/index.js';
import { connectionRig, deferred, engineServer, openvpnServer, ovpn, settle, singbox, vpn } from '../support/connection-context.js';

const REPAIR = [translate('toast.auto_repair_running'), translate('toast.auto_repair_done')];
const NO_TRAFFIC = { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 };

/**
 * A rig whose connect answers "connecting", so that the connecting loop runs.
 * @param {'engine' | 'openvpn'} road
 * @param {import('../support/connection-context.js').RigOptions} [options]
 */
async function connectingRig(road, options = {}) {
  const engine = road === 'engine';
  const rig = connectionRig({
    getServerConfig: engine ? undefined : () => ({ protocol: 'openvpn', config: 'client' }),
    ...options,
    commands: {
      singboxConnect: () => singbox('connecting'),
      ovpnConnect: () => ovpn('Connecting'),
      singboxStatus: () => singbox('connecting'),
      ovpnStatus: () => ovpn('Connecting'),
      ...options.commands,
    },
  });
  rig.store.update({ selectedServer: engine ? engineServer() : openvpnServer() });
  await rig.controller.connectVPN();
  assert.equal(rig.ctx.slot.running(), engine ? 'engine connecting loop' : 'OpenVPN connecting loop');
  assert.deepEqual(rig.intervals.periods(), [2000]);
  return rig;
}

describe('connecting loops', () => {
  for (const road of /** @type {const} */ (['engine', 'openvpn'])) {
    const statusCommand = road === 'engine' ? 'singboxStatus' : 'ovpnStatus';
    const poller = road === 'engine' ? ['engine poller', 3000] : ['OpenVPN poller', 2000];

    test(`${road}: asks again while connecting, ignores failing calls, then hands over to the poller`, async () => {
      const rig = await connectingRig(road);
      await rig.intervals.fire();
      rig.answers[statusCommand] = () => {
        throw 'gRPC GetStatus failed: status: Internal, message: "x"';
      };
      await rig.intervals.fire();
      assert.equal(rig.store.get().vpnState, 'connecting');
      rig.answers[statusCommand] = () => (road === 'engine' ? singbox('connected') : ovpn('Connected', 0, 0, '10.8.0.9'));
      await rig.intervals.fire();
      assert.equal(rig.store.get().vpnState, 'connected');
      assert.equal(rig.store.get().publicIP, road === 'engine' ? '192.0.2.11' : '10.8.0.9');
      assert.deepEqual([rig.ctx.slot.running(), rig.intervals.periods()], [poller[0], [poller[1]]]);
      assert.deepEqual(rig.toasts.map((t) => t.message), [`✓ Connected to ${road === 'engine' ? 'Frankfurt 1' : 'New York - US 1'}`]);
      await settle();
      assert.equal(rig.sessionRequests.filter((r) => r.path === '/vpn/connect').length, 1);
    });

    test(`${road}: a loop that sees the tunnel fail stops, shows the failure and repairs`, async () => {
      const rig = await connectingRig(road);
      rig.answers[statusCommand] = () => (road === 'engine' ? singbox('error', 'permission denied: tun') : ovpn('Error'));
      await rig.intervals.fire();
      await settle();
      assert.equal(rig.store.get().vpnState, 'disconnected');
      assert.equal(rig.ctx.slot.running(), null);
      const shown = road === 'engine' ? translate('toast.win_access_denied') : 'Connection failed';
      assert.deepEqual(rig.toasts.map((t) => t.message), [shown, ...REPAIR]);
      assert.equal(rig.calls.filter((c) => c.cmd === 'ovpnDisconnect').length, road === 'openvpn' ? 1 : 0);
    });
  }

  test('a disconnect stops the loop, and a tick answer that arrives afterwards changes nothing', async () => {
    const pending = deferred();
    const rig = await connectingRig('engine', { commands: { singboxStatus: () => pending.promise } });
    await rig.intervals.fire();
    await rig.controller.disconnectVPN();
    pending.resolve(singbox('connected'));
    await settle();
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.equal(rig.ctx.slot.running(), null);
    assert.ok(!rig.sessionRequests.some((r) => r.path === '/vpn/connect'));
  });
});

/**
 * A rig connected on a road, with its poller in the slot.
 * @param {'engine' | 'openvpn'} road
 * @param {import('../support/connection-context.js').RigOptions} [options]
 */
async function connectedRig(road, options = {}) {
  const engine = road === 'engine';
  const rig = connectionRig({ getServerConfig: engine ? undefined : () => ({ protocol: 'openvpn', config: 'client' }), ...options });
  rig.store.update({ selectedServer: engine ? engineServer() : openvpnServer() });
  await rig.controller.connectVPN();
  await settle();
  assert.equal(rig.ctx.slot.running(), engine ? 'engine poller' : 'OpenVPN poller');
  rig.toasts.length = 0;
  rig.events.length = 0;
  return rig;
}

describe('engine poller', () => {
  test('each tick takes state, speeds, totals, protocol and the latency the service measured from one command', async () => {
    const rig = await connectedRig('engine');
    assert.equal(rig.store.get().latency, null, 'no figure before the service has one, not the server list\'s');
    rig.answers.vpnStatus = () => vpn('connected', null, { latency_ms: 42.4, protocol: 'hysteria2' });
    await rig.intervals.fire();
    assert.deepEqual(rig.store.get().traffic, { uploadSpeed: 10, downloadSpeed: 20, totalSent: 100, totalReceived: 200 });
    assert.deepEqual([rig.store.get().latency, rig.store.get().protocol], [42, 'Hysteria2']);
    assert.deepEqual(rig.events, ['vpnStatus', 'renderTrafficPanel']);
    rig.answers.vpnStatus = () => {
      throw 'gRPC GetStatus failed: status: Internal, message: "x"';
    };
    await rig.intervals.fire();
    assert.deepEqual(rig.store.get().traffic, { uploadSpeed: 10, downloadSpeed: 20, totalSent: 100, totalReceived: 200 }, 'a failing read leaves the figures');
    rig.answers.vpnStatus = () => vpn('connected', null, { latency_ms: 0 });
    await rig.intervals.fire();
    assert.equal(rig.store.get().latency, null, 'a status without a delay shows none: the server may be gone');
  });

  /** @type {[string, string | null, string[]][]} */
  const DOWN = [
    ['disconnected without a message', null, []],
    ['error with a message', 'engine crashed', ['engine crashed']],
    ['error with an access-denied message', 'Access denied', [translate('toast.win_access_denied')]],
  ];
  for (const [name, message, toasts] of DOWN) {
    test(`a tunnel seen ${name} resets the dashboard and deregisters with the totals`, async () => {
      const rig = await connectedRig('engine');
      await rig.intervals.fire();
      rig.answers.vpnStatus = () => vpn(message === null ? 'disconnected' : 'error', message);
      await rig.intervals.fire();
      const state = rig.store.get();
      assert.deepEqual([state.vpnState, state.publicIP, state.latency, state.connectedAt, state.traffic], ['disconnected', '—', 0, null, NO_TRAFFIC]);
      assert.equal(rig.ctx.slot.running(), null);
      assert.deepEqual(rig.toasts.map((t) => t.message), toasts);
      assert.deepEqual(rig.sessionRequests.at(-1), { path: '/vpn/disconnect', body: { session_id: 'sess-1', bytes_uploaded: 100, bytes_downloaded: 200 } });
    });
  }

  test('a status of connected while the page says connecting completes the connect in the poller', async () => {
    const rig = await connectedRig('engine');
    rig.store.update({ vpnState: 'connecting', connectedAt: null, publicIP: '—' });
    await rig.intervals.fire();
    const state = rig.store.get();
    assert.deepEqual([state.vpnState, state.publicIP, state.latency], ['connected', '192.0.2.11', null]);
    assert.equal(rig.sessionRequests.filter((r) => r.path === '/vpn/connect').length, 2);
  });
});

describe('OpenVPN poller', () => {
  test('speeds are the difference over the period; the first sample and falling counters give 0', async () => {
    const samples = [[1000, 5000], [3000, 9001], [500, 800]];
    const rig = await connectedRig('openvpn');
    /** @type {any[]} */
    const seen = [];
    for (const [sent, received] of samples) {
      rig.answers.ovpnStatus = () => ovpn('Connected', sent, received);
      await rig.intervals.fire();
      seen.push(rig.store.get().traffic);
    }
    assert.deepEqual(seen, [
      { uploadSpeed: 0, downloadSpeed: 0, totalSent: 1000, totalReceived: 5000 },
      { uploadSpeed: 1000, downloadSpeed: 2001, totalSent: 3000, totalReceived: 9001 },
      { uploadSpeed: 0, downloadSpeed: 0, totalSent: 500, totalReceived: 800 },
    ]);
    assert.equal(rig.events.filter((e) => e === 'renderTrafficPanel').length, 3);
  });

  test('a tunnel seen down resets with the toast Disconnected, or the status message', async () => {
    for (const [status, toastText] of [[ovpn('Disconnected'), 'Disconnected'], [{ ...ovpn('Error'), error_message: 'auth failed' }, 'auth failed']]) {
      const rig = await connectedRig('openvpn');
      rig.answers.ovpnStatus = () => ovpn('Connected', 700, 900);
      await rig.intervals.fire();
      rig.answers.ovpnStatus = () => status;
      await rig.intervals.fire();
      assert.equal(rig.store.get().vpnState, 'disconnected');
      assert.deepEqual(rig.toasts, [{ message: toastText, kind: 'info' }]);
      assert.deepEqual(rig.sessionRequests.at(-1)?.body, { session_id: 'sess-1', bytes_uploaded: 700, bytes_downloaded: 900 });
    }
  });
});

// How the service client's failures read (service_client.cpp): nothing took
// the connection; a call past its deadline; a connection the service never
// took up; anything else.
const REFUSED = 'transport error';
const PAST_DEADLINE = 'gRPC GetStatus failed: status: DeadlineExceeded, message: "Deadline Exceeded", details: [], metadata: MetadataMap { headers: {} }';
const NEVER_TAKEN = 'gRPC GetStatus failed: status: Unknown, message: "Service was not ready: cannot verify the service on 127.0.0.1:50051: no local socket for peer 127.0.0.1:50051", details: [], metadata: MetadataMap { headers: {} }';
const OTHER = 'gRPC GetStatus failed: status: Internal, message: "failed to decode response: invalid message", details: [], metadata: MetadataMap { headers: {} }';

describe('a service out of reach', () => {
  const SERVICE_DOWN = translate('toast.service_unreachable');
  const NOT_RESPONDING = translate('dashboard.not_responding');
  /** @type {[string, 'engine' | 'openvpn', string, () => unknown][]} */
  const POLLERS = [
    ['engine poller', 'engine', 'vpnStatus', () => vpn('connected')],
    ['OpenVPN poller', 'openvpn', 'ovpnStatus', () => ovpn('Connected', 300, 400)],
  ];
  /** @param {string} text */
  const failing = (text) => () => {
    throw text;
  };

  for (const [loop, road, command, connected] of POLLERS) {
    test(`${loop}: a refused read shows the connection lost at once, a connected read brings it back`, async () => {
      const rig = await connectedRig(road);
      const before = rig.store.get();
      rig.answers[command] = failing(REFUSED);
      await rig.intervals.fire();
      let state = rig.store.get();
      assert.deepEqual([state.vpnState, state.connectedAt, state.publicIP, state.traffic], ['disconnected', null, '—', NO_TRAFFIC]);
      assert.deepEqual(rig.toasts, [{ message: SERVICE_DOWN, kind: 'error' }]);
      assert.equal(rig.events.at(-1), 'render:disconnected');
      // Still watching, and said once only; the session is not closed while the tunnel's fate is unknown.
      await rig.intervals.fire();
      assert.equal(rig.ctx.slot.running(), loop);
      assert.equal(rig.toasts.length, 1);
      assert.ok(!rig.sessionRequests.some((r) => r.path === '/vpn/disconnect'));

      rig.answers[command] = connected;
      await rig.intervals.fire();
      state = rig.store.get();
      assert.deepEqual([state.vpnState, state.connectedAt, state.publicIP], ['connected', before.connectedAt, before.publicIP]);
      assert.ok(rig.events.includes('render:connected'));
      assert.equal(rig.toasts.length, 1);
    });

    for (const [how, text] of [['past its deadline', PAST_DEADLINE], ['never taken up', NEVER_TAKEN]]) {
      test(`${loop}: reads ${how} show the service not responding and keep the connection as shown`, async () => {
        const rig = await connectedRig(road);
        rig.answers[command] = connected;
        await rig.intervals.fire();
        const before = rig.store.get();
        rig.answers[command] = failing(text);
        for (let i = 0; i < 7; i += 1) await rig.intervals.fire();
        let state = rig.store.get();
        assert.deepEqual(
          [state.vpnState, state.serviceSilent, state.connectedAt, state.publicIP, state.traffic, state.latency],
          ['connected', true, before.connectedAt, before.publicIP, before.traffic, before.latency],
        );
        assert.deepEqual(rig.toasts, [{ message: NOT_RESPONDING, kind: 'error' }], 'said once, and never "Disconnected"');
        assert.ok(!rig.events.includes('render:disconnected'));
        assert.ok(!rig.sessionRequests.some((r) => r.path === '/vpn/disconnect'));

        rig.answers[command] = connected;
        await rig.intervals.fire();
        state = rig.store.get();
        assert.deepEqual([state.vpnState, state.serviceSilent, state.connectedAt], ['connected', false, before.connectedAt]);
        assert.equal(rig.toasts.length, 1);
      });
    }

    test(`${loop}: other failures show the loss on the third in a row; an answer starts the count again`, async () => {
      const rig = await connectedRig(road);
      rig.answers[command] = connected;
      await rig.intervals.fire();
      // Scattered failures, each followed by an answer, never add up.
      for (let i = 0; i < 4; i += 1) {
        rig.answers[command] = failing(OTHER);
        await rig.intervals.fire();
        await rig.intervals.fire();
        rig.answers[command] = connected;
        await rig.intervals.fire();
      }
      assert.deepEqual([rig.store.get().vpnState, rig.toasts.length], ['connected', 0]);

      // Two outages in one session: each is shown.
      for (let outage = 1; outage <= 2; outage += 1) {
        rig.answers[command] = failing(OTHER);
        await rig.intervals.fire();
        await rig.intervals.fire();
        assert.equal(rig.store.get().vpnState, 'connected', `outage ${outage}: two failures change nothing`);
        await rig.intervals.fire();
        assert.equal(rig.store.get().vpnState, 'disconnected', `outage ${outage}: the third shows the loss`);
        assert.deepEqual(rig.toasts.map((t) => t.message), Array(outage).fill(SERVICE_DOWN));
        rig.answers[command] = connected;
        await rig.intervals.fire();
        assert.equal(rig.store.get().vpnState, 'connected', `outage ${outage}: over`);
      }
    });

    test(`${loop}: a read that finds the tunnel gone after the loss ends the loop quietly and closes the session`, async () => {
      const rig = await connectedRig(road);
      rig.answers[command] = failing(REFUSED);
      await rig.intervals.fire();
      rig.answers[command] = () => (road === 'engine' ? vpn('disconnected') : ovpn('Disconnected'));
      await rig.intervals.fire();
      assert.equal(rig.ctx.slot.running(), null);
      assert.equal(rig.store.get().vpnState, 'disconnected');
      assert.deepEqual(rig.toasts.map((t) => t.message), [SERVICE_DOWN]);
      assert.equal(rig.sessionRequests.at(-1)?.path, '/vpn/disconnect');
    });
  }

  test('a connecting loop shows the loss at the first refused read and completes the connect when the tunnel comes up', async () => {
    const rig = connectionRig({ commands: { singboxConnect: () => singbox('connecting') } });
    rig.store.update({ selectedServer: engineServer() });
    await rig.controller.connectVPN();
    rig.answers.singboxStatus = failing(REFUSED);
    await rig.intervals.fire();
    assert.equal(rig.store.get().vpnState, 'disconnected');
    assert.deepEqual(rig.toasts.map((t) => t.message), [SERVICE_DOWN]);
    rig.answers.singboxStatus = () => singbox('connected');
    await rig.intervals.fire();
    assert.deepEqual([rig.store.get().vpnState, rig.ctx.slot.running()], ['connected', 'engine poller']);
  });
});

describe('a server the service lost', () => {
  /** @type {[string, 'engine' | 'openvpn', string, () => unknown, () => unknown][]} */
  const POLLERS = [
    ['engine poller', 'engine', 'vpnStatus', () => vpn('connecting'), () => vpn('connected', null, { latency_ms: 61 })],
    ['OpenVPN poller', 'openvpn', 'ovpnStatus', () => ovpn('Connecting', 300, 400), () => ovpn('Connected', 500, 600)],
  ];
  for (const [loop, road, command, reconnecting, connected] of POLLERS) {
    test(`${loop}: the service's reconnecting is shown as connecting with the duration kept, then connected again`, async () => {
      const rig = await connectedRig(road);
      rig.answers[command] = connected;
      await rig.intervals.fire();
      const before = rig.store.get();
      rig.answers[command] = reconnecting;
      await rig.intervals.fire();
      await rig.intervals.fire();
      let state = rig.store.get();
      assert.deepEqual([state.vpnState, state.connectedAt, state.latency], ['connecting', before.connectedAt, null]);
      assert.equal(rig.events.filter((e) => e === 'render:connecting').length, 1);
      assert.equal(rig.events.at(rig.events.indexOf('render:connecting') + 1), 'renderTrafficPanel', 'the panel loses its latency too');
      assert.equal(rig.ctx.slot.running(), loop, 'the poller keeps watching');

      rig.answers[command] = connected;
      await rig.intervals.fire();
      state = rig.store.get();
      assert.deepEqual([state.vpnState, state.connectedAt], ['connected', before.connectedAt]);
      if (road === 'engine') assert.equal(state.latency, 61);
      assert.deepEqual(rig.toasts, [], 'no connect toast: the connection carried on');
      assert.equal(rig.sessionRequests.filter((r) => r.path === '/vpn/connect').length, 1, 'no second session');
    });
  }
});

describe('backend session', () => {
  test('registration sends the listed protocol, the device id and the client key, and keeps the id', async () => {
    const rig = connectionRig();
    const server = engineServer({ userUUID: 'uuid-9', protocols: ['hysteria2'] });
    await rig.ctx.session.registerSession(server);
    await rig.ctx.session.registerSession(engineServer({ protocols: [] }));
    assert.deepEqual(rig.sessionRequests.map((r) => r.body), [
      { server_id: 'de-1', device_id: 'device-1', client_public_key: 'uuid-9', protocol: 'hysteria2' },
      { server_id: 'de-1', device_id: 'device-1', client_public_key: '', protocol: 'vless_reality' },
    ]);
    assert.equal(rig.storage.get('quillon_active_session_id'), 'sess-1');
    assert.equal(rig.storage.get('quillon_device_id'), 'device-1');
  });

  test('a refused registration keeps nothing and says so on the console', async () => {
    const rig = connectionRig({ sessionApi: { startVpnSession: () => ({ code: 403, message: 'no plan' }) } });
    await rig.ctx.session.registerSession(engineServer());
    assert.equal(rig.storage.has('quillon_active_session_id'), false);
    assert.ok(rig.logs.some((l) => l.level === 'warn' && l.text.includes('[VPN-SESSION]') && l.text.includes('no plan')));
  });

  test('without a session id nothing is sent', async () => {
    const rig = connectionRig();
    await rig.ctx.session.deregisterSession();
    assert.deepEqual(rig.sessionRequests, []);
  });

  test('a refused deregistration keeps the id, and the next one sends it with the new totals', async () => {
    const codes = [500, 0];
    const rig = connectionRig({ sessionApi: { endVpnSession: () => ({ code: codes.shift(), message: 'busy' }) } });
    rig.storage.set('quillon_active_session_id', 'sess-old');
    rig.ctx.session.restoreActiveSession();
    rig.store.update({ traffic: { ...NO_TRAFFIC, totalSent: 1, totalReceived: 2 } });
    await rig.ctx.session.deregisterSession();
    assert.equal(rig.storage.get('quillon_active_session_id'), 'sess-old');
    rig.store.update({ traffic: { ...NO_TRAFFIC, totalSent: 10, totalReceived: 20 } });
    await rig.ctx.session.deregisterSession();
    assert.deepEqual(rig.sessionRequests.map((r) => r.body), [
      { session_id: 'sess-old', bytes_uploaded: 1, bytes_downloaded: 2 },
      { session_id: 'sess-old', bytes_uploaded: 10, bytes_downloaded: 20 },
    ]);
    assert.equal(rig.storage.has('quillon_active_session_id'), false);
    assert.equal(rig.ctx.session.activeSessionId(), null);
  });
});
