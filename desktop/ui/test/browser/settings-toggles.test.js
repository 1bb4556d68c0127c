// The settings page's toggles and the main road's mended faults: a reload
// with the backend down, Launch at Startup, Kill Switch, Auto Connect after
// a restored sign-in, and sign-out while connected.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { FIXTURE_PASSWORD, FIXTURE_USER } from '../support/fixture-backend.js';
import { openAdvancedPanel, openSettings, reloadWithStorage, showAppArea, storedItems, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { until, WAIT_MS } from '../support/wait.js';
import { settle } from '../support/requests.js';

const SERVER = { id: 'de-1', name: 'Frankfurt 1', country: 'DE', protocol: 'vless_reality' };
const SAVED_SESSION = {
  token: 'tok-restored',
  user: { id: 7, nickname: 'Ann', email: 'ann@example.com', is_admin: false },
  selectedServer: SERVER,
  settings: { protocol: 'vless_reality', vpnMode: 'proxy', routingMode: 'global', killSwitch: false, autoStart: true, minimizeToTray: true, autoConnect: false },
};

/**
 * @param {import('playwright-core').Page} page
 * @param {string} email
 * @param {string} password
 */
async function signIn(page, email, password) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-btn');
}

/**
 * Retries an assertion until it holds: the page's calls reach the stand-in
 * program asynchronously.
 * @param {() => void} check
 */
