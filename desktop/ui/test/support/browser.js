// Headless Chromium for the page tests: the system's own browser, a fresh
// profile per launch, and a guard that lets the pages reach loopback only.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { recordToastsScript } from './main-page.js';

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
  await context.addInitScript(recordToastsScript);
  /** @type {string[]} */
  const blocked = [];
  await context.route('**/*', (route) => {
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
  target.__QUILLON__ = {
    /** @param {string} cmd @param {unknown} args */
    async invoke(cmd, args) {
      const reply = await target.__standInInvoke(cmd, args);
      if (reply.ok) return reply.value;
      throw reply.error;
    },
  };
}
