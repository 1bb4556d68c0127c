// The requests a page has under way, for waiting until it is quiet before a
// test moves the page's fake clock: a jump past a time limit would otherwise
// end a request that only a slow machine had not finished yet.

/** @typedef {import('playwright-core').Page} Page */

/** @type {WeakMap<Page, Set<import('playwright-core').Request>>} */
const pendingOf = new WeakMap();

/** Checks in a row that must find the page quiet. */
const QUIET_CHECKS = 2;

/**
 * Starts following the requests of a page.
 * @param {Page} page
 */
export function trackRequests(page) {
  /** @type {Set<import('playwright-core').Request>} */
  const pending = new Set();
  page.on('request', (request) => void pending.add(request));
  page.on('requestfinished', (request) => void pending.delete(request));
  page.on('requestfailed', (request) => void pending.delete(request));
  pendingOf.set(page, pending);
}

/**
 * Waits until the page has no request under way, but one matching `ignore`.
 * Each check first goes through the page's own event loop, so a request the
 * page is about to start is seen however slowly the machine runs it; a
 * fixed real wait would be too short under load.
 * @param {Page} page followed with `trackRequests`
 * @param {(url: string) => boolean} [ignore]
 */
export async function settle(page, ignore = () => false) {
  const pending = pendingOf.get(page);
  if (!pending) throw new Error('settle: the page is not followed (trackRequests)');
  const deadline = Date.now() + 5000;
  for (let quiet = 0; quiet < QUIET_CHECKS; ) {
    await page.evaluate(() => undefined);
    await new Promise((resolve) => setTimeout(resolve, 10));
    const busy = [...pending].filter((request) => !ignore(request.url()));
    quiet = busy.length === 0 ? quiet + 1 : 0;
    if (busy.length > 0 && Date.now() > deadline) throw new Error(`requests still under way: ${busy.map((r) => r.url()).join(', ')}`);
  }
}
