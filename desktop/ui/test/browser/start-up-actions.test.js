// Start-up of the main page and the controls that the page itself runs:
// session restore, navigation, toasts, quick actions and Clear Cache.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { openAdvancedPanel, openSettings, reloadWithStorage, showAppArea, storedItems, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { pauseClockAt } from '../support/clock.js';
import { TOAST_FADE_MS, TOAST_VISIBLE_MS } from '../../src/ui/toast.js';

const SERVER = { id: 'de-1', name: 'Frankfurt 1', country: 'DE', protocol: 'vless_reality' };
const SAVED_SESSION = {
  token: 'tok-restored',
  user: { id: 7, nickname: 'Ann', email: 'ann@example.com', is_admin: false },
  selectedServer: { ...SERVER, singBoxConfig: '{"outbounds":[]}', savedProfileName: 'de-1.ovpn' },
  settings: { protocol: 'vless_reality', vpnMode: 'tun', routingMode: 'global', killSwitch: false, autoStart: true, minimizeToTray: true, autoConnect: false },
};

/** @param {import('playwright-core').Page} page @param {string} selector */
const activeOf = (page, selector) => page.$$eval(`${selector} .vpn-mode-pill.active`, (pills) => pills.map((p) => p.textContent));

describe('start-up and page controls', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('a saved session is restored quietly, with its modes, and without engine configurations', () =>
    withFreshPage(rig, async (page) => {
      await reloadWithStorage(page, { quillon_state: JSON.stringify(SAVED_SESSION) });
      const outcome = await callInPage(page, 'getAppState');
      const state = /** @type {any} */ (outcome.ok && outcome.value);
      assert.equal(state.token, 'tok-restored');
      assert.deepEqual(state.selectedServer, SERVER);
      assert.equal(await page.textContent('#vpn-selected-name'), SERVER.name, 'the dashboard shows the restored server');
      assert.deepEqual(state.settings, SAVED_SESSION.settings);
      assert.deepEqual(await activeOf(page, '#home-vpn-mode-selector'), ['🔒 TUN-Virtual']);
      assert.deepEqual(await activeOf(page, '#home-routing-mode-selector'), ['Global']);
      assert.equal(await page.inputValue('#setting-routing-mode'), 'global');
      assert.deepEqual(JSON.parse((await storedItems(page)).quillon_state).selectedServer, SERVER);
      assert.deepEqual(await toastTexts(page), []);
    }));

  pageTest('a demo session is not restored: its key goes and the login screen stays', () =>
    withFreshPage(rig, async (page) => {
      await reloadWithStorage(page, { quillon_state: JSON.stringify({ ...SAVED_SESSION, token: 'demo_abc' }), quillon_lang: 'en' });
      const stored = await storedItems(page);
      assert.equal(stored.quillon_state, undefined);
      assert.equal(stored.quillon_lang, 'en');
      assert.equal(await page.isVisible('#login-screen'), true);
      assert.deepEqual(await activeOf(page, '#home-vpn-mode-selector'), ['🌐 Proxy']);
      assert.deepEqual(await activeOf(page, '#home-routing-mode-selector'), ['Rule']);
      assert.deepEqual(await toastTexts(page), []);
    }));

  pageTest('navigation shows one page and highlights its item; an unknown page shows none', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      /** @returns {Promise<[string[], string[]]>} */
      const active = () =>
        page.evaluate(() => [
          [...document.querySelectorAll('.page.active')].map((p) => p.id),
          [...document.querySelectorAll('.nav-item.active')].map((n) => /** @type {HTMLElement} */ (n).dataset.page ?? ''),
        ]);
      assert.deepEqual(await active(), [['page-dashboard'], ['dashboard']]);
      await page.click('.nav-item[data-page="servers"]');
      assert.deepEqual(await active(), [['page-servers'], ['servers']]);
      await page.click('.sidebar-user');
      assert.deepEqual(await active(), [['page-settings'], ['settings']]);
      await page.evaluate(() => /** @type {any} */ (window).switchPage('nowhere'));
      assert.deepEqual(await active(), [[], []]);
      await page.evaluate(() => /** @type {any} */ (window).switchPage('dashboard'));
      await page.click('.vpn-server-select');
      assert.deepEqual(await active(), [['page-servers'], ['servers']]);
    }));

  pageTest('the Advanced toggle opens and closes its panel', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      const classes = () => page.evaluate(() => [document.getElementById('btn-advanced-toggle')?.className, document.getElementById('advanced-collapse-panel')?.className]);
      await page.click('#btn-advanced-toggle');
      assert.deepEqual(await classes(), ['advanced-toggle active', 'advanced-collapse-panel expanded']);
      await page.click('#btn-advanced-toggle');
      assert.deepEqual(await classes(), ['advanced-toggle', 'advanced-collapse-panel']);
    }));

  pageTest('toasts show markup as text, stack newest on top and go after 3.3 s', () =>
    withFreshPage(rig, async (page) => {
      await pauseClockAt(page.clock, new Date('2026-03-05T12:00:00Z'));
      await page.evaluate(() => {
        const toast = /** @type {any} */ (window).toast;
        toast('<b>bold</b> & <img src=x>', 'error');
        toast('second', 'success');
        toast('third');
      });
      assert.deepEqual(await toastTexts(page), ['<b>bold</b> & <img src=x>', 'second', 'third']);
      assert.deepEqual(await page.$$eval('#toast-container .toast', (t) => t.map((e) => [e.className, e.querySelector('.toast-icon')?.textContent])), [
        ['toast toast-error', '✕'],
        ['toast toast-success', '✓'],
        ['toast toast-info', 'ℹ'],
      ]);
      assert.equal(await page.locator('#toast-container b, #toast-container img').count(), 0);
      const [first, last] = await Promise.all([page.locator('.toast').first().boundingBox(), page.locator('.toast').last().boundingBox()]);
      assert.ok(first && last && last.y < first.y, 'the newest is on top');
      await page.clock.runFor(TOAST_VISIBLE_MS + TOAST_FADE_MS - 1);
      assert.equal(await page.locator('.toast').count(), 3, 'none goes before its time');
      await page.clock.runFor(1);
      assert.equal(await page.locator('.toast').count(), 0);
    }));

  pageTest('a toast whose text begins with its own icon shows no second one; at most four at once, the oldest going first', () =>
    withFreshPage(rig, async (page) => {
      // Paused: the toasts stay for the look at their places, however slowly the machine runs.
      await pauseClockAt(page.clock, new Date('2026-03-05T12:00:00Z'));
      await page.evaluate(() => {
        const toast = /** @type {any} */ (window).toast;
        toast('✓ Connected to Frankfurt 1', 'success');
        toast('❌ Cannot connect to server', 'error');
        toast('🔧 Repairing network and DNS...', 'info');
        toast('plain words', 'info');
      });
      const shown = () => page.$$eval('#toast-container .toast', (t) => t.map((e) => [...e.children].map((c) => c.textContent)));
      assert.deepEqual(await shown(), [
        ['✓ Connected to Frankfurt 1'],
        ['❌ Cannot connect to server'],
        ['🔧 Repairing network and DNS...'],
        ['ℹ', 'plain words'],
      ]);
      await page.evaluate(() => /** @type {any} */ (window).toast('fifth', 'success'));
      assert.deepEqual((await shown()).map((t) => t.at(-1)), ['❌ Cannot connect to server', '🔧 Repairing network and DNS...', 'plain words', 'fifth']);
      // Once the newest has slid in, however long the machine takes to run the slide.
      await page.evaluate(() => Promise.all([...document.querySelectorAll('.toast')].flatMap((t) => t.getAnimations()).map((a) => a.finished)));
      const boxes = await Promise.all((await page.locator('.toast').all()).map((t) => t.boundingBox()));
      for (let i = 1; i < boxes.length; i += 1) assert.ok(/** @type {any} */ (boxes[i]).y < /** @type {any} */ (boxes[i - 1]).y, 'each newer one above the one before');
      const viewport = /** @type {{ width: number, height: number }} */ (page.viewportSize());
      const newest = /** @type {any} */ (boxes.at(-1));
      const oldest = /** @type {any} */ (boxes[0]);
      assert.equal(Math.round(viewport.height - (oldest.y + oldest.height)), 16, 'the toast area sits 16 px above the bottom');
      assert.equal(Math.round(newest.x), 8, 'and 8 px from the left, at the foot of the sidebar');
    }));

  pageTest('a wg_direct or openvpn pill under rule routing is refused', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      await openAdvancedPanel(page);
      await page.click('#home-vpn-mode-selector [data-mode="openvpn"]');
      await waitForToast(page, 'WireGuard and Open do not support Rule Mode. Please switch to Global Mode first.');
      assert.deepEqual(await page.$$eval('.toast', (t) => t.map((e) => e.className)), ['toast toast-error']);
    }));

  pageTest('quick actions in a plain browser answer with their samples; reload fetches the list afresh', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      await openAdvancedPanel(page);
      await page.click('#btn-check-ip');
      await waitForToast(page, '✅ Your IP: 203.0.113.42');
      await page.click('#btn-flush-dns');
      await waitForToast(page, '✅ DNS cache flushed');
      await page.evaluate(() => localStorage.setItem('quillon_servers_cache', '[]'));
      await page.click('#btn-reload-config');
      await waitForToast(page, '✅ Server list reloaded');
      const cached = JSON.parse((await storedItems(page)).quillon_servers_cache ?? '[]');
      assert.ok(cached.length > 0, 'the stale cache was replaced by the fetched list');
      assert.ok(cached.every((/** @type {object} */ s) => !('singBoxConfig' in s)), 'no configuration is cached');
      assert.equal(await page.locator('.quick-action-btn.loading').count(), 0);
    }));

  pageTest('in the desktop program the repair actions call their commands; Reset Network asks first', () =>
    withFreshPage(rig, async (page, program) => {
      await openSettings(page);
      await callInPage(page, 'updateAppState', [{ vpnState: 'connected' }]);
      page.once('dialog', (dialog) => void dialog.dismiss());
      await page.click('#btn-settings-reset');
      await page.click('#btn-settings-flush');
      await waitForToast(page, '✅ DNS cache flushed');
      // The page's own reads at start (launch at log-on, the service's state) are not repair actions.
      const commands = () => program.calls.map((c) => c.cmd).filter((c) => c !== 'native_http_request' && c !== 'vpn_status' && !c.startsWith('plugin:'));
      assert.deepEqual(commands(), ['flush_dns']);
      /** @type {string[]} */
      const questions = [];
      page.once('dialog', (dialog) => {
        questions.push(dialog.message());
        void dialog.accept();
      });
      await page.click('#btn-settings-reset');
      await waitForToast(page, '✅ Network restored');
      assert.deepEqual(questions, ['Reset network? This will stop all tunnel processes and restore internet.']);
      assert.deepEqual(commands(), ['flush_dns', 'reset_network']);
      const state = await callInPage(page, 'getAppState');
      assert.equal(/** @type {any} */ (state.ok && state.value).vpnState, 'disconnected');
      await page.click('#btn-settings-checkip');
      await waitForToast(page, '❌ no route to the echo service');
    }, {
      desktop: {
        flush_dns: () => 'DNS cache flushed',
        reset_network: () => 'done',
        check_public_ip: () => {
          throw 'no route to the echo service';
        },
      },
    }));

  pageTest('Clear Cache declined changes nothing; accepted it clears the session and starts afresh', () =>
    withFreshPage(rig, async (page) => {
      const kept = { quillon_lang: 'en', quillon_theme: 'light', quillon_device_id: 'dev-1', quillon_active_session_id: 's-9', quillon_resolved_ip: '192.0.2.1' };
      const cleared = { quillon_servers_cache: '[]', quillon_servers_cache_time: '1', quillon_token: 'old', quillon_user: '{}', quillon_state: JSON.stringify(SAVED_SESSION) };
      await reloadWithStorage(page, { ...kept, ...cleared });
      await openSettings(page);
      // The restored session's loaders write the server cache: let them end first.
      await page.waitForLoadState('networkidle');
      const before = await storedItems(page);
      page.once('dialog', (dialog) => void dialog.dismiss());
      await page.click('#btn-clear-cache');
      assert.deepEqual(await storedItems(page), before);
      /** @type {string[]} */
      const questions = [];
      page.once('dialog', (dialog) => {
        questions.push(dialog.message());
        void dialog.accept();
      });
      const reloaded = page.waitForEvent('load');
      await page.click('#btn-clear-cache');
      await waitForToast(page, '✅ Cache cleared. Please sign in again.');
      assert.deepEqual(questions, ['Clear all cached data? You will need to sign in again.']);
      await reloaded;
      const after = await storedItems(page);
      for (const key of Object.keys(cleared)) assert.equal(after[key], undefined, key);
      for (const [key, value] of Object.entries(kept)) assert.equal(after[key], value, key);
      assert.equal(await page.isVisible('#login-screen'), true);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    }));
});