async function assertEventually(check) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    try {
      check();
      return;
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

describe('settings toggles and main-road faults', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('a reload with the backend down keeps the cached list and reports no success', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      const cachedBefore = JSON.stringify([SERVER]);
      await page.evaluate((list) => localStorage.setItem('quillon_servers_cache', list), cachedBefore);
      rig.backend.failNext('/vpn/servers', { status: 503 });
      rig.backend.failNext('/vpn/servers', { status: 503 });
      await openAdvancedPanel(page);
      await page.click('#btn-reload-config');
      await waitForToast(page, '❌ Network error');
      assert.equal((await storedItems(page)).quillon_servers_cache, cachedBefore);
      const texts = await toastTexts(page);
      assert.ok(!texts.includes('✅ Server list reloaded'), texts.join(' | '));
      assert.ok(!texts.some((t) => t.includes('no cached data')), texts.join(' | '));
      rig.backend.clearFailures();
    }));

  pageTest('Launch at Startup shows what the program reports and switches it; Kill Switch is not offered', () => {
    let enabled = false;
    return withFreshPage(rig, async (page, program) => {
      await openSettings(page);
      await page.waitForFunction(() => !(/** @type {HTMLInputElement} */ (document.getElementById('setting-autostart')).checked));
      await page.click('label:has(#setting-autostart)');
      const asked = () => program.calls.filter((c) => c.cmd === 'plugin:autostart|is_enabled').length;
      await until(() => asked() >= 2, 'the state asked again after the switch');
      assert.equal(await page.isChecked('#setting-autostart'), true);
      assert.deepEqual(program.calls.filter((c) => c.cmd === 'set_auto_start').map((c) => c.args), [{ enabled: true }]);
      assert.equal(enabled, true);
      assert.equal(await page.isDisabled('#setting-killswitch'), true);
      assert.equal(await page.isChecked('#setting-killswitch'), false);
      const row = page.locator('.setting-row', { has: page.locator('#setting-killswitch') });
      assert.match(await row.locator('.setting-desc').textContent() ?? '', /^Not available in this version/);
    }, {
      desktop: {
        'plugin:autostart|is_enabled': () => enabled,
        set_auto_start: (/** @type {{ enabled: boolean }} */ args) => {
          enabled = args.enabled;
          return null;
        },
      },
    });
  });

  pageTest('a refused Launch at Startup change puts the switch back to what the program reports and says why', () => {
    const refusal = 'lock registry: /run/registry/registry.lock: No such file or directory';
    return withFreshPage(rig, async (page, program) => {
      await openSettings(page);
      const asked = () => program.calls.filter((c) => c.cmd === 'plugin:autostart|is_enabled').length;
      await until(() => asked() >= 1, 'the state asked');
      await page.click('label:has(#setting-autostart)');
      await waitForToast(page, `Launch at Startup: ${refusal}`);
      await until(() => asked() >= 2, 'the state asked again after the refusal');
      assert.equal(asked(), 2);
      assert.equal(await page.isChecked('#setting-autostart'), false);
    }, {
      desktop: {
        'plugin:autostart|is_enabled': () => false,
        set_auto_start: () => {
          throw refusal;
        },
      },
    });
  });

  for (const { store, notices, says } of [
    { store: 'refuses every entry', notices: 1, says: 'says once' },
    { store: 'keeps the entries', notices: 0, says: 'never says' },
  ]) {
    pageTest(`signing in twice while the protected store ${store} ${says} that the sign-in is not remembered`, () =>
      withFreshPage(rig, async (page, program) => {
        const notice = 'No protected store is available here, so this sign-in will not be remembered after the app closes';
        // Every toast shown, also those that have faded meanwhile.
        await page.evaluate(() => {
          const seen = /** @type {string[]} */ ([]);
          /** @type {any} */ (window).__toasts = seen;
          new MutationObserver((changes) => {
            for (const change of changes) {
              for (const node of change.addedNodes) {
                const text = /** @type {Element} */ (node).querySelector?.('.toast-message')?.textContent;
                if (text) seen.push(text);
              }
            }
          }).observe(/** @type {HTMLElement} */ (document.getElementById('toast-container')), { childList: true });
        });
        for (let round = 0; round < 2; round++) {
          await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
          await page.waitForSelector('#app', { state: 'visible' });
          const writes = () => program.calls.filter((c) => c.cmd === 'plugin:secrets|set').length;
          await until(() => writes() >= 2 * (round + 1), 'the sign-in written to the protected store');
          await settle(page);
          await page.evaluate(() => /** @type {any} */ (window).handleLogout());
        }
        const seen = /** @type {string[]} */ (await page.evaluate(() => /** @type {any} */ (window).__toasts));
        assert.equal(seen.filter((t) => t === notice).length, notices, seen.join(' | '));
        assert.ok(seen.filter((t) => t.startsWith('Welcome back')).length === 2, seen.join(' | '));
      }, {
        desktop: {
          'plugin:secrets|set': () => {
            if (notices > 0) throw 'store secret quillon_auth_token: The name org.freedesktop.secrets was not provided by any .service files';
            return null;
          },
          'plugin:secrets|delete': () => true,
        },
      }));
  }

  pageTest('Auto Connect connects to the restored server after a restored sign-in', () => {
    let engine = 'disconnected';
    return withFreshPage(rig, async (page, program) => {
      /** @type {string[]} */
      const lines = [];
      page.on('console', (m) => lines.push(m.text()));
      // A saved selection is a list entry, with its protocols.
      const saved = {
        ...SAVED_SESSION,
        selectedServer: { ...SERVER, protocols: ['vless_reality'] },
        settings: { ...SAVED_SESSION.settings, vpnMode: 'proxy', autoConnect: true },
      };
      await reloadWithStorage(page, { quillon_state: JSON.stringify(saved) });
      await until(() => program.calls.some((c) => c.cmd === 'singbox_connect'), 'the automatic connect');
      const connects = program.calls.filter((c) => c.cmd === 'singbox_connect');
      assert.equal(connects.length, 1, lines.join('\n'));
      assert.equal(await page.isChecked('#setting-autoconnect'), true);
    }, {
      desktop: {
        'plugin:secrets|get': () => 'tok-restored',
        singbox_connect: () => {
          engine = 'connected';
          return { state: engine, error_message: null };
        },
        singbox_status: () => ({ state: engine, error_message: null }),
        vpn_status: () => ({ state: engine, upload_speed: 0, download_speed: 0, total_sent: 0, total_received: 0 }),
        flush_dns: () => 'DNS cache flushed',
      },
    });
  });

  pageTest('Minimize to Tray and Auto Connect are kept with the settings', () =>
    withFreshPage(rig, async (page) => {
      await openSettings(page);
      await page.click('label:has(#setting-autoconnect)');
      await page.click('label:has(#setting-tray)');
      const saved = await callInPage(page, 'getAppState');
      const settings = /** @type {any} */ (saved.ok && saved.value).settings;
      assert.equal(settings.autoConnect, true);
      assert.equal(settings.minimizeToTray, false);
    }));

  pageTest('Minimize to Tray decides whether the close button hides the window or ends the program', () =>
    withFreshPage(
      rig,
      async (page, program) => {
        const closing = () => program.calls.filter((c) => ['plugin:window|hide', 'plugin:process|exit'].includes(c.cmd)).map((c) => c.cmd);
        await openSettings(page);
        await page.click('#btn-close');
        await assertEventually(() => assert.deepEqual(closing(), ['plugin:window|hide']));
        await page.click('label:has(#setting-tray)');
        await page.click('#btn-close');
        await assertEventually(() => assert.deepEqual(closing(), ['plugin:window|hide', 'plugin:process|exit']));
        await page.click('label:has(#setting-tray)');
        await page.click('#btn-close');
        await assertEventually(() => assert.deepEqual(closing(), ['plugin:window|hide', 'plugin:process|exit', 'plugin:window|hide']));
      },
      { desktop: { 'plugin:window|hide': () => null, 'plugin:process|exit': () => null, 'plugin:window|is_maximized': () => false } },
    ));

  pageTest('signing out while connected disconnects first', () =>
    withFreshPage(rig, async (page) => {
      await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
      await page.waitForSelector('#app', { state: 'visible' });
      await callInPage(page, 'updateAppState', [{ vpnState: 'connected' }]);
      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      const state = /** @type {any} */ (await callInPage(page, 'getAppState'));
      assert.equal(state.ok && state.value.vpnState, 'disconnected');
      assert.equal(state.ok && state.value.token, null);
      const texts = await toastTexts(page);
      const disconnected = texts.indexOf('Disconnected');
      assert.ok(disconnected >= 0 && disconnected < texts.indexOf('Signed out'), texts.join(' | '));
    }));

});
