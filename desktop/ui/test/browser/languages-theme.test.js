// Languages and designs in the built page: the selectors, right-to-left
// layout, fallbacks, the stored choices, and the system colour scheme.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { openSettings, reloadWithStorage, storedItems, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';

/** @param {import('playwright-core').Page} page */
const rootState = (page) =>
  page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    theme: document.documentElement.dataset.theme,
    themeColor: document.querySelector('meta[name="theme-color"]')?.getAttribute('content'),
  }));

describe('languages and theme', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('the language select lists 31 languages in order, the current one chosen', () =>
    withFreshPage(rig, async (page) => {
      const options = await page.$$eval('#setting-language option', (list) => list.map((o) => [/** @type {HTMLOptionElement} */ (o).value, o.textContent]));
      assert.equal(options.length, 31);
      assert.deepEqual(options[0], ['zh-CN', '简体中文 — Chinese (Simplified)']);
      assert.deepEqual(options[2], ['en', 'English — English']);
      assert.deepEqual(options[30], ['bg', 'Български — Bulgarian']);
      assert.equal(await page.inputValue('#setting-language'), 'en');
    }));

  pageTest('Arabic mirrors the reading direction at once, English returns it', () =>
    withFreshPage(rig, async (page) => {
      await openSettings(page);
      /** @returns {Promise<{ sidebar: number, main: number }>} */
      const positions = async () => {
        const [sidebar, main] = await Promise.all([page.locator('.sidebar').boundingBox(), page.locator('.main-content').boundingBox()]);
        assert.ok(sidebar && main);
        return { sidebar: sidebar.x, main: main.x };
      };
      const ltr = await positions();
      assert.ok(ltr.sidebar < ltr.main);
      await page.selectOption('#setting-language', 'ar');
      await page.waitForFunction(() => document.documentElement.dir === 'rtl');
      assert.deepEqual(await rootState(page), { lang: 'ar', dir: 'rtl', theme: 'dark', themeColor: '#0a0c14' });
      const rtl = await positions();
      assert.ok(rtl.sidebar > rtl.main, `sidebar at ${rtl.sidebar}, main at ${rtl.main}`);
      assert.equal(await page.textContent('.nav-item[data-page="dashboard"] span'), 'اتصال آمن');
      assert.equal((await storedItems(page)).quillon_lang, 'ar');
      await page.selectOption('#setting-language', 'en');
      await page.waitForFunction(() => document.documentElement.dir === 'ltr');
      assert.deepEqual(await positions(), ltr);
      assert.equal(await page.textContent('.nav-item[data-page="dashboard"] span'), 'Secure Connection');
    }));

  pageTest('Hebrew is right-to-left too; a stored choice holds after a reload', () =>
    withFreshPage(rig, async (page) => {
      await reloadWithStorage(page, { quillon_lang: 'he' });
      await page.waitForFunction(() => document.documentElement.lang === 'he');
      assert.equal((await rootState(page)).dir, 'rtl');
      assert.equal(await page.inputValue('#setting-language'), 'he');
      assert.equal(await page.textContent('#login-btn'), 'כניסה');
    }));

  pageTest('texts, placeholders and tooltips follow the language; untranslated keys show English', () =>
    withFreshPage(rig, async (page) => {
      await callInPage(page, 'setLanguage', ['ja']);
      assert.equal(await page.textContent('.nav-item[data-page="servers"] span'), 'サーバー');
      assert.equal(await page.getAttribute('#server-search', 'placeholder'), 'サーバーを検索...');
      // Only English has these keys.
      assert.equal(await page.textContent('.nav-item[data-page="marketplace"] span'), 'Marketplace');
      assert.equal(await page.getAttribute('#login-email', 'placeholder'), 'you@example.com');
      assert.deepEqual(await callInPage(page, 'translate', ['settings.vpn_title']), { ok: true, value: 'Connection Settings' });
      assert.deepEqual(await callInPage(page, 'translate', ['no.such_key']), { ok: true, value: 'no.such_key' });
      // The theme options are relabelled with every language change.
      assert.deepEqual(await page.$$eval('#setting-theme option', (o) => o.map((e) => e.textContent)), ['ダーク', 'ライト', 'システム']);
    }));

  pageTest('the title bar status changes language at once while connected', () =>
    withFreshPage(rig, async (page) => {
      await callInPage(page, 'updateAppState', [{ vpnState: 'connected', selectedServer: { id: 1, name: 'Tokyo - JP1' } }]);
      assert.equal(await page.textContent('#titlebar-status-text'), 'Connected · Tokyo');
      assert.equal(await page.getAttribute('#titlebar-status', 'class'), 'titlebar-status connected');
      await callInPage(page, 'setLanguage', ['de']);
      assert.equal(await page.textContent('#titlebar-status-text'), 'Verbunden · Tokyo');
      await callInPage(page, 'updateAppState', [{ vpnState: 'disconnecting' }]);
      assert.equal(await page.getAttribute('#titlebar-status', 'class'), 'titlebar-status disconnected');
      assert.equal(await page.textContent('#titlebar-status-text'), 'Verbindung wird getrennt...');
    }));

  pageTest('choosing light switches the design, stores it and says so', () =>
    withFreshPage(rig, async (page) => {
      await openSettings(page);
      await page.selectOption('#setting-theme', 'light');
      assert.deepEqual(await rootState(page), { lang: 'en', dir: 'ltr', theme: 'light', themeColor: '#f0f2f8' });
      await waitForToast(page, 'Theme: Light');
      assert.equal((await storedItems(page)).quillon_theme, 'light');
      // Past the colour transition, however long the machine takes to run it.
      await page.evaluate(() => Promise.all(document.body.getAnimations().map((animation) => animation.finished)));
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(240, 242, 248)');
      await reloadWithStorage(page, { quillon_theme: 'light' });
      assert.equal((await rootState(page)).theme, 'light');
      assert.equal(await page.inputValue('#setting-theme'), 'light');
    }));

  pageTest('the theme notice uses the current language', () =>
    withFreshPage(rig, async (page) => {
      await callInPage(page, 'setLanguage', ['vi']);
      await openSettings(page);
      await page.selectOption('#setting-theme', 'light');
      await waitForToast(page, 'Giao diện: Sáng');
      assert.deepEqual(await toastTexts(page), ['Giao diện: Sáng']);
    }));

  pageTest('"system" follows the colour scheme live; a fixed choice does not', () =>
    withFreshPage(rig, async (page) => {
      await openSettings(page);
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.selectOption('#setting-theme', 'system');
      assert.equal((await rootState(page)).theme, 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      assert.equal((await rootState(page)).themeColor, '#f0f2f8');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await page.selectOption('#setting-theme', 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      // A change of the colour scheme reaches the page's listeners before its next frames.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal((await rootState(page)).theme, 'dark');
    }));

  pageTest('a stored theme outside the three counts as absent; a stored "system" applies at start', () =>
    withFreshPage(rig, async (page) => {
      await reloadWithStorage(page, { quillon_theme: 'blue' });
      assert.equal((await rootState(page)).theme, 'dark');
      assert.equal(await page.inputValue('#setting-theme'), 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await reloadWithStorage(page, { quillon_theme: 'system' });
      assert.equal((await rootState(page)).theme, 'light');
      assert.equal(await page.inputValue('#setting-theme'), 'system');
    }));
});
