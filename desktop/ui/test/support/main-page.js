// Helpers for tests of the main page's own behaviour.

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
 * Shows the application area with the settings page.
 * @param {import('playwright-core').Page} page
 */
export async function openSettings(page) {
  await showAppArea(page);
  await page.click('.nav-item[data-page="settings"]');
}

/**
 * Runs a page test on a page loaded afresh with empty local storage: the
 * browser profile keeps storage from one test to the next.
 * @param {Awaited<ReturnType<typeof import('./page-rig.js').startPageRig>>} rig
 * @param {(page: import('playwright-core').Page, program: import('./page-rig.js').StandInProgram) => Promise<void>} body
 * @param {import('./page-rig.js').PageOptions} [options]
 */
export function withFreshPage(rig, body, options) {
  return rig.withPage(async (page, program) => {
    await reloadWithStorage(page, {});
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
 * Waits until a toast with exactly this text is on screen.
 * @param {import('playwright-core').Page} page
 * @param {string} text
 */
export async function waitForToast(page, text) {
  try {
    await page.locator('#toast-container .toast .toast-message', { hasText: text }).first().waitFor({ timeout: 5000 });
  } catch (error) {
    // What was on screen instead tells a slow page from a different outcome.
    const shown = await toastTexts(page).catch(() => []);
    throw new Error(`no toast "${text}" within 5 s; on screen: ${JSON.stringify(shown)}`, { cause: error });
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
