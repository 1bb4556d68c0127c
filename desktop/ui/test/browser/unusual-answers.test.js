// The main page inside the stand-in desktop program, against answers that a
// careful reading of the contract would not expect: what local storage holds
// after a whole signed-in session and after an older version's save, a
// configuration answered as a JSON text, a keyring that never answers, empty
// traffic answers, a server list of the wrong shapes, and the cases that a
// looser page would get wrong unnoticed (an untrimmed password, refused
// payment switches, a recommended server further down the list). The pages
// run on a paused fake clock.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { FIXTURE_SERVERS, FIXTURE_TOKEN, FIXTURE_USER, ok, serverRoutes } from '../support/fixture-backend.js';
import { FIXTURE_USER_UUID, fixtureConfigAnswer } from '../support/fixture-configs.js';
import { openAdvancedPanel, reloadWithStorage, showAppArea, storedItems, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { loadProbeEnded } from '../support/start-up.js';
import { PROTECTED_READ_LIMIT_MS } from '../../src/protected-storage.js';
import { until } from '../support/wait.js';
import { settle } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../support/stand-in-program.js').CommandAnswer} CommandAnswer */

/** The engine controller's fallback address, which the page has no reason to ask. */
const PROBE = 'http://127.0.0.1:9090/proxies/proxy';
const NO_CONFIG = 'No configuration available for this server';
/** The pages' clock stands at this time. */
const START = new Date('2026-03-05T12:00:00Z');

/** @param {Page} page */
async function appState(page) {
  const outcome = await callInPage(page, 'getAppState');
  assert.ok(outcome.ok);
  return /** @type {any} */ (outcome.value);
}

/**
 * The desktop program's side for a whole session: a keyring that outlives
 * reloads, the engine, the OpenVPN profile store and the window.
 */
function program() {
  /** @type {Map<string, string>} */
  const keyring = new Map();
  let state = 'disconnected';
  /** @param {string} s */
  const status = (s) => ({ state: s, server_ip: '', protocol: 'vless_reality', connected_since: null, error_message: null });
  /** @type {Record<string, CommandAnswer>} */
  const answers = {
    'plugin:secrets|get': (args) => keyring.get(args.key) ?? null,
    'plugin:secrets|set': (args) => void keyring.set(args.key, args.value),
    'plugin:secrets|delete': (args) => keyring.delete(args.key),
    'plugin:window|minimize': () => null,
    singbox_connect: () => {
      state = 'connected';
      return status(state);
    },
    singbox_status: () => status(state),
    vpn_status: () => ({ ...status(state), upload_speed: 100, download_speed: 200, total_sent: 300, total_received: 400 }),
    singbox_disconnect: () => {
      state = 'disconnected';
      return status(state);
    },
    ovpn_save_profile: (args) => ({ filename: args.filename, remote_ip: '192.0.2.13', remote_port: 1194, path: `C:/profiles/${args.filename}` }),
    flush_dns: () => 'DNS cache flushed',
  };
  return { keyring, answers };
}

/**
 * Opens the server page and waits until its load (with every prefetch) has
 * ended and a server is selected.
 * @param {Page} page
 */
async function loadServerPage(page) {
  await page.evaluate(() => localStorage.removeItem('quillon_servers_cache_time'));
  await page.click('.nav-item[data-page="servers"]');
  await page.waitForFunction(() => localStorage.getItem('quillon_servers_cache_time') !== null);
  await until(async () => (await appState(page)).selectedServer !== null, 'a server selected');
  await page.click('.nav-item[data-page="dashboard"]');
}

/** @param {Page} page @param {string} email @param {string} password */
async function signIn(page, email, password) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-btn');
  await page.waitForSelector('#app', { state: 'visible' });
}

/** @param {Page} page */
async function connectAndWait(page) {
  await page.click('#vpn-orb');
  await until(async () => (await appState(page)).vpnState === 'connected', 'connected');
}

