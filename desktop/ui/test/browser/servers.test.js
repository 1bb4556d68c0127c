// The server page against the fixture backend: the list in the current mode,
// search, selection by card (numeric and text ids), the modes kept
// compatible, the stored list when the backend is offline, and a fresh
// configuration after a routing change.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { FIXTURE_SERVER_PAGE, serverRoutes } from '../support/fixture-backend.js';
import { openAdvancedPanel, reloadWithStorage, showAppArea, storedItems, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { CONNECTION_MODES } from '../../src/features/servers/modes.js';
import { until } from '../support/wait.js';

/** @typedef {import('playwright-core').Page} Page */

/**
 * Opens the server page and waits until its load has ended: the list is
 * stored after every configuration was fetched, and the page is rendered.
 * @param {Page} page
 */
async function openServers(page) {
  await showAppArea(page);
  await page.evaluate(() => localStorage.removeItem('quillon_servers_cache_time'));
  await page.click('.nav-item[data-page="servers"]');
  await page.waitForFunction(() => localStorage.getItem('quillon_servers_cache_time') !== null);
  await page.locator('#server-list-content .server-card.selected').first().waitFor();
}

/**
 * The server page as groups of card names.
 * @param {Page} page
 */
function shownGroups(page) {
  return page.$$eval('#server-list-content .server-country-group', (groups) =>
    groups.map((g) => [
      g.querySelector('.server-country-header')?.textContent,
      [...g.querySelectorAll('.server-card-name')].map((n) => n.textContent),
    ]),
  );
}

/** @param {Page} page */
const hintText = (page) => page.$$eval('#server-list-content .mode-switch-hint', (h) => h.map((e) => [e.textContent, /** @type {HTMLElement} */ (e).dataset.switchMode]));

/** @param {Page} page */
async function appState(page) {
  const outcome = await callInPage(page, 'getAppState');
  assert.ok(outcome.ok);
  return /** @type {any} */ (outcome.value);
}

/** @param {Page} page */
const activePills = (page) =>
  page.$$eval('.vpn-mode-pill.active', (pills) => pills.map((p) => /** @type {HTMLElement} */ (p).dataset.mode ?? /** @type {HTMLElement} */ (p).dataset.rmode));

/** @param {Page} page */
const disabledPills = (page) => page.$$eval('#home-vpn-mode-selector .vpn-mode-pill.disabled', (pills) => pills.map((p) => /** @type {HTMLElement} */ (p).dataset.mode));

/**
 * A click on a card with this id, as the list makes them; also for a server
 * that the current mode does not show.
 * @param {Page} page
 * @param {string} id
 */
function clickCardFor(page, id) {
  return page.evaluate((serverId) => {
    const card = document.createElement('div');
    card.className = 'server-card';
    card.dataset.serverId = serverId;
    card.append(document.createElement('span'));
    document.body.append(card);
    /** @type {HTMLElement} */ (card.firstChild).click();
    card.remove();
  }, id);
}

/**
 * The service of one case: the tunnel is up from a connect to the next
 * disconnect; a page that starts finds none.
 * @returns {Record<string, import('../support/stand-in-program.js').CommandAnswer>}
 */
const desktopAnswers = () => {
  let tunnelUp = false;
  return {
    singbox_connect: (args) => {
      tunnelUp = true;
      return { state: 'connected', server_ip: '192.0.2.11', protocol: args.protocol, connected_since: 1_700_000_000, error_message: null };
    },
    singbox_status: () => ({ state: tunnelUp ? 'connected' : 'disconnected', server_ip: '192.0.2.11', protocol: 'vless_reality', connected_since: 1_700_000_000, error_message: null }),
    vpn_status: () => ({
      state: tunnelUp ? 'connected' : 'disconnected', server_ip: '192.0.2.11', protocol: 'vless_reality', upload_speed: 0, download_speed: 0, total_sent: 0, total_received: 0, connected_since: '1700000000',
    }),
    singbox_disconnect: () => {
      tunnelUp = false;
      return null;
    },
    flush_dns: () => null,
    ovpn_save_profile: (args) => ({ filename: args.filename, remote_ip: '192.0.2.13', remote_port: 1194, path: `C:/profiles/${args.filename}` }),
  };
};

describe('server list and modes', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({
      lanes: PAGE_LANES,
      eachCase: (backend) => {
        for (const [key, route] of Object.entries(serverRoutes(FIXTURE_SERVER_PAGE))) backend.route(key, route);
      },
    });
  });
  after(() => rig?.close());

  pageTest('the list shows the servers of the mode by country, least loaded first, and the rest in a hint', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      assert.deepEqual(await shownGroups(page), [
        ['🇯🇵 JP — 2 servers', ['Osaka ⚡ Best', 'Tokyo - JP 1']],
        ['🇩🇪 DE — 1 servers', ['Frankfurt 1 ⚡ Best']],
      ]);
      assert.deepEqual(await hintText(page), [['+ 4 more servers in Open mode', 'openvpn']]);
      const tokyo = page.locator('.server-card[data-server-id="101"]');
      assert.deepEqual(await tokyo.locator('.server-card-stat strong').allTextContents(), ['95 ms', '60%']);
      assert.deepEqual(
        await tokyo.locator('.server-card-stat strong, .server-card-load-fill').evaluateAll((nodes) => nodes.map((n) => /** @type {HTMLElement} */ (n).style.cssText)),
        ['color: var(--accent-amber);', 'color: var(--accent-amber);', 'width: 60%; background: var(--accent-amber);'],
      );

      // The default server is the recommendation (the first online server),
      // with its configuration in memory only.
      assert.equal(await page.getAttribute('.server-card.selected', 'data-server-id'), 'de-1');
      assert.equal(await page.textContent('#vpn-selected-name'), 'Frankfurt 1');
      assert.equal(await page.textContent('#vpn-selected-protocol'), 'VLESS + Reality');
      const state = await appState(page);
      assert.equal(state.selectedServer.id, 'de-1');
      assert.ok(JSON.parse(state.selectedServer.singBoxConfig).outbounds.length > 0);
      assert.equal(typeof state.selectedServer.userUUID, 'string');
      const stored = await storedItems(page);
      const cached = JSON.parse(stored.quillon_servers_cache);
      assert.deepEqual(cached.map((/** @type {any} */ s) => s.id), FIXTURE_SERVER_PAGE.map((s) => s.id));
      assert.ok(!stored.quillon_servers_cache.includes('singBoxConfig') && !stored.quillon_servers_cache.includes('userUUID'));
      assert.ok(!stored.quillon_servers_cache.includes('savedProfileName'));
      assert.equal(JSON.parse(stored.quillon_state).selectedServer.id, 'de-1');
      assert.deepEqual(await toastTexts(page), []);
    }));

  pageTest('the mode pills read the modes with their symbols, as the switch notice names them', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      const pills = await page.$$eval('#home-vpn-mode-selector .vpn-mode-pill', (all) =>
        all.map((p) => [/** @type {HTMLElement} */ (p).dataset.mode, p.textContent]));
      assert.deepEqual(pills, Object.entries(CONNECTION_MODES).map(([mode, info]) => [mode, info.pill]));
      assert.deepEqual(pills.map(([, text]) => text), ['🌐 Proxy', '🔒 TUN-Virtual', '⚡ WireGuard', '🔑 Open']);
    }));

  pageTest('search narrows the list by name, country or city; clearing it shows all again', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      const names = () => page.locator('#server-list-content .server-card-name').allTextContents();
      await page.fill('#server-search', 'JP');
      assert.deepEqual(await names(), ['Osaka ⚡ Best', 'Tokyo - JP 1']);
      await page.fill('#server-search', 'frankfurt');
      assert.deepEqual(await names(), ['Frankfurt 1 ⚡ Best']);
      assert.deepEqual(await hintText(page), []);
      await page.fill('#server-search', 'new york');
      assert.deepEqual(await names(), []);
      assert.deepEqual(await hintText(page), [['+ 1 more servers in Open mode', 'openvpn']]);
      await page.fill('#server-search', '');
      assert.equal((await names()).length, 3);
    }));

  pageTest('a click on a card selects its server, whether its id is a number or a text', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      await page.click('.server-card[data-server-id="102"] .server-card-city');
      await waitForToast(page, 'Selected: Osaka');
      let state = await appState(page);
      assert.equal(state.selectedServer.id, 102);
      assert.equal(state.protocol, 'Hysteria2');
      assert.equal(await page.textContent('#vpn-selected-name'), 'Osaka');
      assert.equal(await page.textContent('#vpn-selected-protocol'), 'Hysteria2 (Proxy)');
      assert.equal(await page.textContent('#setting-protocol-display'), 'Hysteria2');
      assert.ok(await page.isVisible('#page-dashboard'));
      assert.equal(JSON.parse((await storedItems(page)).quillon_state).selectedServer.id, 102);

      await openServers(page);
      assert.equal(await page.getAttribute('.server-card.selected', 'data-server-id'), '102', 'a selected server stays selected');
      await page.click('.server-card[data-server-id="de-1"]');
      await waitForToast(page, 'Selected: Frankfurt 1');
      state = await appState(page);
      assert.equal(state.selectedServer.id, 'de-1');
      assert.equal(state.settings.vpnMode, 'proxy');
    }));

  pageTest('a server that needs WireGuard under rule routing brings its mode and global routing', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      assert.deepEqual(await disabledPills(page), ['wg_direct', 'openvpn']);
      await clickCardFor(page, '103');
      await waitForToast(page, 'Selected: Zurich WG');
      const state = await appState(page);
      assert.deepEqual([state.selectedServer.id, state.settings.vpnMode, state.settings.routingMode], [103, 'wg_direct', 'global']);
      const toasts = await toastTexts(page);
      assert.ok(toasts.includes('Connection Mode → ⚡ WireGuard'), toasts.join(' | '));
      assert.ok(toasts.includes('Routing Mode: Global Mode'), toasts.join(' | '));
      assert.equal(await page.inputValue('#setting-routing-mode'), 'global');
      assert.deepEqual(await disabledPills(page), []);
      assert.equal(await page.textContent('#vpn-selected-protocol'), 'WireGuard (WireGuard)');
      const saved = JSON.parse((await storedItems(page)).quillon_state);
      assert.deepEqual([saved.settings.vpnMode, saved.settings.routingMode], ['wg_direct', 'global']);
    }));

  pageTest('the mode hint switches to OpenVPN with global routing; rule routing brings back proxy', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      await page.click('#server-list-content .mode-switch-hint');
      await waitForToast(page, 'Server auto-switched: New York OpenVPN (Open)');
      let state = await appState(page);
      assert.deepEqual([state.selectedServer.id, state.settings.vpnMode, state.settings.routingMode], ['us-ovpn', 'openvpn', 'global']);
      assert.ok((await toastTexts(page)).includes('Routing Mode: Global Mode'));
      assert.deepEqual(await activePills(page), ['openvpn', 'global']);
      assert.deepEqual(await disabledPills(page), []);

      await openAdvancedPanel(page);
      await page.click('#home-routing-mode-selector [data-rmode="rule"]');
      await waitForToast(page, 'Connection mode auto-switched to Proxy because selected mode does not support Rule Mode.');
      state = await appState(page);
      assert.deepEqual([state.selectedServer.id, state.settings.vpnMode, state.settings.routingMode], ['de-1', 'proxy', 'rule']);
      assert.deepEqual(await activePills(page), ['proxy', 'rule']);
      assert.deepEqual(await disabledPills(page), ['wg_direct', 'openvpn']);
      assert.equal(await page.inputValue('#setting-routing-mode'), 'rule');

      // In TUN a WireGuard server keeps the mode.
      await page.click('#home-vpn-mode-selector [data-mode="tun"]');
      await waitForToast(page, 'Connection Mode: TUN-Virtual');
      await openServers(page);
      await page.click('.server-card[data-server-id="nl-wg"]');
      await waitForToast(page, 'Selected: Amsterdam WG');
      state = await appState(page);
      assert.deepEqual([state.settings.vpnMode, state.settings.routingMode], ['tun', 'rule']);
      assert.equal(await page.textContent('#vpn-selected-protocol'), 'WireGuard (TUN-Virtual)');
    }));

  pageTest('Ping All has the desktop time every server at its address and shows what answered; no backend request', () => {
    /** @type {Record<string, number>} measured times; a server missing here did not answer */
    const MEASURED = { 'de-1': 12, 102: 150 };
    return withFreshPage(rig, async (page, program) => {
      await openServers(page);
      const requests = rig.backend.log.length;
      await page.click('#page-servers button[data-i18n="servers.ping_all"]');
      await waitForToast(page, 'Ping complete');
      const ping = program.calls.filter((c) => c.cmd === 'vpn_ping_servers');
      assert.equal(ping.length, 1);
      assert.deepEqual(ping[0].args.serverIds, FIXTURE_SERVER_PAGE.map((s) => String(s.id)));
      assert.deepEqual(ping[0].args.addresses, FIXTURE_SERVER_PAGE.map((s) => `${s.ip_address}:443`));
      const latencies = await page.$$eval('.server-card', (cards) =>
        cards.map((c) => [/** @type {HTMLElement} */ (c).dataset.serverId, c.querySelector('span.server-card-stat strong')?.textContent]));
      assert.deepEqual(latencies.sort(), [['101', '—'], ['102', '150 ms'], ['de-1', '12 ms']]);
      assert.equal((await appState(page)).selectedServer.latency_ms, 12, 'the figure serves the next connect');
      assert.equal(rig.backend.log.length, requests);
    }, {
      desktop: {
        ...desktopAnswers(),
        vpn_ping_servers: (args) => args.serverIds.map((/** @type {string} */ id) =>
          ({ server_id: id, latency_ms: MEASURED[id] ?? 0, reachable: id in MEASURED })),
      },
    });
  });

  pageTest('in a plain browser Ping All has nothing to time with: no server gets a figure', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      await page.click('#page-servers button[data-i18n="servers.ping_all"]');
      await waitForToast(page, 'Ping complete');
      const latencies = await page.locator('.server-card > span.server-card-stat:nth-of-type(1) strong').allTextContents();
      assert.deepEqual(latencies, ['—', '—', '—']);
    }));

  pageTest('with the backend offline the stored list is shown; without one, an error', () =>
    withFreshPage(rig, async (page) => {
      await openServers(page);
      const cache = (await storedItems(page)).quillon_servers_cache;
      rig.backend.failNext('/vpn/servers', { status: 503, message: 'maintenance' });
      await page.click('.nav-item[data-page="dashboard"]');
      await page.click('.nav-item[data-page="servers"]');
      await waitForToast(page, '⚠️ Backend offline — using cached servers');
      assert.deepEqual((await shownGroups(page)).map(([header]) => header), ['🇯🇵 JP — 2 servers', '🇩🇪 DE — 1 servers']);

      // Offline from the start: the stored list, without configurations.
      await reloadWithStorage(page, { quillon_servers_cache: cache });
      rig.backend.failNext('/vpn/servers', { status: 503, message: 'maintenance' });
      await showAppArea(page);
      await page.click('.nav-item[data-page="servers"]');
      await waitForToast(page, '⚠️ Backend offline — using cached servers');
      await page.locator('.server-card.selected').waitFor();
      assert.equal((await page.locator('.server-card').count()), 3);
      assert.equal((await appState(page)).selectedServer.singBoxConfig, undefined);

      await reloadWithStorage(page, {});
      rig.backend.failNext('/vpn/servers', { status: 503, message: 'maintenance' });
      await showAppArea(page);
      await page.click('.nav-item[data-page="servers"]');
      await waitForToast(page, '❌ Backend offline and no cached data. Please start backend API.');
      assert.equal(await page.locator('#server-list-content > *').count(), 0);
    }));

  pageTest('in the desktop program a routing change while connected reconnects with a fresh configuration', () =>
    withFreshPage(
      rig,
      async (page, program) => {
        const earlier = new Set(rig.backend.requestsOf('/vpn/servers/de-1/config'));
        await openServers(page);
        const configRequests = () =>
          rig.backend.requestsOf('/vpn/servers/de-1/config').filter((r) => !earlier.has(r)).map((r) => r.path.split('?')[1] ?? '');
        const routesSent = () =>
          program.calls.filter((c) => c.cmd === 'singbox_connect').map((c) => [c.args.vpnMode, JSON.parse(c.args.configJson).route.final]);
        assert.deepEqual(configRequests(), [''], 'the prefetch asks without a routing mode');
        assert.ok(program.calls.some((c) => c.cmd === 'ovpn_save_profile' && c.args.filename === 'london-openvpn.ovpn'));

        await page.click('.nav-item[data-page="dashboard"]');
        await page.click('#vpn-orb');
        await waitForToast(page, '✓ Connected to Frankfurt 1');
        assert.deepEqual(configRequests(), ['', 'routing_mode=rule']);
        assert.deepEqual(routesSent(), [['proxy', 'direct']]);

        await openAdvancedPanel(page);
        await page.click('#home-routing-mode-selector [data-rmode="global"]');
        await waitForToast(page, 'Routing Mode: Global Mode');
        await until(() => routesSent().length === 2);
        await until(async () => (await appState(page)).vpnState === 'connected');
        assert.deepEqual(configRequests(), ['', 'routing_mode=rule', 'routing_mode=global']);
        assert.deepEqual(routesSent(), [['proxy', 'direct'], ['proxy', 'proxy']]);
        const commands = program.calls.map((c) => c.cmd).filter((c) => c !== 'native_http_request');
        const change = commands.lastIndexOf('singbox_disconnect');
        assert.ok(change > 0 && commands.indexOf('flush_dns', change) > change, commands.join(' '));
        assert.equal((await appState(page)).settings.routingMode, 'global');
      },
      { desktop: desktopAnswers() },
    ));

  pageTest('a list answer without servers stores an empty list and falls back to it', () =>
    withFreshPage(rig, async (page) => {
      await page.evaluate(() => localStorage.setItem('quillon_servers_cache', '[{"id":1,"name":"Old","status":"online","protocol":"hysteria2","country":"FI"}]'));
      rig.backend.route('GET /vpn/servers', () => ({ envelope: { code: 0, message: 'success', data: { servers: [] } } }));
      try {
        await showAppArea(page);
        await page.click('.nav-item[data-page="servers"]');
        await waitForToast(page, '⚠️ Backend offline — using cached servers');
        assert.equal((await storedItems(page)).quillon_servers_cache, '[]');
        assert.equal(await page.locator('.server-card').count(), 0);
      } finally {
        rig.backend.route('GET /vpn/servers', serverRoutes(FIXTURE_SERVER_PAGE)['GET /vpn/servers']);
      }
    }));
});
