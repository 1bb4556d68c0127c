// The request core against the loopback backend, through the page's fetch
// and through the desktop program: which answers reach the caller as they
// are, which cost one re-probe and one retry, and the envelope after two
// failures; the headers, the wait for the load probe, and what the console
// is told.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { createEndpointSelection } from '../../src/api/endpoints.js';
import { createRequestCore, UNREACHABLE_MESSAGE } from '../../src/api/request.js';
import { NETWORK_MODES, captureConsole, loopbackSettings, refusedPort } from '../support/api-modes.js';
import { FIXTURE_SERVERS, ok, startFixtureBackend } from '../support/fixture-backend.js';
import { installMemoryStorage } from '../support/memory-storage.js';

/** @typedef {import('../support/fixture-backend.js').Failure} Failure */

const SERVERS = ok({ servers: FIXTURE_SERVERS });
const UNREACHABLE = { code: -1, message: UNREACHABLE_MESSAGE };
const BAD_GATEWAY = /** @type {Failure} */ ({ status: 502, html: '<html><body><h1>502 Bad Gateway</h1></body></html>' });

/**
 * @typedef {object} RetryRow
 * @property {string} name
 * @property {Failure[]} failures injected into GET /vpn/servers, in order
 * @property {unknown} envelope what the caller gets
 * @property {number} requests of /vpn/servers
 * @property {number} probes re-probes between them
 */

/** @type {RetryRow[]} */
const RETRY_ROWS = [
  { name: 'a 200 envelope', failures: [], envelope: SERVERS, requests: 1, probes: 0 },
  { name: '401 with an envelope, unchanged', failures: [{ status: 401, code: 401, message: 'token expired' }], envelope: { code: 401, message: 'token expired' }, requests: 1, probes: 0 },
  { name: '500 with an envelope, unchanged', failures: [{ status: 500, code: 7, message: 'database busy' }], envelope: { code: 7, message: 'database busy' }, requests: 1, probes: 0 },
  { name: 'a 502 HTML page, then success', failures: [BAD_GATEWAY], envelope: SERVERS, requests: 2, probes: 1 },
  { name: 'a 502 HTML page twice', failures: [BAD_GATEWAY, BAD_GATEWAY], envelope: UNREACHABLE, requests: 2, probes: 1 },
  { name: 'an empty 200 twice', failures: ['empty', 'empty'], envelope: UNREACHABLE, requests: 2, probes: 1 },
  { name: 'a plain-text 200, then success', failures: [{ status: 200, text: 'OK' }], envelope: SERVERS, requests: 2, probes: 1 },
  { name: 'JSON that is no envelope object, twice', failures: [{ status: 200, text: 'null', contentType: 'application/json' }, { status: 200, text: '[1]', contentType: 'application/json' }], envelope: UNREACHABLE, requests: 2, probes: 1 },
  { name: 'a reset connection, then success', failures: ['reset'], envelope: SERVERS, requests: 2, probes: 1 },
  { name: 'a dropped connection twice', failures: ['drop', 'drop'], envelope: UNREACHABLE, requests: 2, probes: 1 },
  { name: 'no answer in time, then success', failures: ['hang'], envelope: SERVERS, requests: 2, probes: 1 },
  { name: 'no answer in time twice', failures: ['hang', 'hang'], envelope: UNREACHABLE, requests: 2, probes: 1 },
];