describe('unusual answers', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    // Every page of the rig on a paused clock: a time limit runs out only
    // when a test moves the clock, however slowly the machine runs.
    rig = await startPageRig({ clockAt: START, lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('a whole session leaves no engine configuration, account identity, password or token in local storage', () => {
    const desktop = program();
    // Blanks at both ends: the password goes as typed.
    const password = '  Unusual pass 77  ';
    return withFreshPage(rig, async (page) => {
      rig.backend.log.length = 0;
      await signIn(page, 'carol@example.com', password);
      assert.deepEqual(JSON.parse(rig.backend.requestsOf('/auth/login')[0].body), { email: 'carol@example.com', password });
      assert.deepEqual(JSON.parse(desktop.keyring.get('quillon_vpn_auth') ?? ''), { email: 'carol@example.com', password });
      await loadServerPage(page);
      await connectAndWait(page);
      const selected = (await appState(page)).selectedServer;
      assert.equal(selected.userUUID, FIXTURE_USER_UUID, 'the page holds the identity in memory');
      assert.ok(selected.singBoxConfig.includes(FIXTURE_USER_UUID));

      /** @param {string} when */
      const assertClean = async (when) => {
        const stored = JSON.stringify(await storedItems(page));
        for (const secret of [FIXTURE_USER_UUID, FIXTURE_TOKEN, password.trim(), 'outbounds', 'new-york-openvpn.ovpn']) {
          assert.equal(stored.includes(secret), false, `${when}: ${secret} in ${stored}`);
        }
      };
      await assertClean('signed in and connected');
      await page.evaluate('disconnectVPN()');
      await until(async () => (await appState(page)).vpnState === 'disconnected', 'disconnected');
      await assertClean('disconnected');

      // What an older version saved: the token in the saved state and its own
      // key, the credentials, and the configurations with the identity in both
      // server records.
      const old = { ...FIXTURE_SERVERS[0], singBoxConfig: selected.singBoxConfig, userUUID: FIXTURE_USER_UUID, savedProfileName: 'new-york-openvpn.ovpn' };
      await reloadWithStorage(page, {
        quillon_state: JSON.stringify({ token: FIXTURE_TOKEN, user: { ...FIXTURE_USER, email: 'carol@example.com' }, selectedServer: old, settings: {} }),
        quillon_servers_cache: JSON.stringify([old]),
        quillon_token: FIXTURE_TOKEN,
        quillon_vpn_auth: JSON.stringify({ email: 'carol@example.com', password }),
      });
      await page.waitForSelector('#app', { state: 'visible' });
      await assertClean('after the start');
      assert.equal(JSON.parse((await storedItems(page)).quillon_state).selectedServer.id, 'de-1', 'the saved server itself stays');
    }, { desktop: desktop.answers });
  });

  pageTest('a configuration answered as a JSON text is never sent: the prefetched one serves until a routing change drops it', () => {
    const desktop = program();
    let asText = false;
    const configs = serverRoutes(FIXTURE_SERVERS)['GET /vpn/servers/:id/config'];
    rig.backend.route('GET /vpn/servers/:id/config', async (request, params, query) => {
      const server = FIXTURE_SERVERS.find((s) => s.id === params.id);
      if (!asText || !server || server.protocol === 'openvpn') return configs(request, params, query);
      const answer = fixtureConfigAnswer(server, null, query.get('routing_mode'));
      const envelope = JSON.parse(String(answer.text));
      envelope.data.config = JSON.stringify(envelope.data.config);
      return { text: JSON.stringify(envelope), contentType: 'application/json' };
    });
    const sent = (/** @type {{ calls: { cmd: string, args: any }[] }} */ program) =>
      program.calls.filter((c) => c.cmd === 'singbox_connect').map((c) => JSON.parse(c.args.configJson));
    return withFreshPage(rig, async (page, calls) => {
      try {
        await showAppArea(page);
        // From the start the backend answers texts: nothing to connect with.
        asText = true;
        await loadServerPage(page);
        assert.equal((await appState(page)).selectedServer.singBoxConfig, undefined);
        await page.click('#vpn-orb');
        await waitForToast(page, NO_CONFIG);
        assert.deepEqual(sent(calls), []);
        assert.equal((await appState(page)).vpnState, 'disconnected');

        // A prefetched configuration stands when the connect's own answer is refused.
        await reloadWithStorage(page, {});
        await showAppArea(page);
        asText = false;
        await loadServerPage(page);
        asText = true;
        await connectAndWait(page);
        const [config] = sent(calls);
        assert.equal(typeof config, 'object');
        assert.equal(config.route.final, 'direct', 'the rule-routing configuration of the prefetch');
        await page.evaluate('disconnectVPN()');
        await until(async () => (await appState(page)).vpnState === 'disconnected', 'disconnected');

        // A routing change drops it: the refused answer leaves nothing to send.
        await openAdvancedPanel(page);
        await page.click('#home-routing-mode-selector [data-rmode="global"]');
        await waitForToast(page, 'Routing Mode: Global Mode');
        assert.equal((await appState(page)).selectedServer.singBoxConfig, undefined);
        await page.click('#vpn-orb');
        await until(async () => (await appState(page)).vpnState === 'disconnected' && rig.backend.requestsOf('/vpn/servers/de-1/config').some((r) => r.path.includes('routing_mode=global')), 'refused');
        await waitForToast(page, NO_CONFIG);
        assert.equal(sent(calls).length, 1);
      } finally {
        rig.backend.route('GET /vpn/servers/:id/config', configs);
      }
    }, { desktop: desktop.answers });
  });

  pageTest('a keyring that never answers: the title bar works meanwhile, and the sign-in screen stays after the limit', () => {
    const desktop = program();
    desktop.answers['plugin:secrets|get'] = () => new Promise(() => {});
    return withFreshPage(rig, async (page, calls) => {
      await reloadWithStorage(page, { quillon_state: JSON.stringify({ token: null, user: { ...FIXTURE_USER }, selectedServer: null, settings: { vpnMode: 'tun' } }) });
      await until(() => calls.calls.some((c) => c.cmd === 'plugin:secrets|get'), 'the keyring asked');
      await page.click('#btn-minimize');
      await until(() => calls.calls.some((c) => c.cmd === 'plugin:window|minimize'), 'minimised');
      assert.ok((await storedItems(page)).quillon_state, 'the restore is still waiting');
      await page.clock.runFor(PROTECTED_READ_LIMIT_MS);
      await page.waitForFunction(() => localStorage.getItem('quillon_state') === null);
      assert.equal(await page.isVisible('#login-screen'), true);
      assert.equal(await page.isVisible('#app'), false);
    }, { desktop: desktop.answers });
  });

  pageTest('a connected status without figures, and a controller that would answer 404 but is never asked: figures and bars at zero, no latency, the panel still refreshed', () => {
    const desktop = program();
    const reads = { count: 0 };
    const base = desktop.answers.vpn_status;
    // Up only once connected: a page that starts finds no tunnel to show.
    desktop.answers.vpn_status = (args) => {
      const status = /** @type {{ state: string }} */ (base(args));
      if (status.state !== 'connected') return status;
      reads.count += 1;
      return { state: 'connected' };
    };
    return withFreshPage(rig, async (page) => {
      let probes = 0;
      await page.route(PROBE, async (route) => {
        probes += 1;
        await route.fulfill({ status: 404, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"message":"not found"}' });
      });
      await showAppArea(page);
      await loadServerPage(page);
      await connectAndWait(page);
      await page.evaluate(() => {
        /** @type {HTMLElement} */ (document.getElementById('vpn-upload-bar')).style.width = '33%';
        /** @type {HTMLElement} */ (document.getElementById('vpn-upload')).textContent = 'stale';
      });
      // The page's clock moves a second at a time until the poller has read twice.
      await until(async () => {
        if (reads.count >= 2) return true;
        await page.clock.runFor(1000);
        return false;
      }, 'two ticks');
      await until(async () => (await page.textContent('#vpn-upload')) === '0 B/s', 'panel refreshed');
      const shown = await page.evaluate(() => ['vpn-upload-bar', 'vpn-download-bar'].map((id) => /** @type {HTMLElement} */ (document.getElementById(id)).style.width));
      assert.deepEqual(shown, ['0%', '0%']);
      assert.equal(await page.textContent('#vpn-total-traffic'), '0 B');
      const state = await appState(page);
      assert.deepEqual(state.traffic, { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 });
      assert.equal(state.latency, null);
      assert.equal(await page.textContent('#vpn-latency'), '—');
      assert.equal(probes, 0);
      await page.evaluate('disconnectVPN()');
      await until(async () => (await appState(page)).vpnState === 'disconnected', 'disconnected');
    }, { desktop: desktop.answers });
  });

  pageTest('a server list of the wrong shapes shows what it can; a recommended server further down is chosen', () => {
    const desktop = program();
    const defaults = serverRoutes(FIXTURE_SERVERS);
    const odd = { id: 'odd', name: { text: 'x' }, country: 7, city: null, protocol: 3, status: 'online', capacity: 'lots', current_load: null, latency_ms: 'fast' };
    rig.backend.route('GET /vpn/servers', () => ({ envelope: ok({ servers: [null, 'de-1', 5, odd, ...FIXTURE_SERVERS] }) }));
    rig.backend.route('GET /vpn/servers/recommended', () => ({ envelope: ok({ servers: [{ id: 'nl-wg' }] }) }));
    return withFreshPage(rig, async (page) => {
      try {
        await showAppArea(page);
        await loadServerPage(page);
        const state = await appState(page);
        assert.equal(state.selectedServer.id, 'nl-wg', 'the recommendation, though not the first online server');
        assert.equal(state.protocol, 'WireGuard');
        // A recommendation of the wrong shape: the first online server.
        rig.backend.route('GET /vpn/servers/recommended', () => ({ envelope: ok({ servers: 'nl-wg' }) }));
        await reloadWithStorage(page, {});
        await showAppArea(page);
        await loadServerPage(page);
        assert.equal((await appState(page)).selectedServer.id, 'odd');
        await page.click('.nav-item[data-page="servers"]');
        await page.locator('.server-card[data-server-id="de-1"]').waitFor();
        assert.equal(await page.locator('.server-card').count(), 1, 'in proxy mode: de-1 only; the odd one has no usable protocol');
      } finally {
        rig.backend.route('GET /vpn/servers', defaults['GET /vpn/servers']);
        rig.backend.route('GET /vpn/servers/recommended', defaults['GET /vpn/servers/recommended']);
      }
      // The odd server is unknown to the configuration downloads.
    }, { desktop: desktop.answers, expectedConsoleErrors: [/^\[getServerConfig\] (FAILED: 404|Attempt \d failed: server not found)/] });
  });

  pageTest('payment switches of an answer whose code is not 0 are not applied', () =>
    withFreshPage(rig, async (page) => {
      rig.backend.route('GET /payment/methods', () => ({ envelope: { code: 1, message: 'maintenance', data: { methods: [{ provider: 'vietqr', enabled: false }, { provider: 'stripe', enabled: false }] } } }));
      try {
        await signIn(page, FIXTURE_USER.email, 'pw');
        await until(() => rig.backend.requestsOf('/payment/methods').length > 0, 'switches asked');
        await settle(page);
        const shown = await page.evaluate(() =>
          ['.checkout-method.stripe', '.checkout-method.vietqr', '.mp-qr-btn.vietqr'].map((selector) => /** @type {HTMLElement} */ (document.querySelector(selector)).style.display),
        );
        assert.deepEqual(shown, ['', '', '']);
      } finally {
        rig.backend.route('GET /payment/methods', () => ({ envelope: ok({ methods: [{ provider: 'vietqr', enabled: true }, { provider: 'stripe', enabled: false }] }) }));
      }
    }));
});
