// Waiting for the main page's own start-up work, so that a test sees only
// the calls and requests that it makes itself.

/**
 * Resolves when the backend address probe of the page's load has ended.
 * @param {import('playwright-core').Page} page
 */
export function loadProbeEnded(page) {
  return page.evaluate(async () => {
    const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
    await (await import(script.src)).loadProbe;
  });
}
