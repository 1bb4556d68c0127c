// The signed-in dashboard, disconnected and untouched, draws nothing new:
// over a minute of the page's clock, which holds an unread check whose count
// did not change, no animation runs, no element changes, and neither style
// nor layout is worked out again. Whatever repaints an idle window every
// second (an endless animation, a timer that writes on each tick, a check
// that writes its unchanged answer) shows here.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { UNREAD_PERIOD_MS } from '../../src/features/support-chat/chat.js';
import { signIn, startChatRig } from '../support/chat-pages.js';
import { pauseClockAt } from '../support/clock.js';
import { advance, settle, trackRequests } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

const START = new Date('2026-03-05T12:00:00Z');
/**
 * Waits for the animations that end to end; answers those that never do.
 * @param {Page} page
 */
function endlessAfterTheRest(page) {
  return page.evaluate(async () => {
    const endless = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity);
    await Promise.all(document.getAnimations().filter((a) => !endless.includes(a)).map((a) => a.finished.catch(() => null)));
    return endless.map((a) => {
      const target = /** @type {Element | null} */ (/** @type {KeyframeEffect} */ (a.effect).target);
      return `${/** @type {CSSAnimation} */ (a).animationName ?? '?'} on ${target?.id || target?.className || '?'}`;
    });
  });
}

/**
 * The style and layout passes the page has made so far, after working out
 * whatever is pending.
 * @param {import('playwright-core').CDPSession} cdp
 * @param {Page} page
 */
async function passes(cdp, page) {
  await page.evaluate(() => document.body.getBoundingClientRect());
  const { metrics } = await cdp.send('Performance.getMetrics');
  const of = (/** @type {string} */ name) => metrics.find((m) => m.name === name)?.value;
  return { style: of('RecalcStyleCount'), layout: of('LayoutCount') };
}

describe('the idle dashboard', () => {
  /** @type {Awaited<ReturnType<typeof startChatRig>>} */
  let rig;
  before(async () => {
    rig = await startChatRig();
  });
  after(() => rig?.close());

  test('disconnected: a minute with an unchanged unread check changes nothing and works out nothing again', () =>
    rig.withChatPage(async (page) => {
      rig.chat.unread = 2;
      await signIn(page);
      await settle(page);
      // The first check draws the badge: a change, not idle.
      await advance(page, UNREAD_PERIOD_MS);
      assert.equal(await page.$eval('#support-nav-badge', (b) => b.textContent), '2');
      assert.deepEqual(await endlessAfterTheRest(page), []);

      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      await page.evaluate(() => {
        const seen = /** @type {string[]} */ ([]);
        Object.assign(window, { idleChanges: seen });
        new MutationObserver((records) => records.forEach((r) => {
          const target = /** @type {Element} */ (r.target.nodeType === 1 ? r.target : r.target.parentElement);
          seen.push(`${r.type} ${r.attributeName ?? ''} on ${target?.id || target?.className || target?.nodeName}`);
        })).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
      });
      const checks = rig.rig.backend.requestsOf('/support/unread').length;
      const first = await passes(cdp, page);

      await advance(page, UNREAD_PERIOD_MS);

      const last = await passes(cdp, page);
      assert.equal(rig.rig.backend.requestsOf('/support/unread').length, checks + 1, 'the minute holds one unread check');
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).idleChanges), []);
      assert.deepEqual(await endlessAfterTheRest(page), []);
      assert.deepEqual(last, first);
      await cdp.detach();
    }, { beforeLoad: async (page) => {
      await trackRequests(page);
      await pauseClockAt(page.clock, START);
    } }),
  );
});