for (const mode of NETWORK_MODES) {
  describe(`request core through the ${mode.name}`, () => {
    /** @type {import('../support/fixture-backend.js').FixtureBackend} */
    let backend;
    /** @type {import('../../src/build-settings.js').BuildSettings} */
    let settings;
    /** @type {ReturnType<import('../support/api-modes.js').NetworkMode['install']> | undefined} */
    let installed;
    /** @type {ReturnType<typeof installMemoryStorage> | undefined} */
    let storage;
    before(async () => {
      backend = await startFixtureBackend();
      settings = await loopbackSettings(backend.port);
    });
    after(() => backend.close());
    afterEach(() => {
      installed?.remove();
      storage?.remove();
      backend.clearFailures();
      backend.log.length = 0;
    });

    /**
     * A core whose base is the backend's; a short limit in a plain browser
     * (the program's own limit is shortened by the stand-in).
     * @param {Record<string, string>} [stored]
     */
    function makeCore(stored = { quillon_api_base: backend.apiBase }) {
      storage = installMemoryStorage(stored);
      installed = mode.install();
      const selection = createEndpointSelection({ settings, healthLimitMs: 1000 });
      return createRequestCore({ selection, limitMs: mode.name === 'plain browser' ? 3000 : undefined });
    }

    for (const row of RETRY_ROWS) {
      test(row.name, { timeout: 15_000 }, async (t) => {
        captureConsole(t);
        for (const failure of row.failures) backend.failNext('/vpn/servers', failure);
        const core = makeCore();
        assert.deepEqual(await core.apiRequest('GET', '/vpn/servers'), row.envelope);
        assert.equal(backend.requestsOf('/vpn/servers').length, row.requests);
        assert.equal(backend.requestsOf('/health').length, row.probes);
      });
    }

    test('a GET carries the JSON content type, no body and, without a token, no Authorization', async (t) => {
      captureConsole(t);
      const core = makeCore();
      await core.apiRequest('GET', '/vpn/servers');
      const [request] = backend.requestsOf('/vpn/servers');
      assert.equal(request.headers['content-type'], 'application/json');
      assert.equal(request.headers.authorization, undefined);
      assert.equal(request.body, '');
    });

    test('a POST carries its body as JSON and the bearer token', async (t) => {
      captureConsole(t);
      const core = makeCore();
      core.setAuthToken('tok-123');
      const answer = await core.apiRequest('POST', '/auth/login', { email: 'ann@example.com', password: 'pw' });
      assert.equal(answer.code, 0);
      const [request] = backend.requestsOf('/auth/login');
      assert.equal(request.headers.authorization, 'Bearer tok-123');
      assert.equal(request.headers['content-type'], 'application/json');
      assert.deepEqual(JSON.parse(request.body), { email: 'ann@example.com', password: 'pw' });
      core.setAuthToken(null);
      await core.apiRequest('GET', '/plans');
      assert.equal(backend.requestsOf('/plans')[0].headers.authorization, undefined);
    });

    test('the retry carries the token current when it starts', { timeout: 15_000 }, async (t) => {
      captureConsole(t);
      const core = makeCore();
      core.setAuthToken('old-token');
      let first = true;
      backend.route('GET /subscriptions/current', () => {
        if (!first) return { envelope: ok({ subscription: null }) };
        first = false;
        core.setAuthToken('new-token');
        return { status: 502, text: '<html>Bad Gateway</html>', contentType: 'text/html' };
      });
      assert.equal((await core.apiRequest('GET', '/subscriptions/current')).code, 0);
      assert.deepEqual(backend.requestsOf('/subscriptions/current').map((r) => r.headers.authorization), ['Bearer old-token', 'Bearer new-token']);
    });

    test('the first request waits for the load probe and goes to the base it found', { timeout: 15_000 }, async (t) => {
      const lines = captureConsole(t);
      const dead = `http://127.0.0.1:${await refusedPort()}/api/v1`;
      const core = makeCore({ quillon_api_base: dead });
      assert.equal(core.selection.getApiBase(), dead);
      core.selection.startLoadProbe();
      const [first, second] = await Promise.all([core.apiRequest('GET', '/vpn/servers'), core.apiRequest('GET', '/plans')]);
      assert.equal(first.code, 0);
      assert.equal(second.code, 0);
      const paths = backend.log.map((r) => r.path);
      assert.equal(paths[0], '/api/v1/health');
      assert.deepEqual(paths.slice(1).sort(), ['/api/v1/plans', '/api/v1/vpn/servers']);
      assert.deepEqual(lines.filter((l) => l.startsWith('error')), []);
    });

    test('a failed request re-probes, and its retry goes to the base the probe found', { timeout: 15_000 }, async (t) => {
      const lines = captureConsole(t);
      const dead = `http://127.0.0.1:${await refusedPort()}/api/v1`;
      const core = makeCore({ quillon_api_base: dead });
      assert.deepEqual(await core.apiRequest('GET', '/vpn/servers'), SERVERS);
      assert.equal(core.selection.getApiBase(), backend.apiBase);
      assert.equal(storage?.items.get('quillon_api_base'), backend.apiBase);
      assert.match(lines.find((l) => l.startsWith('error')) ?? '', new RegExp(`^error \\[API\\] GET ${dead}/vpn/servers failed: `));
      assert.ok(lines.includes('warn [API] Request failed, re-probing endpoints...'));
    });

    test('no console line carries a request body, a password or the token', { timeout: 15_000 }, async (t) => {
      const lines = captureConsole(t);
      const core = makeCore();
      core.setAuthToken('secret-token-value');
      backend.failNext('/auth/login', BAD_GATEWAY);
      backend.failNext('/auth/login', 'reset');
      const answer = await core.apiRequest('POST', '/auth/login', { email: 'ann@example.com', password: 'secret-password-value' });
      assert.deepEqual(answer, UNREACHABLE);
      assert.ok(lines.length >= 4, lines.join('\n'));
      for (const line of lines) {
        assert.doesNotMatch(line, /secret-|ann@example\.com/);
      }
      assert.ok(lines.some((l) => l.startsWith(`error [API] POST ${backend.apiBase}/auth/login failed:`)));
    });
  });
}

describe('request core inside the program', () => {
  test("sends no time limit, so the program's own applies", async (t) => {
    captureConsole(t);
    const backend = await startFixtureBackend();
    const storage = installMemoryStorage({ quillon_api_base: backend.apiBase });
    const program = NETWORK_MODES[1].install();
    try {
      const core = createRequestCore({ selection: createEndpointSelection({ settings: await loopbackSettings(backend.port) }) });
      await core.apiRequest('DELETE', '/admin/users/5');
      assert.deepEqual(program.calls.map((c) => c.args.input), [
        { method: 'DELETE', url: `${backend.apiBase}/admin/users/5`, headers: { 'Content-Type': 'application/json' }, body: null, timeout_ms: null },
      ]);
    } finally {
      program.remove();
      storage.remove();
      await backend.close();
    }
  });
});
