// The main page's markup and layout: how it boots in a plain browser and in
// the desktop program, the ids other parts of the page rely on, the title
// bar's window operations, the width the window allows, and both designs.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { FEATURE_GLOBALS } from '../../src/globals.js';
import { showAppArea, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { decodePng, imageFigures } from '../support/png.js';
import { settle } from '../support/requests.js';
import { loadProbeEnded } from '../support/start-up.js';
import { until } from '../support/wait.js';

/** Element ids that the page's features address in the markup. */
const MARKUP_IDS = `app-titlebar titlebar-status titlebar-status-text titlebar-controls btn-minimize btn-maximize btn-close
login-screen login-form register-form link-to-register link-to-login login-email login-password login-btn reg-nickname
reg-email reg-password reg-password2 reg-phone register-error register-btn app marketplace-nav-badge nav-admin
support-nav-badge sidebar-avatar sidebar-username sidebar-plan page-dashboard vpn-orb vpn-orb-icon vpn-orb-state
vpn-connect-btn vpn-selected-flag vpn-selected-name vpn-selected-protocol btn-advanced-toggle advanced-collapse-panel
quick-actions-bar btn-reload-config btn-flush-dns btn-check-ip home-vpn-mode-selector home-routing-mode-selector
vpn-status-panel vpn-duration vpn-quality vpn-quality-text vpn-upload vpn-upload-bar vpn-download vpn-download-bar
vpn-latency vpn-public-ip vpn-active-protocol vpn-total-traffic page-servers server-search server-list-content page-ai
conv-list ai-chat-title ai-model-select chat-messages chat-input btn-send page-support support-client-container
client-support-messages support-attachment-preview support-attachment-name btn-support-remove-attach
client-support-presence-status btn-support-attach support-file-input client-support-input btn-support-send
support-admin-container admin-support-conv-count admin-support-convs admin-chat-user-info admin-support-typing-status
admin-support-viewing-admins admin-support-chat-assign-info admin-support-claim-btn admin-support-transfer-btn
admin-support-close-btn admin-support-transfer-dropdown admin-support-messages admin-support-input-bar
btn-desktop-mode-public btn-desktop-mode-internal admin-support-input btn-admin-support-send page-marketplace
mp-sub-banner mp-current-plan mp-plan-expires mp-yearly-toggle mp-pricing-grid page-settings settings-avatar
settings-name settings-email settings-plan settings-edit-profile edit-nickname edit-email edit-current-pw edit-new-pw
btn-save-profile setting-protocol-display setting-routing-mode setting-killswitch btn-settings-reload
btn-settings-flush btn-settings-reset btn-settings-checkip setting-autostart setting-tray setting-autoconnect
setting-language setting-theme settings-payment-history settings-referral-code settings-referral-stats
setting-row-version app-version btn-clear-cache page-admin admin-stats-grid admin-stat-users admin-stat-servers
admin-stat-sessions admin-stat-revenue admin-stat-subs admin-stat-tokens admin-server-load admin-revenue-chart
admin-users-chart admin-pending-count admin-pending-payments admin-token-bar admin-token-used admin-token-total
admin-email-total-badge admin-email-providers admin-qa-check-conn admin-qa-ai-chat admin-qa-add-user
admin-qa-api-health page-admin-users page-admin-servers page-admin-subs page-admin-sessions admin-user-search
btn-admin-add-user admin-user-list admin-user-pagination btn-admin-add-server admin-server-list admin-sub-list
admin-session-list mp-payment-modal mp-payment-plan-name mp-payment-price mp-qr-image mp-bank-info mp-qr-hint
mp-payment-ref mp-receipt-upload mp-receipt-file mp-receipt-placeholder mp-receipt-preview mp-payment-note
mp-confirm-paid-btn checkout-modal client-checkout-info client-checkout-currency sudo-modal sudo-modal-close
sudo-password-input sudo-error sudo-submit-btn sudo-submit-text update-modal update-subtitle update-changelog-text
update-btn-upgrade update-btn-later toast-container`.split(/\s+/);

const PAGES = ['dashboard', 'servers', 'ai', 'support', 'marketplace', 'settings', 'admin', 'admin-users', 'admin-servers', 'admin-subs', 'admin-sessions'];

/** @type {Record<string, import('../support/stand-in-program.js').CommandAnswer>} */
const WINDOW_ANSWERS = { 'plugin:window|is_maximized': () => true };

describe('main page', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('in a plain browser: login screen in the full window, no title bar, English, dark design', () =>
    rig.withPage(async (page) => {
      const root = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        theme: document.documentElement.dataset.theme,
        themeColor: document.querySelector('meta[name="theme-color"]')?.getAttribute('content'),
        description: document.querySelector('meta[name="description"]')?.getAttribute('content'),
        body: [...document.body.children].filter((e) => e.tagName !== 'SCRIPT').map((e) => e.id),
      }));
      assert.deepEqual(root, {
        lang: 'en',
        dir: 'ltr',
        theme: 'dark',
        themeColor: '#0a0c14',
        description: 'Aurelix — Secure connection with integrated AI tokens marketplace',
        body: ['app-titlebar', 'login-screen', 'app', 'toast-container'],
      });
      assert.equal(await page.isVisible('#app-titlebar'), false);
      assert.equal(await page.isVisible('#app'), false);
      assert.equal(await page.isVisible('#login-form'), true);
      assert.equal(await page.isVisible('#register-form'), false);
      const screen = await page.locator('#login-screen').boundingBox();
      const card = await page.locator('.login-card').boundingBox();
      const viewport = page.viewportSize();
      assert.ok(screen && card && viewport);
      assert.equal(screen.y, 0);
      assert.ok(Math.abs(card.x + card.width / 2 - viewport.width / 2) < 2, 'card centred');
      assert.ok(card.width <= 380);
      assert.equal(await page.textContent('#login-btn'), 'Sign In');
      assert.equal(await page.textContent('#titlebar-status-text'), 'Disconnected');
    }));

  pageTest('every id the features rely on is in the markup once, and no element carries an event-handler attribute', () =>
    rig.withPage(async (page) => {
      const counts = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), MARKUP_IDS);
      assert.deepEqual(MARKUP_IDS.filter((_, i) => counts[i] !== 1), []);
      const handlers = await page.evaluate(() =>
        [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${e.tagName}.${a.name}`)),
      );
      assert.deepEqual(handlers, []);
      const pages = await page.evaluate(() => [...document.querySelectorAll('.page')].map((p) => p.id));
      assert.deepEqual(pages, PAGES.map((p) => `page-${p}`));
      const nav = await page.evaluate(() => [...document.querySelectorAll('.nav-item')].map((n) => /** @type {HTMLElement} */ (n).dataset.page));
      assert.deepEqual(nav, ['dashboard', 'servers', 'ai', 'marketplace', 'admin', 'settings', 'support']);
      const hidden = await page.evaluate(() =>
        ['mp-payment-modal', 'checkout-modal', 'sudo-modal', 'update-modal', 'nav-admin', 'support-nav-badge', 'marketplace-nav-badge']
          .filter((id) => getComputedStyle(/** @type {Element} */ (document.getElementById(id))).display !== 'none'),
      );
      assert.deepEqual(hidden, []);
    }));

  pageTest('the 52 function globals exist from the start; the data global joins later', () =>
    rig.withPage(async (page) => {
      const names = [...Object.values(FEATURE_GLOBALS).flat(), 'switchPage', 'toast', 'openLogs'];
      const kinds = await page.evaluate((list) => list.map((name) => typeof (/** @type {any} */ (window))[name]), names);
      assert.deepEqual(kinds, names.map(() => 'function'));
      assert.equal(await page.evaluate(() => '__exchangeRates' in window), false);
      // A feature that is not there yet says so and does nothing else.
      const missing = await page.evaluate(async (list) => {
        const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
        const main = await import(script.src);
        return list.find((name) => main.isPlaceholder(name)) ?? null;
      }, Object.values(FEATURE_GLOBALS).flat());
      if (missing === null) return;
      /** @type {string[]} */
      const lines = [];
      page.on('console', (m) => lines.push(m.text()));
      await page.evaluate((name) => /** @type {any} */ (window)[name](), missing);
      assert.deepEqual(lines, [`[UI] ${missing} not available yet`]);
    }));

  pageTest('in the desktop program the title bar moves, maximises, minimises and hides the window', () =>
    rig.withPage(async (page, program) => {
      await loadProbeEnded(page);
      const bar = await page.locator('#app-titlebar').boundingBox();
      assert.ok(bar);
      assert.deepEqual([bar.y, bar.height], [0, 40]);
      assert.equal(await page.evaluate(() => getComputedStyle(/** @type {Element} */ (document.getElementById('login-screen'))).top), '40px');
      const ops = () => program.calls.filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => c.cmd.slice('plugin:window|'.length));
      for (const selector of ['.titlebar-logo', '.titlebar-version', '.titlebar-spacer', '#titlebar-status']) {
        await page.dispatchEvent(selector, 'mousedown', { button: 0 });
      }
      await page.dispatchEvent('#btn-minimize', 'mousedown', { button: 0 });
      await expectOps(page, ops, Array(4).fill('start_dragging'));
      program.calls.length = 0;
      await page.dblclick('.titlebar-spacer');
      await expectOps(page, ops, ['start_dragging', 'start_dragging', 'is_maximized', 'unmaximize']);
      program.calls.length = 0;
      await page.dblclick('#btn-minimize');
      await expectOps(page, ops, ['minimize', 'minimize']);
      program.calls.length = 0;
      await page.click('#btn-maximize');
      await page.click('#btn-close');
      await expectOps(page, ops, ['is_maximized', 'unmaximize', 'hide']);
    }, { desktop: WINDOW_ANSWERS }));

  pageTest('a hide that fails says the window cannot be closed; Open Logs asks the program', () =>
    rig.withPage(async (page, program) => {
      await page.click('#btn-close');
      await waitForToast(page, 'Cannot close window in browser mode');
      const outcome = await page.evaluate(() => /** @type {any} */ (window).openLogs());
      assert.equal(outcome, undefined);
      await waitForToast(page, 'Failed to open logs: no log folder');
      assert.ok(program.calls.some((c) => c.cmd === 'open_logs_dir'));
    }, {
      desktop: {
        'plugin:window|hide': () => {
          throw 'window hidden elsewhere';
        },
        open_logs_dir: () => {
          throw 'no log folder';
        },
      },
    }));

  pageTest('in a plain browser Open Logs only says where the logs are', () =>
    rig.withPage(async (page) => {
      await showAppArea(page);
      await page.click('.nav-item[data-page="settings"]');
      await page.click('#page-settings button[data-i18n="settings.open_logs"]');
      await waitForToast(page, '[Demo] Logs: ~/.quillon/logs/');
    }));

  pageTest('from 900 px wide every page fits without sideways scrolling', () =>
    rig.withPage(async (page) => {
      await page.setViewportSize({ width: 900, height: 600 });
      await showAppArea(page);
      for (const name of PAGES) {
        await page.evaluate((n) => /** @type {any} */ (window).switchPage(n), name);
        const overflow = await page.evaluate(() => {
          const main = /** @type {HTMLElement} */ (document.querySelector('.main-content'));
          return { page: document.documentElement.scrollWidth, main: main.scrollWidth - main.clientWidth };
        });
        assert.deepEqual(overflow, { page: 900, main: 0 }, name);
      }
      const sidebar = await page.locator('.sidebar').boundingBox();
      assert.equal(sidebar?.width, 220);
    }));

  pageTest('in a plain browser 700 px wide the navigation sits at the bottom without the user block', () =>
    rig.withPage(async (page) => {
      await page.setViewportSize({ width: 700, height: 600 });
      await showAppArea(page);
      const nav = await page.locator('.sidebar').boundingBox();
      assert.ok(nav);
      assert.deepEqual([nav.y + nav.height, nav.height, nav.width], [600, 60, 700]);
      assert.equal(await page.isVisible('.sidebar-user'), false);
      await page.click('.nav-item[data-page="settings"]');
      assert.equal(await page.isVisible('#page-settings'), true);
    }));

  pageTest('a screenshot of each design is drawn, and the two differ', () =>
    withFreshPage(rig, async (page) => {
      await page.setViewportSize({ width: 1000, height: 700 });
      /** @type {Record<string, ReturnType<typeof imageFigures>>} */
      const figures = {};
      for (const theme of ['dark', 'light']) {
        await callInPage(page, 'setTheme', [theme]);
        await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
        for (const view of ['login', 'app']) {
          if (view === 'app') await showAppArea(page);
          else await page.evaluate(() => {
            /** @type {HTMLElement} */ (document.getElementById('app')).style.display = 'none';
            /** @type {HTMLElement} */ (document.getElementById('login-screen')).style.display = 'flex';
          });
          // Past the 0.3 s colour transition, started by the style change of the next frame.
          await page.evaluate(async () => {
            await new Promise((resolve) => requestAnimationFrame(resolve));
            const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
            await Promise.all(finite.map((a) => a.finished.catch(() => undefined)));
          });
          const image = decodePng(await page.screenshot({ animations: 'disabled' }));
          assert.deepEqual([image.width, image.height], [1000, 700]);
          figures[`${theme} ${view}`] = imageFigures(image);
        }
      }
      if (process.env.SHOW_FIGURES) console.log(figures);
      for (const [name, f] of Object.entries(figures)) assert.ok(f.distinctColours > 50, `${name}: ${f.distinctColours} colours`);
      assert.ok(figures['light login'].meanLuminance > figures['dark login'].meanLuminance + 80, JSON.stringify(figures));
      assert.ok(figures['light app'].meanLuminance > figures['dark app'].meanLuminance + 80, JSON.stringify(figures));
    }));
});

/**
 * Waits for the window operations to arrive (they go through a module
 * loaded on first use) and the page to be quiet, then compares them.
 * @param {import('playwright-core').Page} page
 * @param {() => string[]} ops
 * @param {string[]} expected
 */
async function expectOps(page, ops, expected) {
  await until(() => ops().length >= expected.length, `the operations ${expected.join(', ')}`).catch(() => undefined);
  await settle(page);
  assert.deepEqual(ops(), expected);
}
