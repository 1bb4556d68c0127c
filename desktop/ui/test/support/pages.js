// Helpers shared by the page tests: the built pages, and calls into the main
// script's exports from inside a page.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const DIST = fileURLToPath(new URL('../../dist', import.meta.url));

/** Fails early, with the remedy, when the pages have not been built. */
export function requireBuiltPages() {
  if (!existsSync(`${DIST}/index.html`)) {
    throw new Error(`no built pages in ${DIST}: run "npm run build" first`);
  }
}

/**
 * @typedef {{ ok: true, value: unknown } | { ok: false, error: unknown, type: string }} CallOutcome
 */

/**
 * Calls an export of the main script, or a function of one of the module
 * loaders it exports ("windowApi.minimize"), inside the page.
 * @param {import('playwright-core').Page} page
 * @param {string} name
 * @param {unknown[]} [args]
 * @returns {Promise<CallOutcome>}
 */
export function callInPage(page, name, args = []) {
  return page.evaluate(
    async ([name, args]) => {
      const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
      const main = await import(script.src);
      const [exported, member] = /** @type {string} */ (name).split('.');
      try {
        const fn = member === undefined ? main[exported] : (await main[exported]())[member];
        return { ok: true, value: await fn(.../** @type {unknown[]} */ (args)) };
      } catch (error) {
        return { ok: false, error, type: typeof error };
      }
    },
    /** @type {[string, unknown[]]} */ ([name, args]),
  );
}

/**
 * A built file's path without the content tag of its name:
 * "/assets/index-Bm-Q_1.js" gives "/assets/index.js".
 * @param {string} path
 */
export function withoutContentTag(path) {
  return path.replace(/^(\/assets\/[a-z]+)-[^/]+\.(js|css)$/, '$1.$2');
}

/**
 * The framework modules that a server was asked for, in order.
 * @param {string[]} requested
 */
export function frameworkModulesLoaded(requested) {
  return requested.map(withoutContentTag).filter((path) => /^\/assets\/(core|window|shell)\.js$/.test(path));
}
