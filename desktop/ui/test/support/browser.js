// Headless Chromium for the page tests: the system's own browser, a fresh
// profile per launch, and a guard that lets the pages reach loopback only.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { recordToastsScript } from './main-page.js';
import { WAIT_MS } from './wait.js';

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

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
 * Launches the browser with a fresh profile. Every request that would leave
 * loopback is aborted and kept in `blocked`; tests call `assertNothingBlocked`.
 */
export async function launchGuardedBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'quillon-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: LAUNCH_ARGS,
    timeout: 30_000,
  });
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(recordToastsScript);
  /** @type {string[]} */
  const blocked = [];
  // Matched inside the browser's driver, so a loopback request goes on
  // without a round trip to the test.
  await context.route(LEAVES_LOOPBACK, (route) => {
    const address = route.request().url();
    if (isLoopbackAddress(address)) return route.continue();
    blocked.push(address);
    return route.abort('blockedbyclient');
  });
  return {
    context,
    blocked,
    assertNothingBlocked() {
      if (blocked.length > 0) {
        throw new Error(`the page tried to leave loopback: ${blocked.splice(0).join(', ')}`);
      }
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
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
