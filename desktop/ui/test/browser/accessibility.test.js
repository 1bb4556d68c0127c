// What a screen reader finds on the main screens: an audit by axe-core (the
// pinned package) of the sign-in screen, the dashboard, the settings page
// and the payment dialog, each as a user sees it, finds nothing critical
// (controls without an accessible name above all).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { showAppArea, withFreshPage } from '../support/main-page.js';
import { startPageRig } from '../support/page-rig.js';

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

/**
 * The critical findings of an audit of the page as it is now: the rule and
 * the elements it found.
 * @param {import('playwright-core').Page} page
 */
async function criticalFindings(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  return page.evaluate(async () => {
    const result = await /** @type {any} */ (window).axe.run(document, { resultTypes: ['violations'] });
    return /** @type {{ id: string, impact: string, nodes: { target: string[] }[] }[]} */ (result.violations)
      .filter((v) => v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

describe('accessibility of the main screens', () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig();
  });
  after(() => rig?.close());

  test('sign-in, dashboard, settings and the payment dialog: no critical finding', () =>
    withFreshPage(rig, async (page) => {
      assert.deepEqual(await criticalFindings(page), [], 'the sign-in screen');
      await showAppArea(page);
      await page.click('.nav-item[data-page="dashboard"]');
      assert.deepEqual(await criticalFindings(page), [], 'the dashboard');
      await page.click('.nav-item[data-page="settings"]');
      assert.deepEqual(await criticalFindings(page), [], 'the settings page');
      await page.click('.nav-item[data-page="marketplace"]');
      await page.evaluate(() => /** @type {any} */ (window).openPaymentModal('4', 'Pro', 5900, false, 199000, 799));
      await page.locator('#mp-payment-modal').waitFor({ state: 'visible' });
      assert.deepEqual(await criticalFindings(page), [], 'the payment dialog');
    }));
});
