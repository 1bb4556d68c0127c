// The requests a page has under way, for waiting until it is quiet before a
// test moves the page's fake clock: a jump past a time limit would otherwise
// end a request that only a slow machine had not finished yet.
import { WAIT_MS } from './wait.js';

/** @typedef {import('playwright-core').Page} Page */

/** @type {WeakMap<Page, Set<import('playwright-core').Request>>} */
const pendingOf = new WeakMap();

/** Checks in a row that must find the page quiet. */
const QUIET_CHECKS = 2;


/**
 * For `addInitScript`: keeps the address of every fetch the page has started
 * and not yet received whole. The count is taken inside the page at the
 * call itself, so a request that a timer has just started is seen even when
 * the browser's report of it reaches the test only later, as it may on a
 * busy machine. The caller gets its answer once the body is in the page.
 */
function countPageFetchesScript() {
  /** @type {Map<number, string>} */
  const underWay = new Map();
  let next = 0;
  /** @type {any} */ (globalThis).__fetchesUnderWay = () => [...underWay.values()];
  const original = globalThis.fetch;
  globalThis.fetch = function fetch(input, init) {
    const id = next++;
    underWay.set(id, input instanceof Request ? input.url : String(input));
    return original.call(this, input, init).then(
      async (response) => {
        try {
          await response.clone().arrayBuffer();
        } catch {
          // a body that fails is the caller's to see
        } finally {
          underWay.delete(id);
        }
        return response;
      },
      (failure) => {
        underWay.delete(id);
        throw failure;
      },
    );
  };
}

/**
 * Starts following the requests of a page: call it before the page is
 * loaded, as the count inside the page starts with the page's scripts. The
 * page rig follows every page it opens; a second call changes nothing.
 * @param {Page} page
 */
export function trackRequests(page) {
  if (pendingOf.has(page)) return Promise.resolve();
  /** @type {Set<import('playwright-core').Request>} */
  const pending = new Set();
  page.on('request', (request) => void pending.add(request));
  page.on('requestfinished', (request) => void pending.delete(request));
  page.on('requestfailed', (request) => void pending.delete(request));
  pendingOf.set(page, pending);
  return page.addInitScript(countPageFetchesScript);
}

/**
 * Waits until the page has no request under way, but one matching `ignore`.
 * Each check asks the page itself which fetches and calls of the desktop
 * program (an HTTP request through the program by its address, another
 * call by its command) it has under way, beside the browser's reports, so a request a timer has just started is seen
 * however slowly the machine reports it; a fixed real wait would be too
 * short under load.
 * @param {Page} page followed with `trackRequests`
 * @param {(url: string) => boolean} [ignore]
 */
export async function settle(page, ignore = () => false) {
  const pending = pendingOf.get(page);
  if (!pending) throw new Error('settle: the page is not followed (trackRequests)');
  const deadline = Date.now() + WAIT_MS;
  for (let quiet = 0; quiet < QUIET_CHECKS; ) {
    const inPage = /** @type {string[]} */ (await page.evaluate(() => {
      const target = /** @type {any} */ (globalThis);
      return [...(target.__fetchesUnderWay?.() ?? []), ...(target.__invokesUnderWay?.() ?? [])];
    }));
    await new Promise((resolve) => setTimeout(resolve, 10));
    const busy = [...inPage, ...[...pending].map((request) => request.url())].filter((url) => !ignore(url));
    quiet = busy.length === 0 ? quiet + 1 : 0;
    if (busy.length > 0 && Date.now() > deadline) throw new Error(`requests still under way: ${busy.join(', ')}`);
  }
}

/** Longest step of `advance`: well below the 15 s limit of a request. */
const STEP_MS = 5000;

/**
 * Moves the page's fake clock on in steps, letting every request the timers
 * start be answered before the next step, so that no request's own time
 * limit runs out only because the clock jumped past it while a slow machine
 * had the answer on its way.
 * @param {Page} page followed with `trackRequests`
 * @param {number} ms
 * @param {(url: string) => boolean} [ignore] requests not waited for
 */
export async function advance(page, ms, ignore) {
  await settle(page, ignore);
  for (let left = ms; left > 0; left -= STEP_MS) {
    await page.clock.runFor(Math.min(STEP_MS, left));
    await settle(page, ignore);
  }
}
