// The marketplace page against the fixture backend, in a plain browser and
// with the stand-in desktop program: the banner, the cards in list order with
// their pills, tags, prices and buttons, the built-in tiers when the plan list
// fails, the yearly switch and a language change keeping the current plan,
// a card button handing its plan's values to the payment, sign-out emptying
// the page, and hostile backend texts staying texts.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { FIXTURE_SUBSCRIPTION, ok, plansRoute } from '../support/fixture-backend.js';
import { assertNothingInjected, clickEveryButton, INJECTION_PAYLOADS } from '../support/injection.js';
import { showAppArea, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { WAIT_MS } from '../support/wait.js';

/** @typedef {import('playwright-core').Page} Page */

const MODES = [
  ['plain browser', undefined],
  ['desktop program', { get_system_info: () => ({ os: 'windows', arch: 'x86_64', app_version: '1.4.2' }) }],
];

/**
 * Shows the marketplace and waits until the load it starts has rendered: the
 * grid shows the loading text from the start of a load until its end.
 * @param {Page} page
 * @param {import('../support/fixture-backend.js').FixtureBackend} backend
 */
async function openMarketplace(page, backend) {
  await showAppArea(page);
  const asked = backend.requestsOf('/plans').length;
  await page.click('.nav-item[data-page="marketplace"]');
  const deadline = Date.now() + WAIT_MS;
  while (backend.requestsOf('/plans').length === asked) {
    if (Date.now() > deadline) throw new Error('the marketplace did not ask for the plans');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await page.waitForFunction(() => document.querySelector('#mp-pricing-grid .mp-loading') === null);
}

/**
 * Sets the yearly switch as a click on it does.
 * @param {Page} page
 * @param {boolean} yearly
 */
function setYearly(page, yearly) {
  return page.evaluate((on) => {
    const toggle = /** @type {HTMLInputElement} */ (document.getElementById('mp-yearly-toggle'));
    toggle.checked = on;
    toggle.dispatchEvent(new Event('change', { bubbles: true }));
  }, yearly);
}

/**
 * The cards as the user sees them.
 * @param {Page} page
 */
function cards(page) {
  return page.$$eval('#mp-pricing-grid .mp-plan-card', (list) =>
    list.map((card) => {
      const button = /** @type {HTMLButtonElement} */ (card.querySelector('.mp-plan-cta'));
      return {
        name: card.querySelector('.mp-plan-name')?.textContent,
        classes: card.className,
        pill: card.querySelector('.mp-current-pill')?.textContent ?? null,
        tag: card.querySelector('.mp-popular-tag')?.textContent ?? null,
        desc: card.querySelector('.mp-plan-desc')?.textContent,
        price: card.querySelector('.mp-plan-price')?.textContent,
        others: card.querySelector('.mp-plan-others')?.textContent ?? null,
        features: [...card.querySelectorAll('.mp-plan-features li')].map((li) => li.textContent),
        button: `${button.className}${button.disabled ? ' disabled' : ''}: ${button.textContent}`,
      };
    }),
  );
}

/** @param {Page} page */
const banner = (page) =>
  page.evaluate(() => ({
    active: document.getElementById('mp-sub-banner')?.classList.contains('active'),
    plan: document.getElementById('mp-current-plan')?.textContent,
    expires: document.getElementById('mp-plan-expires')?.textContent,
  }));

/**
 * Records the payment modal's calls instead of opening it.
 * @param {Page} page
 */
function recordPayments(page) {
  return page.evaluate(async () => {
    const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
    const main = await import(script.src);
    const calls = /** @type {unknown[][]} */ ([]);
    /** @type {any} */ (window).__payments = calls;
    main.provideFeatures({ openPaymentModal: (/** @type {unknown[]} */ ...args) => calls.push(args) });
  });
}

/** @param {Page} page */
const payments = (page) => page.evaluate(() => /** @type {any} */ (window).__payments);

/** @param {Page} page @param {string} language */
async function switchLanguage(page, language) {
  const outcome = await callInPage(page, 'setLanguage', [language]);
  assert.ok(outcome.ok, JSON.stringify(outcome));
}

describe('marketplace', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  for (const [mode, desktop] of MODES) {
    describe(String(mode), { concurrency: true }, () => {
      const withPage = (/** @type {(page: Page) => Promise<void>} */ body, expectedConsoleErrors = /** @type {RegExp[]} */ ([])) =>
        withFreshPage(rig, body, { desktop: /** @type {any} */ (desktop), expectedConsoleErrors });

      pageTest('the backend list: active plans in order, current plan, pills, prices and buttons', () =>
        withPage(async (page) => {
          await openMarketplace(page, rig.backend);
          assert.deepEqual(await banner(page), { active: true, plan: '✅ Pro', expires: `Expires: ${new Date('2030-01-01T00:00:00Z').toLocaleDateString('en-US')}` });
          const shown = await cards(page);
          assert.deepEqual(shown.map((c) => c.name), ['Free', 'Starter', 'Pro', 'Max']);
          assert.deepEqual(shown.map((c) => c.button), [
            'mp-plan-cta secondary disabled: Free',
            'mp-plan-cta secondary: Buy Now',
            'mp-plan-cta current disabled: ✅ Current Plan',
            'mp-plan-cta secondary: ⬆️ Upgrade',
          ]);
          assert.deepEqual(shown.map((c) => c.pill), [null, null, '🏷️ Active Plan', null]);
          // "Pro" is the English name of the fourth tier: the recommended plan.
          assert.deepEqual(shown.map((c) => c.tag), [null, null, '⭐ Popular', null]);
          assert.equal(shown[2].classes, 'mp-plan-card popular current-plan');
          assert.deepEqual(shown.map((c) => c.price), ['Free/month', '$3.99/month', '$7.99/month', '$39.99/month']);
          // The list's own rates: 3.99 dollars at 7.2 yuan would be 28.73, but the plan has its yuan price.
          assert.deepEqual(shown.map((c) => c.others), [null, '≈ ¥29', '≈ ¥59', '≈ ¥299']);
          assert.deepEqual(shown[1].features, ['100 tokens / month', '3 devices', '', 'Global acceleration servers', '24/7 Support']);
          assert.deepEqual(shown[3].features.slice(0, 2), ['∞ Unlimited / month', '10 devices']);
          assert.equal(shown[2].features[2], 'gpt-4o-mini, claude-3.5-sonnet');
          assert.equal(shown[2].desc, 'For every day');
          const rates = await page.evaluate(() => /** @type {any} */ (window).__exchangeRates);
          assert.deepEqual(rates, { base: 'USD', rates: { VND: 25000, CNY: 7.2 } });
        }));

      pageTest('yearly and a language change keep the current plan', () =>
        withPage(async (page) => {
          await openMarketplace(page, rig.backend);
          await setYearly(page, true);
          let shown = await cards(page);
          assert.deepEqual(shown.map((c) => c.price), ['Free/year', '$35.91/year', '$71.91/year', '$359.91/year']);
          assert.deepEqual(shown.map((c) => c.button.split(': ')[1]), ['Free', 'Buy Now', '✅ Current Plan', '⬆️ Upgrade']);
          assert.equal(shown[2].pill, '🏷️ Active Plan');
          await switchLanguage(page, 'vi');
          shown = await cards(page);
          assert.deepEqual(shown.map((c) => c.name), ['Free', 'Starter', 'Chuyên nghiệp', 'Max']);
          // Starter has no dong price: 35.91 dollars at the list's 25,000.
          assert.deepEqual(shown.slice(1).map((c) => [c.price?.replace(/\/.*$/, ''), c.others]), [
            ['897.750₫', '≈ $35.91 · ¥261'],
            ['1.791.000₫', '≈ $71.91 · ¥531'],
            ['8.991.000₫', '≈ $359.91 · ¥2691'],
          ]);
          assert.equal(shown[2].desc, 'Hằng ngày');
          assert.equal((await banner(page)).plan, '✅ Chuyên nghiệp');
          assert.ok(shown[2].pill?.startsWith('🏷️ '));
          assert.ok(shown[2].classes.includes('current-plan'));
          await switchLanguage(page, 'zh-CN');
          shown = await cards(page);
          assert.equal(shown[2].name, '专业版');
          assert.deepEqual([shown[1].price?.replace(/\/.*$/, ''), shown[1].others], ['¥261', '≈ $35.91']);
        }));

      pageTest('a card button hands its plan to the payment; disabled ones do nothing', () =>
        withPage(async (page) => {
          await openMarketplace(page, rig.backend);
          await recordPayments(page);
          await setYearly(page, true);
          assert.equal(await clickEveryButton(page, '#mp-pricing-grid'), 4);
          assert.deepEqual(await payments(page), [
            ['2', 'Starter', 2900, true, 0, 399],
            ['6', 'Max', 29900, true, 999000, 3999],
          ]);
        }));

      pageTest('without the plan list: the eight built-in tiers', () =>
        withPage(async (page) => {
          rig.backend.failNext('/plans', 'reset');
          rig.backend.failNext('/plans', 'reset');
          rig.backend.failNext('/subscriptions/current', { status: 500 });
          rig.backend.failNext('/subscriptions/current', { status: 500 });
          await openMarketplace(page, rig.backend);
          assert.deepEqual(await banner(page), { active: false, plan: 'No active plan', expires: '' });
          const shown = await cards(page);
          assert.equal(shown.length, 8);
          assert.deepEqual(shown.map((c) => c.tag !== null), [false, false, false, true, false, false, false, false]);
          assert.equal(shown[0].button, 'mp-plan-cta secondary disabled: Free');
          assert.equal(shown[0].price, 'Free/month');
          assert.deepEqual(shown.slice(1).map((c) => c.button.split(': ')[1]), Array(7).fill('Buy Now'));
          assert.equal(shown[3].button, 'mp-plan-cta primary: Buy Now');
          assert.deepEqual([shown[1].price, shown[1].others], ['$3.99/month', '≈ ¥29']);
          rig.backend.clearFailures();
        }, [/\[API\] GET .*\/plans failed/]));

      pageTest('a list of inactive plans leaves the grid empty', () =>
        withPage(async (page) => {
          rig.backend.route('GET /plans', () => ({ envelope: ok({ plans: [{ id: 3, name: 'Old', is_active: false }] }) }));
          try {
            await openMarketplace(page, rig.backend);
            assert.deepEqual(await cards(page), []);
          } finally {
            rig.backend.route('GET /plans', plansRoute);
          }
        }));

      pageTest('the bare subscription shape: Plan, plan_id and end_date', () =>
        withPage(async (page) => {
          rig.backend.route('GET /subscriptions/current', () => ({
            envelope: ok({ status: 'active', Plan: { id: 99, name: 'Legacy name' }, plan_id: 2, end_date: '2031-06-30T00:00:00Z' }),
          }));
          try {
            await openMarketplace(page, rig.backend);
            assert.deepEqual(await banner(page), { active: true, plan: '✅ Legacy name', expires: `Expires: ${new Date('2031-06-30T00:00:00Z').toLocaleDateString('en-US')}` });
            const shown = await cards(page);
            assert.deepEqual(shown.map((c) => c.pill !== null), [false, true, false, false]);
            assert.deepEqual(shown.map((c) => c.button.split(': ')[1]), ['Free', '✅ Current Plan', '⬆️ Upgrade', '⬆️ Upgrade']);
            assert.equal(shown[2].button, 'mp-plan-cta primary: ⬆️ Upgrade');
          } finally {
            rig.backend.route('GET /subscriptions/current', () => ({ envelope: ok({ subscription: FIXTURE_SUBSCRIPTION }) }));
          }
        }));

      pageTest('sign-out empties the banner and forgets the current plan', () =>
        withPage(async (page) => {
          await openMarketplace(page, rig.backend);
          await page.evaluate(() => /** @type {any} */ (window).handleLogout());
          assert.deepEqual(await banner(page), { active: false, plan: 'No active plan', expires: '' });
          assert.deepEqual(await cards(page), []);
          // Another account without a plan: no card keeps the old pill.
          rig.backend.failNext('/subscriptions/current', { status: 401 });
          await page.evaluate(() => /** @type {any} */ (window).loadMarketplacePlans());
          await page.locator('#mp-pricing-grid .mp-plan-card').first().waitFor({ state: 'attached' });
          const shown = await cards(page);
          assert.deepEqual(shown.map((c) => c.pill), [null, null, null, null]);
          assert.deepEqual(shown.map((c) => c.button.split(': ')[1]), ['Free', 'Buy Now', 'Buy Now', 'Buy Now']);
        }));

      pageTest('hostile backend texts stay texts, and every button is safe to click', () =>
        withPage(async (page) => {
          const payloads = Object.values(INJECTION_PAYLOADS);
          const hostile = payloads.map((text, i) => ({
            id: text, name: text, name_vi: text, name_zh: text, description: text, description_vi: text, description_zh: text,
            price_cents: 100 + i, price_cny: 0, price_vnd: 0, ai_tokens_monthly: 10, max_devices: 2,
            ai_models_allowed: JSON.stringify([text, 'm']), is_active: true, sort_order: i,
          }));
          rig.backend.route('GET /plans', () => ({ envelope: ok({ plans: hostile }) }));
          rig.backend.route('GET /subscriptions/current', () => ({
            envelope: ok({ subscription: { status: 'active', plan: { id: payloads[0], name: payloads[1] }, current_period_end: payloads[2] } }),
          }));
          try {
            await recordPayments(page);
            for (const language of ['en', 'vi', 'zh-CN']) {
              await switchLanguage(page, language);
              await openMarketplace(page, rig.backend);
              const shown = await cards(page);
              assert.equal(shown.length, payloads.length);
              assert.deepEqual(shown.map((c) => c.name), payloads);
              assert.deepEqual(shown.map((c) => c.desc), payloads);
              assert.equal((await banner(page)).plan, `✅ ${payloads[1]}`);
              assert.ok(shown[0].pill?.startsWith('🏷️ '));
              await clickEveryButton(page, '#page-marketplace');
              await assertNothingInjected(page, '#page-marketplace');
            }
            const paid = await payments(page);
            assert.equal(paid.length, (payloads.length - 1) * 3);
            assert.deepEqual(paid.slice(0, payloads.length - 1).map((/** @type {unknown[]} */ p) => p[0]), payloads.slice(1));
            assert.ok(!rig.site.requested.some((path) => path.includes('injected')), rig.site.requested.join(' '));
          } finally {
            rig.backend.route('GET /plans', plansRoute);
            rig.backend.route('GET /subscriptions/current', () => ({ envelope: ok({ subscription: FIXTURE_SUBSCRIPTION }) }));
          }
        }));
    });
  }
});
