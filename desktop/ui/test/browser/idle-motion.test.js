// An idle main page draws nothing new: every decorative animation plays
// once when its state is entered and then rests, so the web view stops
// repainting. Only the busy states (connecting, a loading button) move
// for as long as they last.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { showAppArea, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { WAIT_MS } from '../support/wait.js';

/**
 * The animations still running, with what they animate.
 * @param {import('playwright-core').Page} page
 */
function runningAnimations(page) {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((animation) => animation.playState === 'running')
      .map((animation) => {
        const effect = /** @type {KeyframeEffect} */ (animation.effect);
        const target = /** @type {Element | null} */ (effect?.target ?? null);
        return `${/** @type {CSSAnimation} */ (animation).animationName ?? '?'} on ${target?.id || target?.className || '?'}`;
      }),
  );
}

/**
 * @param {import('playwright-core').Page} page
 * @param {Record<string, unknown>} update
 */
async function enter(page, update) {
  assert.equal((await callInPage(page, 'updateAppState', [update])).ok, true);
  assert.equal((await callInPage(page, 'setLanguage', ['en'])).ok, true);
}

/** Longest one-shot decorative animation, with its delay, plus a margin. */
const SETTLE_MS = 2_600;

/**
 * Waits until every animation that plays a finite number of times has
 * ended, those a finished one starts included, and checks that none of
 * them lasts longer than SETTLE_MS by its own timing; an endless one is
 * left to the assertions. Bounded by the tests' wait bound.
 * @param {import('playwright-core').Page} page
 */
async function oneShotAnimationsEnd(page) {
  const longest = await page.evaluate(async (limitMs) => {
    const end = Date.now() + limitMs;
    /** @type {Record<string, number>} */
    const lengths = {};
    for (;;) {
      const oneShot = document
        .getAnimations()
        .filter((animation) => animation.playState !== 'finished' && animation.effect?.getComputedTiming().iterations !== Infinity);
      for (const animation of oneShot) {
        lengths[/** @type {CSSAnimation} */ (animation).animationName ?? '?'] = Number(animation.effect?.getComputedTiming().endTime);
      }
      if (oneShot.length === 0 || Date.now() > end) return lengths;
      const bound = new Promise((resolve) => setTimeout(resolve, Math.max(0, end - Date.now())));
      await Promise.race([Promise.all(oneShot.map((animation) => animation.finished.catch(() => undefined))), bound]);
    }
  }, WAIT_MS);
  const tooLong = Object.entries(longest).filter(([, ms]) => !(ms <= SETTLE_MS));
  assert.deepEqual(tooLong, [], `one-shot animations longer than ${SETTLE_MS} ms`);
}

/** @type {[string, (page: import('playwright-core').Page) => Promise<void>][]} */
const IDLE_SCREENS = [
  ['sign-in screen', async () => {}],
  ['dashboard, disconnected', async (page) => {
    await showAppArea(page);
    await enter(page, { vpnState: 'disconnected' });
  }],
  ['dashboard, connected, with the mini card', async (page) => {
    await showAppArea(page);
    await page.evaluate(() => {
      const card = document.createElement('div');
      card.className = 'sidebar-vpn-mini';
      card.id = 'sidebar-vpn-mini';
      document.querySelector('.sidebar')?.appendChild(card);
    });
    await enter(page, { vpnState: 'connected', connectedAt: Date.now() });
  }],
];

describe('idle motion', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  for (const [name, reach] of IDLE_SCREENS) {
    pageTest(`${name}: every animation has ended after the state change`, () =>
      withFreshPage(rig, async (page) => {
        await reach(page);
        await oneShotAnimationsEnd(page);
        assert.deepEqual(await runningAnimations(page), []);
      }),
    );
  }

  pageTest('connecting keeps its spinner while it lasts, and it stops with it', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      await enter(page, { vpnState: 'connecting' });
      await oneShotAnimationsEnd(page);
      const busy = await runningAnimations(page);
      assert.ok(busy.some((line) => line.startsWith('spin ')), busy.join(', '));
      await enter(page, { vpnState: 'connected', connectedAt: Date.now() });
      await oneShotAnimationsEnd(page);
      assert.deepEqual(await runningAnimations(page), []);
    }),
  );

  pageTest('a state change that keeps the title bar pill as it is leaves it untouched', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      await enter(page, { vpnState: 'connected', connectedAt: Date.now() });
      await page.evaluate(() => {
        const seen = /** @type {string[]} */ ([]);
        Object.assign(window, { titlebarWrites: seen });
        new MutationObserver((records) => records.forEach((r) => seen.push(r.type))).observe(
          /** @type {Element} */ (document.getElementById('titlebar-status')),
          { subtree: true, attributes: true, childList: true, characterData: true },
        );
      });
      const traffic = { uploadSpeed: 10, downloadSpeed: 20, totalSent: 30, totalReceived: 40 };
      assert.equal((await callInPage(page, 'updateAppState', [{ traffic }])).ok, true);
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).titlebarWrites), []);
      assert.equal((await callInPage(page, 'updateAppState', [{ vpnState: 'disconnected' }])).ok, true);
      assert.notDeepEqual(await page.evaluate(() => /** @type {any} */ (window).titlebarWrites), []);
    }),
  );

  pageTest('reduced motion: nothing moves, not even on a state change', () =>
    withFreshPage(rig, async (page) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await showAppArea(page);
      await enter(page, { vpnState: 'connected', connectedAt: Date.now() });
      assert.deepEqual(await runningAnimations(page), []);
      await enter(page, { vpnState: 'connecting' });
      assert.deepEqual(await runningAnimations(page), []);
    }),
  );
});
