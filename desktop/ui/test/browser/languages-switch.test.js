// Switching the language at run time: every marked text, placeholder and
// tooltip takes the new language's text (English where it has none) at once,
// without a reload; no visible text stays English where the language has its
// own, and nothing shows a bare key. In Arabic and Hebrew, English texts,
// names and numbers keep their own direction on the screen.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import english from '../../src/i18n/en.js';
import { languageList, loadDictionary } from '../../src/i18n/index.js';
import { FIXTURE_PASSWORD, FIXTURE_SERVER_PAGE, FIXTURE_USER, serverRoutes } from '../support/fixture-backend.js';
import { openAdvancedPanel, openSettings, showAppArea, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { pauseClockAt } from '../support/clock.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';

/**
 * What the page shows against what the language asks for: the marked
 * elements and attributes that differ, bare keys anywhere, and visible texts
 * left in English although the language translates every key of that text.
 * @param {import('playwright-core').Page} page
 * @param {Record<string, string>} dictionary
 */
function mismatches(page, dictionary) {
  return page.evaluate(
    ([dictionary, english]) => {
      const expected = (/** @type {string} */ key) => dictionary[key] || english[key] || null;
      const wrong = [];
      for (const [attribute, read] of /** @type {const} */ ([
        ['data-i18n', (/** @type {Element} */ e) => e.textContent],
        ['data-i18n-placeholder', (/** @type {Element} */ e) => e.getAttribute('placeholder')],
        ['data-i18n-title', (/** @type {Element} */ e) => e.getAttribute('title')],
      ])) {
        for (const element of document.querySelectorAll(`[${attribute}]`)) {
          const key = /** @type {string} */ (element.getAttribute(attribute));
          const want = expected(key);
          if (want !== null && read(element) !== want) wrong.push(`${attribute}=${key}: "${read(element)}", not "${want}"`);
        }
      }
      /** English text to the keys that have it. */
      const keysOf = new Map();
      for (const [key, text] of Object.entries(english)) keysOf.set(text, [...(keysOf.get(text) ?? []), key]);
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = (node.textContent ?? '').trim();
        if (!text) continue;
        if (Object.hasOwn(english, text)) wrong.push(`bare key ${text}`);
        const holder = /** @type {HTMLElement} */ (node.parentElement);
        const visible = holder.getClientRects().length > 0 && getComputedStyle(holder).visibility !== 'hidden';
        const keys = keysOf.get(text);
        if (visible && keys && keys.every((/** @type {string} */ k) => dictionary[k] && dictionary[k] !== text)) {
          wrong.push(`visible "${text}" stays English (${keys.join(', ')})`);
        }
      }
      for (const element of document.querySelectorAll('[placeholder], [title]')) {
        for (const value of [element.getAttribute('placeholder'), element.getAttribute('title')]) {
          if (value && Object.hasOwn(english, value)) wrong.push(`bare key ${value} in an attribute`);
        }
      }
      return wrong;
    },
    [dictionary, english],
  );
}

/** The paused clock of the pages whose toasts are measured. */
const START = new Date('2026-03-05T12:00:00Z');

