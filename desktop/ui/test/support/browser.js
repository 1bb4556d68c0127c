// Headless Chromium for the page tests: the system's own headless shell, one
// launch per file with a fresh context per case, and a guard that lets the
// pages reach loopback only.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { recordToastsScript } from './main-page.js';
import { outsideAnswerOf } from './outside-hosts.js';
import { WAIT_MS } from './wait.js';

// Required rather than imported: for an import, Node parses the package's
// 3.5 MB bundle once more to find the names it exports, a quarter of a
// second of processor time in every test file.
/** @type {typeof import('playwright-core')} */
const { chromium } = createRequire(import.meta.url)('playwright-core');

/**
 * The headless shell: Blink and V8 of the system's Chromium without the
 * browser's own window. The full browser opens a window for every context,
 * with a renderer of its own for the window's address-bar pages, which made
 * a case's fresh context cost three times the processor time.
 */
export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/lib/chromium/chromium-headless-shell';

const LAUNCH_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Second line of defence behind the route guard: no host name but the
  // loopback ones resolves at all.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

/**
 * Every address but those of loopback, data and blob (a superset of what
 * `isLoopbackAddress` refuses: the guard checks each match again).
 */
const LEAVES_LOOPBACK = /^(?!(?:https?|wss?):\/\/(?:localhost|127\.\d+\.\d+\.\d+|\[::1\])(?::\d+)?(?:[/?#]|$)|data:|blob:)/;

/**
 * Whether an address stays on this machine. Data and blob addresses never
 * leave the browser.
 * @param {string} address
 */
export function isLoopbackAddress(address) {
  const url = new URL(address);
  if (url.protocol === 'data:' || url.protocol === 'blob:') return true;
  return LOOPBACK_HOSTS.has(url.hostname) || /^127\.\d+\.\d+\.\d+$/.test(url.hostname);
}

/**
 * Launches the browser once, for a whole test file. Each case opens its own
 * context (`newContext`): empty storage, its own fake clock and its own
 * routes, so that cases cannot reach each other and may run side by side.
 * Every request that would leave loopback is answered by the context's
 * stand-in for its host, if it has one, else aborted and kept; tests call
 * `assertNothingBlocked`.
 */
export async function launchGuardedBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}: run scripts/install-deps.sh (or set CHROMIUM_PATH)`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: LAUNCH_ARGS,
    timeout: 30_000,
  });
  // Addresses stopped, with the context that asked for each.
  /** @type {{ address: string, context: import('playwright-core').BrowserContext }[]} */
  const blocked = [];
  return {
    /**
     * A fresh context behind the guard; the caller closes it.
     * @param {ReadonlyMap<string, import('./outside-hosts.js').OutsideAnswer>} [outside]
     *   stand-ins of outside hosts by host name (`outsideHosts`)
     */
    async newContext(outside = new Map()) {
      const context = await browser.newContext();
      context.setDefaultTimeout(WAIT_MS);
      await context.addInitScript(recordToastsScript);
      // One route: a loopback request goes on inside the browser's driver,
      // without a call of this handler.
      await context.route(LEAVES_LOOPBACK, (route) => {
        const address = route.request().url();
        if (isLoopbackAddress(address)) return route.continue();
        const answer = outsideAnswerOf(outside, address);
        if (answer) return answer(route);
        blocked.push({ address, context });
        return route.abort('blockedbyclient');
      });
      return context;
    },
    /** A page in a fresh context of its own: closing the context closes it. */
    async newPage() {
      const context = await this.newContext();
      const page = await context.newPage();
      await quickenAnimations(page);
      return page;
    },
    /**
     * The addresses stopped for pages of this context (of any context when
     * none is named), taken: a second call does not give them again.
     * @param {import('playwright-core').BrowserContext} [context]
     */
    takeBlocked(context) {
      const taken = blocked.filter((b) => context === undefined || b.context === context);
      blocked.splice(0, blocked.length, ...blocked.filter((b) => !taken.includes(b)));
      return taken.map((b) => b.address);
    },
    /**
     * Throws when a page of this context (of any context when none is
     * named) tried to leave loopback.
     * @param {import('playwright-core').BrowserContext} [context]
     */
    assertNothingBlocked(context) {
      const taken = this.takeBlocked(context);
      if (taken.length > 0) throw new Error(`the page tried to leave loopback: ${taken.join(', ')}`);
    },
    close() {
      return browser.close();
    },
  };
}

/**
 * How many times as fast as real time a page's CSS animations and
 * transitions run. The page's timers run on the tests' clock, its motion on
 * real time; drawn in software, a second of motion over the blurred
 * backdrop took more processor time than the rest of a case.
 */
export const ANIMATION_RATE = 100;

/**
 * Runs the page's animations at `ANIMATION_RATE`, for every document it
 * loads from now on: they start, run and end as before, only sooner. The
 * session stays open (closing it puts the rate back) and its domain stays
 * off: the rate holds without it, and on it would report every animation.
 * @param {import('playwright-core').Page} page
 */
export async function quickenAnimations(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('Animation.setPlaybackRate', { playbackRate: ANIMATION_RATE });
}

/**
 * The stand-in for the desktop program's injected bridge, for
 * `page.addInitScript`. Calls go to the test through the exposed function
 * `__standInInvoke`, which answers `{ ok, value }` or `{ ok: false, error }`;
 * as in the program, a failure rejects with the error text itself.
 */
export function standInBridgeScript() {
  const target = /** @type {any} */ (globalThis);
  // The calls under way, for tests that wait until the page is quiet: an
  // HTTP request by its address, any other call by its command.
  /** @type {Map<number, string>} */
  const underWay = new Map();
  let next = 0;
  target.__invokesUnderWay = () => [...underWay.values()];
  target.__QUILLON__ = {
    /** @param {string} cmd @param {any} args */
    async invoke(cmd, args) {
      const id = next++;
      underWay.set(id, cmd === 'native_http_request' ? String(args?.input?.url) : cmd);
      try {
        const reply = await target.__standInInvoke(cmd, args);
        if (reply.ok) return reply.value;
        throw reply.error;
      } finally {
        underWay.delete(id);
      }
    },
  };
}
