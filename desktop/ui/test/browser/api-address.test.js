// The backend address chosen by a built page at load, in a plain browser and
// inside the desktop program: the page is built with a backend host and
// ports on loopback, the first addresses refuse, and the first request of
// the page goes where the load-time probe settled.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { refusedPort } from '../support/api-modes.js';
import { buildApiTestPage } from '../support/api-test-page.js';
import { launchGuardedBrowser } from '../support/browser.js';
import { FIXTURE_SERVERS, startFixtureBackend } from '../support/fixture-backend.js';
import { startFixtureDoh } from '../support/fixture-doh.js';
import { makeDesktopPage } from '../support/stand-in-program.js';
import { startStaticServer } from '../support/static-server.js';

// Never resolves anywhere: in a plain browser the guard stops these
// requests, inside the program the stand-in refuses them.
const UNRESOLVABLE_HOST = 'backend.invalid';

/** @typedef {{ cmd: string, args: any }} ProgramCall */

describe('backend address selection of a built page', () => {
  /** @type {Awaited<ReturnType<typeof launchGuardedBrowser>>} */
  let browser;
  /** @type {Awaited<ReturnType<typeof startFixtureDoh>>} */
  let doh;
  /** @type {number[]} */
  let ports;
  /** @type {{ remove: () => Promise<void> }[]} */
  const builds = [];
  /** @type {{ close: () => Promise<unknown> }[]} */
  const servers = [];
  /** @type {Map<string, Promise<{ origin: string }>>} */
  const sites = new Map();

  before(async () => {
    doh = await startFixtureDoh({ [UNRESOLVABLE_HOST]: '127.0.0.1' });
    // Two https ports that refuse, and the plain port a backend will take.
    ports = [await refusedPort(), await refusedPort(), await refusedPort()];
    browser = await launchGuardedBrowser();
  });
  after(async () => {
    await browser?.close();
    await doh?.close();
    for (const server of servers) await server.close();
    for (const build of builds) await build.remove();
  });

  /**
   * The page built for a backend host, served; built once per host.
   * @param {string} host
   */
  function servePage(host) {
    if (!sites.has(host)) sites.set(host, buildAndServe(host));
    return /** @type {Promise<{ origin: string }>} */ (sites.get(host));
  }

  /** @param {string} host */
  async function buildAndServe(host) {
    const [tls, altTls, plain] = ports;
    const built = await buildApiTestPage({
      VITE_QUILLON_BACKEND_HOST: host,
      VITE_QUILLON_TLS_PORT: String(tls),
      VITE_QUILLON_ALT_TLS_PORT: String(altTls),
      VITE_QUILLON_PLAIN_PORT: String(plain),
      VITE_QUILLON_DOH_RESOLVERS: doh.resolvers.join(','),
      VITE_QUILLON_FALLBACK_ADDRESSES: '127.0.0.3',
    });
    builds.push(built);
    const site = await startStaticServer(built.dir);
    servers.push(site);
    return site;
  }

  /**
   * Opens the page with empty local storage, as a first run, and hands it to
   * the body; then checks that no script broke.
   * @param {{ origin: string }} site
   * @param {boolean} desktop
   * @param {(page: import('playwright-core').Page, calls: ProgramCall[]) => Promise<void>} body
   */
  async function withFreshPage(site, desktop, body) {
    const page = await browser.newPage();
    /** @type {string[]} */
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource:')) errors.push(message.text());
    });
    try {
      const program = desktop ? await makeDesktopPage(page) : { calls: [] };
      await page.addInitScript(() => localStorage.clear());
      await page.goto(`${site.origin}/index.html`, { waitUntil: 'load' });
      await body(page, program.calls);
    } finally {
      await page.context().close();
    }
    assert.deepEqual(errors, []);
  }

  /**
   * The first request of the page, made at once, and where it stands after.
   * @param {import('playwright-core').Page} page
   */
  function firstRequest(page) {
    return page.evaluate(async () => {
      const api = /** @type {any} */ (globalThis).apiPage;
      const envelope = await api.listServers();
      return {
        envelope,
        base: api.getApiBase(),
        storedBase: localStorage.getItem('quillon_api_base'),
        storedIp: localStorage.getItem('quillon_resolved_ip'),
      };
    });
  }

  /** @param {ProgramCall[]} calls */
  const carried = (calls) =>
    calls.filter((c) => c.cmd === 'native_http_request').map((c) => `${c.args.input.url} ${c.args.input.timeout_ms}`);

  for (const desktop of [false, true]) {
    const mode = desktop ? 'inside the desktop program' : 'in a plain browser';

    test(`${mode}: the host's first addresses refuse and the page settles on the next`, async () => {
      const [tls, altTls, plain] = ports;
      const site = await servePage('localhost');
      const backend = await startFixtureBackend({}, { host: '127.0.0.1', port: plain });
      try {
        await withFreshPage(site, desktop, async (page, calls) => {
          const expectedBase = `http://localhost:${plain}/api/v1`;
          const outcome = await firstRequest(page);
          assert.deepEqual(outcome, {
            envelope: { code: 0, message: 'success', data: { servers: FIXTURE_SERVERS } },
            base: expectedBase,
            storedBase: expectedBase,
            storedIp: null,
          });
          assert.deepEqual(backend.log.map((r) => `${r.method} ${r.path}`), ['GET /api/v1/health', 'GET /api/v1/vpn/servers']);
          assert.deepEqual(
            carried(calls),
            desktop
              ? [
                  `https://localhost:${tls}/api/v1/health 5000`,
                  `https://localhost:${altTls}/api/v1/health 5000`,
                  `${expectedBase}/health 5000`,
                  `${expectedBase}/vpn/servers null`,
                ]
              : [],
          );
        });
      } finally {
        await backend.close();
      }
      browser.assertNothingBlocked();
    });

    test(`${mode}: a host name that does not resolve is found through DNS-over-HTTPS`, async () => {
      const [, altTls, plain] = ports;
      const site = await servePage(UNRESOLVABLE_HOST);
      const backend = await startFixtureBackend({}, { host: '127.0.0.1', port: plain });
      doh.log.length = 0;
      try {
        await withFreshPage(site, desktop, async (page, calls) => {
          const expectedBase = `http://127.0.0.1:${plain}/api/v1`;
          const outcome = await firstRequest(page);
          assert.deepEqual(outcome, {
            envelope: { code: 0, message: 'success', data: { servers: FIXTURE_SERVERS } },
            base: expectedBase,
            storedBase: expectedBase,
            storedIp: '127.0.0.1',
          });
          assert.deepEqual(doh.log.map((q) => [q.path, q.name, q.type, q.accept]), [['/dns-query', UNRESOLVABLE_HOST, 'A', 'application/dns-json']]);
          assert.deepEqual(backend.log.map((r) => `${r.method} ${r.path}`), ['GET /api/v1/health', 'GET /api/v1/vpn/servers']);
          if (desktop) {
            assert.deepEqual(carried(calls).slice(3), [
              `${doh.resolvers[0]}?name=${UNRESOLVABLE_HOST}&type=A 3000`,
              `https://127.0.0.1:${altTls}/api/v1/health 5000`,
              `${expectedBase}/health 5000`,
              `${expectedBase}/vpn/servers null`,
            ]);
          }
        });
      } finally {
        await backend.close();
      }
      // The host's three addresses were asked for and stopped before leaving
      // the browser (inside the program the stand-in refused them itself).
      const stopped = browser.takeBlocked();
      assert.deepEqual(stopped.map((a) => new URL(a).hostname), desktop ? [] : Array(3).fill(UNRESOLVABLE_HOST));
    });
  }
});