describe('switching the language at run time', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('every language, chosen in the settings select, replaces every text at once, without a reload', () =>
    withFreshPage(rig, async (page) => {
      await openSettings(page);
      await page.evaluate(() => {
        /** @type {any} */ (window).loadedOnce = true;
      });
      for (const { code } of [...languageList.filter((l) => l.code !== 'en'), { code: 'en' }]) {
        await page.selectOption('#setting-language', code);
        await page.waitForFunction((c) => document.documentElement.lang === c, code);
        const dictionary = await loadDictionary(code);
        assert.deepEqual(await mismatches(page, dictionary), [], code);
        assert.equal(await page.textContent('#titlebar-status-text'), dictionary['titlebar.disconnected'] || english['titlebar.disconnected'], code);
      }
      assert.equal(await page.evaluate(() => /** @type {any} */ (window).loadedOnce), true, 'the page was loaded again');
    }));

  pageTest('toasts sit at the foot of the sidebar: on the left in English, on the right in Arabic', () =>
    withFreshPage(rig, async (page) => {
      await openSettings(page);
      const width = /** @type {{ width: number }} */ (page.viewportSize()).width;
      for (const [code, theme, onLeft] of /** @type {const} */ ([['en', 'light', true], ['ar', 'dark', false]])) {
        await page.selectOption('#setting-language', code);
        // The dictionary loads first: the theme's toast is in the new language.
        await page.waitForFunction((c) => document.documentElement.lang === c, code);
        await page.selectOption('#setting-theme', theme);
        await page.locator('#toast-container .toast').last().waitFor();
        // Measured once it has slid in.
        await page.waitForFunction(() => document.querySelector('#toast-container .toast:last-child')?.getAnimations().length === 0);
        const toast = await page.locator('#toast-container .toast').last().boundingBox();
        assert.ok(toast);
        assert.equal(toast.x + toast.width / 2 < width / 2, onLeft, `${code}: toast at ${toast.x}, ${toast.width} wide`);
        assert.ok(toast.x >= 0 && toast.x + toast.width <= width, `${code}: the toast leaves the window`);
      }
      assert.equal((await toastTexts(page)).at(-1), 'المظهر: داكن');
    }, { beforeLoad: (page) => pauseClockAt(page.clock, START) }));

  pageTest('toasts are opaque and never cover the status panel or the mode pills, in either direction', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      await openAdvancedPanel(page);
      await page.evaluate(() => {
        /** @type {HTMLElement} */ (document.getElementById('vpn-status-panel')).style.display = 'block';
      });
      for (const code of ['en', 'ar']) {
        await switchTo(page, code);
        await page.evaluate(() => {
          document.getElementById('toast-container')?.replaceChildren();
          const long = 'The VPN service is not running or cannot be reached.';
          for (const kind of ['success', 'error', 'info', 'error']) /** @type {any} */ (window).toast(`${kind}: ${long}`, kind);
        });
        await page.waitForFunction(() => [...document.querySelectorAll('#toast-container .toast')].every((t) => t.getAnimations().length === 0));
        const found = await page.evaluate(() => {
          const covered = ['vpn-status-panel', 'home-vpn-mode-selector', 'home-routing-mode-selector'];
          return [...document.querySelectorAll('#toast-container .toast')].map((toast) => {
            const t = toast.getBoundingClientRect();
            return {
              background: getComputedStyle(toast).backgroundColor,
              overlaps: covered.filter((id) => {
                const r = /** @type {Element} */ (document.getElementById(id)).getBoundingClientRect();
                return r.width > 0 && t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom;
              }),
            };
          });
        });
        assert.equal(found.length, 4, code);
        for (const { background, overlaps } of found) {
          assert.deepEqual(overlaps, [], `${code}: a toast covers ${overlaps.join(', ')}`);
          assert.match(background, /^rgb\(/, `${code}: the toast's own colour is ${background}, not opaque`);
        }
      }
    }, { beforeLoad: (page) => pauseClockAt(page.clock, START) }));

  /**
   * Switches the page's language through its main module.
   * @param {import('playwright-core').Page} page
   * @param {string} code
   */
  const switchTo = (page, code) =>
    page.evaluate(async (c) => {
      const main = await import(/** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]')).src);
      await main.setLanguage(c);
    }, code);

  /**
   * Where parts of an element's text stand on the screen: the left edge of
   * each part, in the order given, and whether the element reads left to
   * right.
   * @param {import('playwright-core').Locator} locator
   * @param {string[]} parts texts inside the element, each found once
   */
  const onScreen = (locator, parts) =>
    locator.evaluate((element, wanted) => {
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      const nodes = /** @type {Node[]} */ ([]);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
      const left = (/** @type {string} */ part) => {
        for (const node of nodes) {
          const at = (node.textContent ?? '').indexOf(part);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + part.length);
          return range.getBoundingClientRect().left;
        }
        return NaN;
      };
      return { x: wanted.map(left), ltr: element.matches(':dir(ltr)') };
    }, parts);

  for (const code of ['ar', 'he']) {
    pageTest(`${code}: an English text standing in for a missing one reads left to right, its "!" at its end`, () =>
      withFreshPage(rig, async (page) => {
        await openSettings(page);
        await switchTo(page, code);
        const hint = page.locator('[data-i18n="settings.referral_desc"]');
        assert.equal(await hint.textContent(), english['settings.referral_desc']);
        const shown = await onScreen(hint, ['Share', '!']);
        assert.ok(shown.ltr, `${code}: the English text takes its own direction`);
        assert.ok(shown.x[1] > shown.x[0], `${code}: "!" right of "Share": ${shown.x}`);
        await switchTo(page, 'en');
        assert.equal(await hint.getAttribute('dir'), null);
      }));
  }

  for (const code of ['ar', 'he']) {
    pageTest(`${code}: counts with units, prices per period and the DNS pair read in order; list markers stay with their lines`, () =>
      withFreshPage(rig, async (page) => {
        await showAppArea(page);
        await switchTo(page, code);
        await page.click('.nav-item[data-page="marketplace"]');
        const tokens = page.locator('.mp-plan-features li').filter({ hasText: '30 tokens' }).first();
        await tokens.waitFor();
        const [count, unit, slash] = (await onScreen(tokens, ['30', 'tokens', '/'])).x;
        assert.ok(count < unit, `${code}: "30 tokens" reads left to right: ${[count, unit]}`);
        assert.ok(slash < count, `${code}: the period follows the count, to its left: ${[slash, count]}`);
        const devices = page.locator('.mp-plan-features li').filter({ hasText: /^\S*1 devices/ }).first();
        const [number, word] = (await onScreen(devices, ['1', 'devices'])).x;
        assert.ok(number < word, `${code}: "1 devices" reads left to right: ${[number, word]}`);
        const price = page.locator('.mp-plan-price').filter({ hasText: '$7.99' }).first();
        const [dollar, period] = (await onScreen(price, ['$7.99', '/'])).x;
        assert.ok(period < dollar, `${code}: the period after the price, to its left: ${[period, dollar]}`);

        await page.click('.nav-item[data-page="settings"]');
        const dns = page.locator('.setting-value').filter({ hasText: '8.8.8.8' });
        const [first, second] = (await onScreen(dns, ['1.1.1.1', '8.8.8.8'])).x;
        assert.ok(first < second, `${code}: the resolvers in their order: ${[first, second]}`);
        const items = await page.$$eval('.protocol-list li', (lis) => lis.map((li) => {
          const range = document.createRange();
          range.selectNodeContents(li);
          const text = range.getBoundingClientRect();
          const box = li.getBoundingClientRect();
          return { text: li.textContent, gap: box.right - text.right, side: getComputedStyle(li).direction };
        }));
        for (const item of items) {
          assert.equal(item.side, 'rtl', `${code}: the marker of "${item.text}" is on the list's side`);
          assert.ok(item.gap < 4, `${code}: "${item.text}" ends ${item.gap} px away from its marker`);
        }
        const [vless, reality] = (await onScreen(page.locator('.protocol-list li').first(), ['VLESS', 'Reality'])).x;
        assert.ok(vless < reality, `${code}: "VLESS + Reality" reads left to right`);
      }));
  }

  pageTest('ar and he: the greeting after a sign-in, in the language\'s punctuation or English, with the name in its own direction', async () => {
    for (const [code, text] of [['ar', 'مرحبًا بعودتك، \u2068Ann\u2069!'], ['he', 'Welcome back, \u2068Ann\u2069!']]) {
      await withFreshPage(rig, async (page) => {
        await switchTo(page, code);
        await page.fill('#login-email', FIXTURE_USER.email);
        await page.fill('#login-password', FIXTURE_PASSWORD);
        await page.click('#login-btn');
        await waitForToast(page, text);
        const message = page.locator('#toast-container .toast-message').last();
        const [greeting, name, end] = (await onScreen(message, [code === 'ar' ? 'مرحبًا' : 'Welcome', 'Ann', '!'])).x;
        if (code === 'ar') assert.ok(end < name && name < greeting, `ar: right to left, greeting, name, "!": ${[greeting, name, end]}`);
        else assert.ok(greeting < name && name < end, `he: the English greeting left to right: ${[greeting, name, end]}`);
        // On the paused clock the toast stays for as long as it is measured.
      }, { beforeLoad: (page) => pauseClockAt(page.clock, START) });
    }
  });

  pageTest('ar: a server group\'s header keeps the country with its flag and the number apart from the words', () =>
    withFreshPage(rig, async (page) => {
      for (const [key, route] of Object.entries(serverRoutes(FIXTURE_SERVER_PAGE))) rig.backend.route(key, route);
      await showAppArea(page);
      await switchTo(page, 'ar');
      await page.click('.nav-item[data-page="servers"]');
      const header = page.locator('#server-list-content .server-country-header').filter({ hasText: 'JP' });
      await header.waitFor();
      assert.equal(await header.textContent(), '🇯🇵 JP — 2 من الخوادم');
      const [flag, country, count, words] = (await onScreen(header, ['🇯🇵', 'JP', '2', 'من'])).x;
      assert.ok(flag < country, `the flag stays left of its country code: ${[flag, country]}`);
      assert.ok(words < count && count < flag, `read from the right: country, number, words: ${[flag, count, words]}`);
    }));

  pageTest('the dashboard and the sign-in screen follow a switch too', () =>
    withFreshPage(rig, async (page) => {
      const dashboard = page.locator('.nav-item[data-page="dashboard"]');
      for (const code of ['ar', 'th', 'en']) {
        await page.evaluate(async (c) => {
          const main = await import(/** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]')).src);
          await main.setLanguage(c);
        }, code);
        const dictionary = await loadDictionary(code);
        // The sign-in screen first, then the dashboard behind it.
        assert.deepEqual(await mismatches(page, dictionary), [], `${code}, sign-in`);
        await openSettings(page);
        await dashboard.click();
        assert.deepEqual(await mismatches(page, dictionary), [], `${code}, dashboard`);
        await page.evaluate(() => {
          /** @type {HTMLElement} */ (document.getElementById('login-screen')).style.display = '';
          /** @type {HTMLElement} */ (document.getElementById('app')).style.display = 'none';
        });
      }
    }));
});
