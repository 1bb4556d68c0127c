// The VPN server address lookup of a built page, in a plain browser and
// inside the desktop program: the page is built with its bot interface and
// resolvers on loopback stand-ins, a changed address is written into the
// configuration and told to the user, an unchanged one leaves the text alone.
// The page runs on a paused fake clock.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { buildApiTestPage } from '../support/api-test-page.js';
import { launchGuardedBrowser } from '../support/browser.js';
import { pauseClockAt } from '../support/clock.js';
import { FIXTURE_BOT_TOKEN, FIXTURE_CHAT_ID, botUpdate, startFixtureBot } from '../support/fixture-bot.js';
import { startFixtureBackend } from '../support/fixture-backend.js';
import { startFixtureDoh } from '../support/fixture-doh.js';
import { makeDesktopPage } from '../support/stand-in-program.js';
import { startStaticServer } from '../support/static-server.js';

const PAGE_ROOT = fileURLToPath(new URL('../support/address-lookup-page', import.meta.url));
const HOST = 'vpn-backend.lookup.test';
const CURRENT = '203.0.113.1';
const ANNOUNCED = '198.51.100.9';
/** The page's clock stands at this time: no time limit of a source runs out. */
const START = new Date('2026-03-05T12:00:00Z');
// Spaced out, so that a rewritten text could never pass for the original.
const CONFIG_TEXT = JSON.stringify({ outbounds: [{ type: 'vless', tag: 'proxy', server: CURRENT, server_port: 443 }, { type: 'direct', tag: 'direct' }] }, null, 2);

/** @typedef {{ cmd: string, args: any }} ProgramCall */

describe('server address lookup of a built page', () => {
  /** @type {Awaited<ReturnType<typeof launchGuardedBrowser>>} */
  let browser;
  /** @type {Awaited<ReturnType<typeof startFixtureBot>>} */
  let bot;
  /** @type {Awaited<ReturnType<typeof startFixtureDoh>>} */
  let doh;
  /** @type {Awaited<ReturnType<typeof startFixtureBackend>>} */
  let backend;
  /** @type {{ remove: () => Promise<void> } | undefined} */
  let built;
  /** @type {{ origin: string, close: () => Promise<unknown> } | undefined} */
  let site;

  before(async () => {
    bot = await startFixtureBot();
    doh = await startFixtureDoh();
    backend = await startFixtureBackend();
    built = await buildApiTestPage(
      {
        VITE_QUILLON_BACKEND_HOST: HOST,
        VITE_QUILLON_BOT_API_BASE: bot.origin,
        VITE_QUILLON_BOT_TOKEN: FIXTURE_BOT_TOKEN,
        VITE_QUILLON_BOT_CHAT_ID: FIXTURE_CHAT_ID,
        VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER: `http://127.0.0.1:${doh.port}`,
        VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER: `http://127.0.0.1:${doh.port}`,
      },
      PAGE_ROOT,
    );
    site = await startStaticServer(/** @type {any} */ (built).dir);
    browser = await launchGuardedBrowser();
  });
  after(async () => {
    await browser?.close();
    await site?.close();
    await built?.remove();
    await bot?.close();
    await doh?.close();
    await backend?.close();
  });

  /**
   * Opens the page, its API base on the fixture backend, runs the body; then
   * checks that nothing left loopback and no script broke.
   * @param {boolean} desktop
   * @param {(page: import('playwright-core').Page, calls: ProgramCall[], lines: string[]) => Promise<void>} body
   */
  async function withPage(desktop, body) {
    const page = await browser.newPage();
    /** @type {string[]} */
    const errors = [];
    /** @type {string[]} */
    const lines = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('console', (message) => {
      lines.push(message.text());
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource:')) errors.push(message.text());
    });
    try {
      const program = desktop ? await makeDesktopPage(page) : { calls: [] };
      // The sources' time limits stand still: a slow machine cannot run them out.
      await pauseClockAt(page.clock, START);
      await page.addInitScript((base) => localStorage.setItem('quillon_api_base', base), backend.apiBase);
      await page.goto(`${site?.origin}/index.html`, { waitUntil: 'load' });
      await body(page, program.calls, lines);
    } finally {
      await page.context().close();
    }
    browser.assertNothingBlocked();
    assert.deepEqual(errors, []);
  }

  /**
   * @param {import('playwright-core').Page} page
   * @param {string} text
   */
  async function lookUp(page, text) {
    return page.evaluate(async (configText) => {
      const answer = await /** @type {any} */ (globalThis).lookupPage.resolveAndUpdateServerIP(configText);
      const toasts = [...document.querySelectorAll('#toast-container .toast')].map((t) => `${t.className}: ${t.textContent}`);
      return { answer, toasts };
    }, text);
  }

  for (const desktop of [false, true]) {
    const mode = desktop ? 'desktop program' : 'plain browser';

    test(`${mode}: a changed address is written into the configuration and told`, () =>
      withPage(desktop, async (page, calls) => {
        bot.setUpdates([
          botUpdate(1, FIXTURE_CHAT_ID, 'Server IP: 203.0.113.7'),
          botUpdate(2, FIXTURE_CHAT_ID, `New IP: <code>${ANNOUNCED}</code>`),
          botUpdate(3, '777', 'New IP: 192.0.2.66'),
        ]);
        const { answer, toasts } = await lookUp(page, CONFIG_TEXT);
        const expected = JSON.parse(CONFIG_TEXT);
        expected.outbounds[0].server = ANNOUNCED;
        assert.equal(answer, JSON.stringify(expected));
        assert.deepEqual(toasts, [`toast toast-info: 🔄 Server IP auto-updated: ${ANNOUNCED}`]);
        // The page's own fetch carried the request, not the program's client.
        assert.deepEqual(calls, []);
      }),
    );

    test(`${mode}: an unchanged address leaves the text as it is, without a notice`, () =>
      withPage(desktop, async (page) => {
        bot.setUpdates([botUpdate(1, FIXTURE_CHAT_ID, `Server IP: ${CURRENT}`)]);
        const { answer, toasts } = await lookUp(page, CONFIG_TEXT);
        assert.equal(answer, CONFIG_TEXT);
        assert.deepEqual(toasts, []);
      }),
    );
  }

  test('desktop program: nslookup is refused by the permission set, the API base decides', () =>
    withPage(true, async (page, calls, lines) => {
      // The bot cannot be reached, so the backend status is passed over; the
      // resolvers know no record.
      bot.failNext('drop');
      const { answer, toasts } = await lookUp(page, CONFIG_TEXT);
      const expected = JSON.parse(CONFIG_TEXT);
      expected.outbounds[0].server = '127.0.0.1';
      assert.equal(answer, JSON.stringify(expected));
      assert.deepEqual(toasts, ['toast toast-info: 🔄 Server IP auto-updated: 127.0.0.1']);
      assert.deepEqual(calls, [{ cmd: 'plugin:shell|execute', args: { program: 'nslookup', args: [HOST] } }]);
      assert.ok(lines.includes('[VPN-IP] OS nslookup failed: plugin:shell|execute not allowed'), lines.join('\n'));
      assert.equal(backend.requestsOf('/servers/status').length, 0);
    }),
  );
});
