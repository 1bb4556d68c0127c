// What every page test needs: the built pages on a loopback server, the
// fixture backend, and the guarded browser, with one way to open a page.
// One browser serves the whole file; each page has a fresh context of its
// own, and cases written with `pageTest` may run side by side.
import assert from 'node:assert/strict';
import { AsyncLocalStorage } from 'node:async_hooks';
import { availableParallelism } from 'node:os';
import { test } from 'node:test';
import { launchGuardedBrowser, quickenAnimations } from './browser.js';
import { pauseClockAt } from './clock.js';
import { startFixtureBackend } from './fixture-backend.js';
import { DIST, requireBuiltPages } from './pages.js';
import { outsideHosts } from './outside-hosts.js';
import { trackRequests } from './requests.js';
import { makeDesktopPage } from './stand-in-program.js';
import { readTree, startStaticServer } from './static-server.js';

/** @typedef {{ calls: { cmd: string, args: any }[] }} StandInProgram */

/**
 * @typedef {object} PageOptions
 * @property {string} [path] "/index.html" when absent
 * @property {Record<string, import('./stand-in-program.js').CommandAnswer>} [desktop]
 *   answers of a stand-in desktop program; absent: a plain browser
 * @property {RegExp[]} [expectedConsoleErrors] console errors the test provokes on purpose
 * @property {(page: import('playwright-core').Page) => Promise<void>} [beforeLoad] run on the
 *   new tab before the page is loaded: a fake clock, requests followed
 */

/**
 * @typedef {object} Lane what one case has to itself while it runs
 * @property {Awaited<ReturnType<typeof startStaticServer>>} site
 * @property {Awaited<ReturnType<typeof startFixtureBackend>>} backend
 */

/**
 * How many cases of a file run side by side where its cases allow it: one
 * for every two cores, at most three, as the files themselves run side by
 * side under ctest; a machine of two cores runs them one at a time.
 */
export const PAGE_LANES = Math.max(1, Math.min(3, Math.floor(availableParallelism() / 2)));

/** The case of this file running in the current call chain, if any (`pageTest`). */
const currentCase = new AsyncLocalStorage();
/** @type {((body: () => Promise<unknown>) => Promise<unknown>) | null} */
let runInLane = null;

/**
 * A test of this file's rig, as `test` of node:test. Within a describe block
 * run with `concurrency`, each case takes a lane of its own from the rig (a
 * site and fixture backend only it uses while it runs) and `rig.site`,
 * `rig.backend` and `rig.withPage` mean that lane's throughout the case.
 * @param {string} name
 * @param {import('node:test').TestOptions | (() => Promise<unknown>)} options or the body
 * @param {() => Promise<unknown>} [body]
 */
export function pageTest(name, options, body) {
  const [settings, run] = typeof options === 'function' ? [{}, options] : [options, /** @type {() => Promise<unknown>} */ (body)];
  return test(name, settings, async () => {
    if (runInLane === null) throw new Error('pageTest before the rig was started');
    await runInLane(run);
  });
}

/**
 * Starts the built pages' site, the fixture backend and the browser of a
 * test file.
 * @param {{ clockAt?: Date, lanes?: number, eachCase?: (backend: Lane['backend']) => void }} [settings]
 *   `clockAt`: every page of the rig runs on a fake clock paused at this
 *   time from its load on; `lanes`: how many cases of the file may run side
 *   by side (`pageTest`); `eachCase`: prepares the backend of a `pageTest`
 *   case's lane before the case
 */
export async function startPageRig(settings = {}) {
  requireBuiltPages();
  // The browser starts while the lanes' servers do.
  const pages = readTree(DIST);
  const startLane = async () => {
    const [site, backend] = await Promise.all([startStaticServer(pages), startFixtureBackend()]);
    return { site, backend };
  };
  const [launched, ...started] = await Promise.allSettled([launchGuardedBrowser(), ...Array.from({ length: settings.lanes ?? 1 }, startLane)]);
  /** @type {Lane[]} */
  const lanes = started.flatMap((lane) => (lane.status === 'fulfilled' ? [lane.value] : []));
  const failed = [launched, ...started].find((outcome) => outcome.status === 'rejected');
  if (failed) {
    // What did start is closed, so that the file ends with its error.
    if (launched.status === 'fulfilled') await launched.value.close();
    for (const { site, backend } of lanes) await Promise.all([site.close(), backend.close()]);
    throw /** @type {PromiseRejectedResult} */ (failed).reason;
  }
  const browser = /** @type {PromiseFulfilledResult<Awaited<ReturnType<typeof launchGuardedBrowser>>>} */ (launched).value;
  const free = [...lanes];
  /** @type {(() => void)[]} */
  const waiting = [];
  runInLane = async (body) => {
    while (free.length === 0) await new Promise((resolve) => waiting.push(() => resolve(undefined)));
    const lane = /** @type {Lane} */ (free.shift());
    try {
      return await currentCase.run(lane, () => {
        // Each case reads the requests of its own run, as the first case of
        // a file did when the file had one backend.
        lane.backend.log.length = 0;
        lane.backend.manifestLog.length = 0;
        settings.eachCase?.(lane.backend);
        return body();
      });
    } finally {
      free.push(lane);
      waiting.shift()?.();
    }
  };
  /** The lane of the running case; the first outside a case (hooks). */
  const lane = () => /** @type {Lane | undefined} */ (currentCase.getStore()) ?? lanes[0];

  /**
   * Opens a page in a fresh browser context (empty storage, a clock of its
   * own), runs the test body, then checks that nothing tried to leave
   * loopback and that no script of the page broke.
   * @param {(page: import('playwright-core').Page, program: StandInProgram) => Promise<void>} body
   * @param {PageOptions} [options]
   */
  async function withPage(body, options = {}) {
    const { site, backend } = lane();
    const context = await browser.newContext(outsideHosts(backend.origin));
    if (settings.clockAt) await pauseClockAt(context.clock, settings.clockAt);
    const page = await context.newPage();
    await quickenAnimations(page);
    // Every page followed, so that a test can wait until it is quiet (`settle`).
    await trackRequests(page);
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
      if (options.beforeLoad) await options.beforeLoad(page);
      site.requested.length = 0;
      await page.goto(`${site.origin}${options.path ?? '/index.html'}`, { waitUntil: 'load' });
      await body(page, program);
    } finally {
      await context.close();
    }
    browser.assertNothingBlocked(context);
    assert.deepEqual(errors, []);
  }

  return {
    get site() {
      return lane().site;
    },
    get backend() {
      return lane().backend;
    },
    browser,
    withPage,
    async close() {
      runInLane = null;
      await browser.close();
      for (const { site, backend } of lanes) {
        await backend.close();
        await site.close();
      }
    },
  };
}
