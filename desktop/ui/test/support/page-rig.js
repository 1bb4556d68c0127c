// What every page test needs: the built pages on a loopback server, the
// fixture backend, and the guarded browser, with one way to open a page.
import assert from 'node:assert/strict';
import { launchGuardedBrowser } from './browser.js';
import { startFixtureBackend } from './fixture-backend.js';
import { DIST, requireBuiltPages } from './pages.js';
import { mapOutsideHosts } from './outside-hosts.js';
import { makeDesktopPage } from './stand-in-program.js';
import { startStaticServer } from './static-server.js';

/** @typedef {{ calls: { cmd: string, args: any }[] }} StandInProgram */

/**
 * @typedef {object} PageOptions
 * @property {string} [path] "/index.html" when absent
 * @property {Record<string, import('./stand-in-program.js').CommandAnswer>} [desktop]
 *   answers of a stand-in desktop program; absent: a plain browser
 * @property {RegExp[]} [expectedConsoleErrors] console errors the test provokes on purpose
 * @property {boolean} [freshStorage] the page loads with the site's local storage emptied
 *   (the browser profile keeps it from one test to the next)
 * @property {(page: import('playwright-core').Page) => Promise<void>} [beforeLoad] run on the
 *   new tab before the page is loaded: a fake clock, requests followed
 */

export async function startPageRig() {
  requireBuiltPages();
  const site = await startStaticServer(DIST);
  const backend = await startFixtureBackend();
  const browser = await launchGuardedBrowser();
  await mapOutsideHosts(browser.context, backend.origin);

  /**
   * Opens a page in a fresh tab, runs the test body, then checks that nothing
   * tried to leave loopback and that no script of the page broke.
   * @param {(page: import('playwright-core').Page, program: StandInProgram) => Promise<void>} body
   * @param {PageOptions} [options]
   */
  async function withPage(body, options = {}) {
    const page = await browser.context.newPage();
    /** @type {string[]} */
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    // Failed loads are the guard's and the assertions' business.
    page.on('console', (message) => {
      if (message.type() !== 'error' || message.text().startsWith('Failed to load resource:')) return;
      if (!(options.expectedConsoleErrors ?? []).some((pattern) => pattern.test(message.text()))) errors.push(message.text());
    });
    try {
      const program = options.desktop ? await makeDesktopPage(page, options.desktop, backend.origin) : { calls: [] };
      if (options.freshStorage) {
        const session = await page.context().newCDPSession(page);
        await session.send('Storage.clearDataForOrigin', { origin: site.origin, storageTypes: 'local_storage' });
        await session.detach();
      }
      if (options.beforeLoad) await options.beforeLoad(page);
      site.requested.length = 0;
      await page.goto(`${site.origin}${options.path ?? '/index.html'}`, { waitUntil: 'load' });
      await body(page, program);
    } finally {
      // A fake clock belongs to the whole browser context: one a test left
      // paused would hold the timers of every later page of the file.
      const faked = await page.evaluate(() => '__pwClock' in globalThis).catch(() => false);
      await page.close();
      if (faked) await browser.context.clock.resume();
    }
    browser.assertNothingBlocked();
    assert.deepEqual(errors, []);
  }

  return {
    site,
    backend,
    browser,
    withPage,
    async close() {
      await browser.close();
      await backend.close();
      await site.close();
    },
  };
}
