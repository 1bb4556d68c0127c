// Connect and disconnect in the built main page with a stand-in desktop
// program that answers like the service: the tunnel comes up, the poller
// moves the totals, the tray's disconnect takes it down, and the fixture
// backend sees one session registered and closed with the byte totals. Then
// every failure text the page shows, and the download in a plain browser.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { pauseClockAt } from '../support/clock.js';
import { FIXTURE_SERVERS } from '../support/fixture-backend.js';
import { showAppArea, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { advance } from '../support/requests.js';
import { loadProbeEnded } from '../support/start-up.js';
import { until } from '../support/wait.js';

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../support/stand-in-program.js').CommandAnswer} CommandAnswer */

const REPAIR = ['🔧 Repairing network and DNS...', '🔧 DNS flushed and routing cleaned up automatically.'];
/** Period of the engine's status poller. */
const ENGINE_POLL_MS = 3000;
/** The page's clock stands at this time from its load on, for the tests that move it. */
const START = new Date('2026-03-05T12:00:00Z');

/**
 * For `beforeLoad`: the page on a paused clock, which `advance` moves.
 * @param {Page} page
 */
async function onPausedClock(page) {
  await pauseClockAt(page.clock, START);
}

/** The engine controller's fallback address, which the page has no reason to ask. */
const PROBE = 'http://127.0.0.1:9090/proxies/proxy';

/**
 * A server record as the server list makes it from a fixture server.
 * @param {string} id
 */
function listed(id) {
  const server = /** @type {any} */ (FIXTURE_SERVERS.find((s) => s.id === id));
  return { ...server, protocols: [server.protocol], flag: '🌐', load_percent: 0 };
}

/**
 * The sing-box side of the service: connect brings the tunnel up, each
 * status read of a tunnel that is up moves the totals, disconnect takes it
 * down.
 */
function engineService() {
  let state = 'disconnected';
  let reads = 0;
  /** @param {string} s */
  const status = (s) => ({ state: s, server_ip: '', protocol: 'vless_reality', connected_since: null, error_message: null });
  /** @type {Record<string, CommandAnswer>} */
  const answers = {
    singbox_connect: () => {
      state = 'connected';
      reads = 0;
      return status(state);
    },
    singbox_status: () => status(state),
    vpn_status: () => {
      if (state === 'connected') reads += 1;
      return {
        ...status(state), server_id: 'singbox', server_name: '', assigned_ip: '', public_ip: '', latency_ms: 0, kill_switch_active: false,
        upload_speed: 512 * reads, download_speed: 2048 * reads, total_sent: 1500 * reads, total_received: 6000 * reads,
      };
    },
    singbox_disconnect: () => {
      state = 'disconnected';
      return status(state);
    },
    flush_dns: () => 'DNS cache flushed',
  };
  return answers;
}

/**
 * Keeps every toast the page shows, also after it faded.
 * @param {Page} page
 */
async function recordToasts(page) {
  await page.evaluate(() => {
    const seen = /** @type {string[]} */ ([]);
    /** @type {any} */ (window).__toastsSeen = seen;
    const container = /** @type {HTMLElement} */ (document.getElementById('toast-container'));
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          const text = /** @type {HTMLElement} */ (node).querySelector?.('.toast-message')?.textContent;
          if (text) seen.push(text);
        }
      }
    }).observe(container, { childList: true });
  });
}

/** @param {Page} page @returns {Promise<string[]>} */
const toastsSeen = (page) => page.evaluate(() => /** @type {any} */ (window).__toastsSeen);

/** @param {Page} page */
async function appState(page) {
  const outcome = await callInPage(page, 'getAppState');
  assert.ok(outcome.ok);
  return /** @type {any} */ (outcome.value);
}

/**
 * The page signed in (as far as the dashboard needs) with a selected server.
 * @param {Page} page
 * @param {Record<string, unknown>} server
 * @param {Record<string, string>} [settings]
 */
