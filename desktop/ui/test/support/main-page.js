// Helpers for tests of the main page's own behaviour.
import { WAIT_MS } from './wait.js';

/**
 * Shows the application area in place of the login screen, as a sign-in does.
 * @param {import('playwright-core').Page} page
 */
export function showAppArea(page) {
  return page.evaluate(() => {
    /** @type {HTMLElement} */ (document.getElementById('login-screen')).style.display = 'none';
    /** @type {HTMLElement} */ (document.getElementById('app')).style.display = 'flex';
  });
}

/**
 * Opens the dashboard's advanced panel and waits until it has grown to its
 * full height: until then its clipped content does not take a click,
 * however long a busy machine takes to run the transition.
 * @param {import('playwright-core').Page} page
 */
export async function openAdvancedPanel(page) {
  await page.click('#btn-advanced-toggle');
  await page.evaluate(() => Promise.all((document.getElementById('advanced-collapse-panel')?.getAnimations() ?? []).map((a) => a.finished)));
}

/**
 * Shows the application area with the settings page.
 * @param {import('playwright-core').Page} page
 */
export async function openSettings(page) {
  await showAppArea(page);
  await page.click('.nav-item[data-page="settings"]');
}

/**
 * Runs a page test on a fresh page with the stand-in program's record of
 * calls emptied of the page's start-up.
 * @param {Awaited<ReturnType<typeof import('./page-rig.js').startPageRig>>} rig
 * @param {(page: import('playwright-core').Page, program: import('./page-rig.js').StandInProgram) => Promise<void>} body
 * @param {import('./page-rig.js').PageOptions} [options]
 */
export function withFreshPage(rig, body, options) {
  return rig.withPage(async (page, program) => {
    program.calls.length = 0;
    await body(page, program);
  }, options);
}

/**
 * The texts of the toasts on screen, oldest first.
 * @param {import('playwright-core').Page} page
 */
export function toastTexts(page) {
  return page.locator('#toast-container .toast .toast-message').allTextContents();
}

/**
 * For `addInitScript`: records the text of every toast the page shows, so
 * that a wait sees a toast that came and went (a toast stays 3 s of the
 * page's clock) between two looks of a busy machine.
 */
export function recordToastsScript() {
  const shown = /** @type {{ text: string, waited: boolean }[]} */ ([]);
  /** @type {any} */ (globalThis).__toastsShown = shown;
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (!(node instanceof Element) || !node.classList.contains('toast') || node.parentElement?.id !== 'toast-container') continue;
        shown.push({ text: node.querySelector('.toast-message')?.textContent ?? '', waited: false });
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

/**
 * Waits until the page has shown a toast holding this text (compared as
 * Playwright's `hasText` does: case and runs of white space aside) that no
 * earlier wait has taken; takes it. Every page of the tests' browser has
 * the recorder (`launchGuardedBrowser`).
 * @param {import('playwright-core').Page} page
 * @param {string} text
 */
export async function waitForToast(page, text) {
  const deadline = Date.now() + WAIT_MS;
  const take = () =>
    page.evaluate((wanted) => {
      const plain = (/** @type {string} */ t) => t.replace(/\s+/g, ' ').trim().toLowerCase();
      const shown = /** @type {{ text: string, waited: boolean }[]} */ (/** @type {any} */ (globalThis).__toastsShown);
      const toast = shown.find((t) => !t.waited && plain(t.text).includes(plain(wanted)));
      if (toast) toast.waited = true;
      return Boolean(toast);
    }, text).catch(() => false); // a page between two documents: look again
  while (!(await take())) {
    if (Date.now() > deadline) {
      // What the page showed instead tells a slow page from a different outcome.
      const shown = await page.evaluate(() => /** @type {any} */ (globalThis).__toastsShown?.map((/** @type {{ text: string }} */ t) => t.text)).catch(() => undefined);
      throw new Error(`no toast "${text}" within ${WAIT_MS / 1000} s; shown: ${JSON.stringify(shown)}; on screen: ${JSON.stringify(await toastTexts(page).catch(() => []))}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * Local storage of the page's origin, as a plain record.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<Record<string, string>>}
 */
export function storedItems(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

/**
 * Replaces the page's local storage and loads the page again.
 * @param {import('playwright-core').Page} page
 * @param {Record<string, string>} items
 */
export async function reloadWithStorage(page, items) {
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, items);
  await page.reload({ waitUntil: 'load' });
}