async function readyToConnect(page, server, settings = {}) {
  await loadProbeEnded(page);
  await showAppArea(page);
  await recordToasts(page);
  const current = await appState(page);
  const update = { selectedServer: server, user: { id: 7, nickname: 'Ann', email: 'ann@example.com' }, settings: { ...current.settings, ...settings } };
  assert.ok((await callInPage(page, 'updateAppState', [update])).ok);
}

describe('connection controller', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('Connect, moving totals, the tray\'s Disconnect: one backend session registered and closed with its totals', () =>
    withFreshPage(rig, async (page, program) => {
      // A controller on the fallback port would answer; the page knows no
      // address of the engine's controller and sends no probe.
      /** @type {string[]} */
      const probes = [];
      await page.route(PROBE, async (route) => {
        probes.push(route.request().url());
        await route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"name":"proxy"}' });
      });
      await readyToConnect(page, listed('de-1'));
      rig.backend.log.length = 0;
      program.calls.length = 0;

      await page.click('#vpn-orb');
      await until(async () => (await appState(page)).vpnState === 'connected', 'connected');
      assert.equal(await page.getAttribute('#vpn-orb', 'class'), 'vpn-orb connected');
      const connect = program.calls.find((c) => c.cmd === 'singbox_connect');
      assert.deepEqual([connect?.args.vpnMode, connect?.args.protocol], ['proxy', 'vless_reality']);
      assert.equal(JSON.parse(connect?.args.configJson).outbounds[0].server, '192.0.2.11');
      let state = await appState(page);
      // No latency before the service has measured one through the tunnel.
      assert.deepEqual([state.publicIP, state.protocol, state.latency], ['192.0.2.11', 'VLESS + Reality', null]);
      assert.ok((await toastsSeen(page)).includes('✓ Connected to Frankfurt 1'));

      // The engine poller every 3 s, one command a tick: state, speeds and totals.
      assert.equal((await appState(page)).traffic.totalSent, 0, 'polled before the clock moved');
      await advance(page, ENGINE_POLL_MS);
      await until(async () => (await appState(page)).traffic.totalSent === 1500, 'first poll');
      await advance(page, ENGINE_POLL_MS);
      await until(async () => (await appState(page)).traffic.totalSent === 3000, 'second poll');
      await until(async () => (await page.textContent('#vpn-total-traffic')) === '14.6 KB', 'panel refreshed');
      state = await appState(page);
      assert.deepEqual(state.traffic, { uploadSpeed: 1024, downloadSpeed: 4096, totalSent: 3000, totalReceived: 12000 });
      assert.equal(state.latency, null, 'a status without a delay shows none, never the server list\'s figure');
      assert.equal(await page.textContent('#vpn-latency'), '—');
      assert.deepEqual(probes, []);
      assert.equal(program.calls.filter((c) => c.cmd === 'singbox_traffic_stats').length, 0);
      assert.equal(await page.textContent('#vpn-download'), '4.0 KB/s');

      // The tray's Disconnect evaluates the global in the main window.
      await page.evaluate('disconnectVPN()');
      await until(async () => (await appState(page)).vpnState === 'disconnected', 'disconnected');
      state = await appState(page);
      assert.deepEqual([state.publicIP, state.latency, state.connectedAt, state.traffic.totalSent], ['—', 0, null, 0]);
      assert.equal((await toastsSeen(page)).at(-1), 'Disconnected');

      const registered = rig.backend.requestsOf('/vpn/connect');
      const closed = rig.backend.requestsOf('/vpn/disconnect');
      assert.equal(registered.length, 1);
      assert.equal(closed.length, 1);
      const registration = JSON.parse(registered[0].body);
      assert.deepEqual([registration.server_id, registration.protocol, typeof registration.device_id], ['de-1', 'vless_reality', 'string']);
      const sessionId = (await page.evaluate(() => localStorage.getItem('quillon_active_session_id')));
      assert.equal(sessionId, null, 'the id is dropped once the backend accepted the deregistration');
      assert.match(JSON.parse(closed[0].body).session_id, /^fixture-session-\d+$/);
      assert.deepEqual(JSON.parse(closed[0].body), { session_id: JSON.parse(closed[0].body).session_id, bytes_uploaded: 3000, bytes_downloaded: 12000 });

      // The poller is gone: no status read after the disconnect, however far the clock moves.
      const reads = program.calls.filter((c) => c.cmd === 'vpn_status').length;
      await advance(page, 3 * ENGINE_POLL_MS);
      assert.equal(program.calls.filter((c) => c.cmd === 'vpn_status').length, reads);
      assert.equal(rig.backend.requestsOf('/vpn/disconnect').length, 1);
    }, { desktop: engineService(), beforeLoad: onPausedClock }));

  /**
   * @typedef {object} FailureCase
   * @property {string} name
   * @property {Record<string, CommandAnswer>} answers
   * @property {string[]} toasts in order
   * @property {(backend: import('../support/fixture-backend.js').FixtureBackend) => void} [prepare]
   * @property {boolean} [connectSent]
   * @property {RegExp[]} [expectedConsoleErrors] console errors of the request core
   */
  /** @type {FailureCase[]} */
  const FAILURES = [
    {
      name: 'service unreachable',
      answers: { singbox_connect: () => { throw 'transport error'; } },
      toasts: ['The VPN service is not running or cannot be reached.', '🔧 Repairing network and DNS...', '🔧 DNS cache flushed'],
    },
    {
      name: 'connect refused by the service',
      answers: { singbox_connect: () => { throw 'connect tunnel: sing-box exited with status 1'; } },
      toasts: ['sing-box: connect tunnel: sing-box exited with status 1', ...REPAIR],
    },
    {
      name: 'configuration download refused',
      answers: {},
      prepare: (backend) => {
        // The request core asks twice before it gives up.
        backend.failNext('/vpn/servers/de-1/config', { status: 403, message: 'Subscription required' });
        backend.failNext('/vpn/servers/de-1/config', { status: 403, message: 'Subscription required' });
      },
      toasts: ['Subscription required'],
      connectSent: false,
      expectedConsoleErrors: [/^\[getServerConfig\] (FAILED: 403|Attempt \d failed: Subscription required)/],
    },
  ];
  for (const c of FAILURES) {
    pageTest(`${c.name}: the page shows it and returns to disconnected`, () =>
      withFreshPage(rig, async (page, program) => {
        await readyToConnect(page, listed('de-1'));
        c.prepare?.(rig.backend);
        program.calls.length = 0;
        await page.click('#vpn-orb');
        await until(async () => (await toastsSeen(page)).length >= c.toasts.length, c.toasts.join(' | '));
        assert.deepEqual(await toastsSeen(page), c.toasts);
        assert.equal((await appState(page)).vpnState, 'disconnected');
        assert.equal(await page.getAttribute('#vpn-orb', 'class'), 'vpn-orb disconnected');
        assert.equal(program.calls.some((call) => call.cmd === 'singbox_connect'), c.connectSent ?? true);
        // A repair flushes DNS; a refused download repairs nothing.
        assert.equal(program.calls.some((call) => call.cmd === 'flush_dns'), c.toasts.includes(REPAIR[0]));
        rig.backend.clearFailures();
      }, { desktop: { ...engineService(), ...c.answers }, expectedConsoleErrors: c.expectedConsoleErrors }));
  }

  pageTest('wrong password: the prompt asks again with its message, and the password is kept nowhere', () => {
    const outcomes = ['wrong_password', 'wrong_password'];
    /** @type {Record<string, CommandAnswer>} */
    const answers = {
      ovpn_save_profile: (args) => ({ filename: args.filename, remote_ip: '192.0.2.13', remote_port: 1194, path: `C:/profiles/${args.filename}` }),
      ovpn_connect: () => {
        const outcome = outcomes.shift();
        if (outcome) throw outcome;
        return { state: 'Connected', assigned_ip: '10.8.0.6', remote_ip: '192.0.2.13', traffic: { bytes_sent: 0, bytes_received: 0 }, connected_since: null, error_message: null };
      },
      ovpn_set_sudo_password: () => null,
      ovpn_status: () => ({ state: 'Connected', assigned_ip: '10.8.0.6', remote_ip: '', traffic: { bytes_sent: 10, bytes_received: 20 }, connected_since: null, error_message: null }),
      flush_dns: () => 'DNS cache flushed',
    };
    return withFreshPage(rig, async (page, program) => {
      /** @type {string[]} */
      const consoleLines = [];
      page.on('console', (message) => consoleLines.push(message.text()));
      await readyToConnect(page, listed('us-ovpn'), { vpnMode: 'openvpn', routingMode: 'global' });
      program.calls.length = 0;
      const modal = page.locator('#sudo-modal');
      const error = page.locator('#sudo-error');

      await page.click('#vpn-orb');
      await modal.waitFor({ state: 'visible' });
      assert.equal(await error.isVisible(), false);
      assert.equal((await appState(page)).vpnState, 'connecting');
      await page.fill('#sudo-password-input', ' first-secret-pw ');
      await page.press('#sudo-password-input', 'Enter');

      // The retry answered wrong_password after the prompt had closed: it is back.
      await until(async () => (await error.isVisible()) && (await modal.isVisible()), 'prompt shown again');
      assert.equal(await error.textContent(), '❌ Wrong password. Please try again.');
      assert.equal(await page.inputValue('#sudo-password-input'), '');
      assert.equal(await page.isEnabled('#sudo-submit-btn'), true);
      assert.equal(await page.textContent('#sudo-submit-text'), 'Authenticate & Connect');
      assert.equal((await appState(page)).vpnState, 'connecting');

      await page.fill('#sudo-password-input', 'second-secret-pw');
      await page.click('#sudo-submit-btn');
      await until(async () => (await appState(page)).vpnState === 'connected', 'connected');
      assert.equal(await modal.isVisible(), false);
      assert.equal((await appState(page)).publicIP, '10.8.0.6');

      assert.deepEqual(program.calls.filter((c) => c.cmd === 'ovpn_set_sudo_password').map((c) => c.args), [
        { password: 'first-secret-pw' },
        { password: 'second-secret-pw' },
      ]);
      assert.deepEqual(program.calls.find((c) => c.cmd === 'ovpn_connect')?.args, { profileName: 'new-york-openvpn.ovpn', username: 'ann@example.com', password: null });
      const stored = JSON.stringify(await page.evaluate(() => Object.entries(localStorage)));
      for (const secret of ['first-secret-pw', 'second-secret-pw']) {
        assert.ok(!stored.includes(secret), 'not in local storage');
        assert.ok(!consoleLines.some((line) => line.includes(secret)), 'not on the console');
        assert.ok(!JSON.stringify(await appState(page)).includes(secret), 'not in the state');
      }
      await page.evaluate('disconnectVPN()');
      await until(async () => (await appState(page)).vpnState === 'disconnected', 'disconnected');
      assert.ok(program.calls.some((c) => c.cmd === 'ovpn_disconnect'), 'the OpenVPN road is taken down by its own command');
    }, { desktop: { ...answers, ovpn_disconnect: () => ({ state: 'Disconnected', assigned_ip: '', remote_ip: '', traffic: { bytes_sent: 0, bytes_received: 0 }, connected_since: null, error_message: null }) } });
  });

  pageTest('in a plain browser Connect downloads the configuration instead, and the state never leaves disconnected', () =>
    withFreshPage(rig, async (page) => {
      await readyToConnect(page, listed('de-1'));
      rig.backend.log.length = 0;
      const download = page.waitForEvent('download');
      await page.click('#vpn-orb');
      const file = await download;
      assert.equal(file.suggestedFilename(), 'quillon-frankfurt-1.json');
      const text = await (await file.createReadStream()).toArray();
      assert.equal(JSON.parse(Buffer.concat(text).toString('utf8')).outbounds[0].server, '192.0.2.11');
      await page.locator('#config-instructions-modal').waitFor({ state: 'visible' });
      assert.ok((await page.textContent('#config-instructions-modal'))?.includes('Frankfurt 1 — VLESS + Reality'));
      assert.deepEqual(await toastsSeen(page), ['⬇️ Downloading config...', '✅ Config downloaded!']);
      assert.equal((await appState(page)).vpnState, 'disconnected');
      assert.equal(rig.backend.requestsOf('/vpn/connect').length, 0);
    }));
});
