// The probe's two network steps against loopback peers, once through the
// page's own fetch and once through the desktop program's HTTP client: which
// health answers make a base usable, and what a resolver answer gives.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { createEndpointSelection } from '../../src/api/endpoints.js';
import { pageTransport } from '../../src/api/transport.js';
import { NETWORK_MODES, captureConsole, refusedPort } from '../support/api-modes.js';
import { startFixtureBackend } from '../support/fixture-backend.js';
import { startFixtureDoh } from '../support/fixture-doh.js';

const HOST = 'backend.fixture.test';

/**
 * @typedef {object} HealthRow
 * @property {string} name
 * @property {(backend: import('../support/fixture-backend.js').FixtureBackend) => void} [arrange]
 * @property {boolean} usable
 */

/** @type {HealthRow[]} */
const HEALTH_ROWS = [
  { name: '200', usable: true },
  { name: '204 without a body', arrange: (b) => b.route('GET /health', () => ({ status: 204, text: '' })), usable: true },
  { name: '299 with a body that is no JSON', arrange: (b) => b.route('GET /health', () => ({ status: 299, text: 'fine' })), usable: true },
  { name: '404', arrange: (b) => b.failNext('/health', { status: 404 }), usable: false },
  { name: '500', arrange: (b) => b.failNext('/health', { status: 500 }), usable: false },
  { name: 'a 502 HTML page', arrange: (b) => b.failNext('/health', { status: 502, html: '<html>Bad Gateway</html>' }), usable: false },
  { name: 'a reset connection', arrange: (b) => b.failNext('/health', 'reset'), usable: false },
  { name: 'a dropped connection', arrange: (b) => b.failNext('/health', 'drop'), usable: false },
  { name: 'no answer within the limit', arrange: (b) => b.failNext('/health', 'hang'), usable: false },
];

/**
 * @typedef {object} DohRow
 * @property {string} name
 * @property {(doh: Awaited<ReturnType<typeof startFixtureDoh>>) => void} [arrange]
 * @property {string | null} address
 * @property {number} asked questions sent
 * @property {RegExp[]} lines console lines, in order
 */

/** @type {DohRow[]} */
const DOH_ROWS = [
  {
    name: 'the first resolver answers',
    address: '127.0.0.2',
    asked: 1,
    lines: [/^info \[DoH\] Resolved backend\.fixture\.test → 127\.0\.0\.2 via 127\.0\.0\.1:\d+$/],
  },
  {
    name: 'an error status and an answer of other types move on silently',
    arrange: (doh) => {
      doh.failNext('/dns-query', { status: 500 });
      doh.failNext('/resolve', { answers: [{ type: 5, data: 'edge.fixture.test.' }] });
    },
    address: '127.0.0.2',
    asked: 3,
    lines: [/^info \[DoH\] Resolved .* via localhost:\d+$/],
  },
  {
    name: 'a body that is no JSON and a resolver that hangs are warned about',
    arrange: (doh) => {
      doh.failNext('/dns-query', 'notJson');
      doh.failNext('/resolve', 'hang');
    },
    address: '127.0.0.2',
    asked: 3,
    lines: [/^warn \[DoH\] 127\.0\.0\.1:\d+ failed: /, /^warn \[DoH\] 127\.0\.0\.1:\d+ failed: /, /^info \[DoH\] Resolved /],
  },
  {
    name: 'a name without an address gives none after three questions',
    arrange: (doh) => doh.setRecord(HOST, undefined),
    address: null,
    asked: 3,
    lines: [],
  },
];

for (const mode of NETWORK_MODES) {
  describe(`address probe steps through the ${mode.name}`, () => {
    /** @type {import('../support/fixture-backend.js').FixtureBackend} */
    let backend;
    /** @type {Awaited<ReturnType<typeof startFixtureDoh>>} */
    let doh;
    /** @type {ReturnType<import('../support/api-modes.js').NetworkMode['install']> | undefined} */
    let installed;
    before(async () => {
      backend = await startFixtureBackend();
      doh = await startFixtureDoh();
    });
    after(async () => {
      await backend.close();
      await doh.close();
    });
    afterEach(() => {
      installed?.remove();
      backend.clearFailures();
      backend.route('GET /health', () => ({ envelope: { code: 0, message: 'success', data: { status: 'ok' } } }));
    });

    /** @param {number} limitMs */
    const selection = (limitMs) =>
      createEndpointSelection({
        settings: { backendHost: HOST, fallbackAddresses: [], dohResolvers: doh.resolvers, backendPorts: { tls: null, altTls: 1, plain: 1 } },
        healthLimitMs: limitMs,
        resolverLimitMs: limitMs,
      });

    for (const row of HEALTH_ROWS) {
      test(`health: ${row.name} is ${row.usable ? 'usable' : 'unusable'}`, { timeout: 10_000 }, async () => {
        row.arrange?.(backend);
        installed = mode.install();
        assert.equal(await selection(2000).probeHealth(backend.apiBase), row.usable);
        assert.equal(backend.requestsOf('/health').at(-1)?.method, 'GET');
      });
    }

    test('health: a refused port is unusable', { timeout: 10_000 }, async () => {
      installed = mode.install();
      assert.equal(await selection(2000).probeHealth(`http://127.0.0.1:${await refusedPort()}/api/v1`), false);
    });

    for (const row of DOH_ROWS) {
      test(`look-up: ${row.name}`, { timeout: 10_000 }, async (t) => {
        doh.setRecord(HOST, '127.0.0.2');
        row.arrange?.(doh);
        installed = mode.install();
        const lines = captureConsole(t);
        doh.log.length = 0;
        assert.equal(await selection(2000).resolveViaDoh(HOST), row.address);
        assert.equal(doh.log.length, row.asked);
        for (const question of doh.log) {
          assert.deepEqual([question.name, question.type, question.accept], [HOST, 'A', 'application/dns-json']);
        }
        assert.deepEqual(doh.log.map((q) => q.path), ['/dns-query', '/resolve', '/resolve'].slice(0, row.asked));
        assert.equal(lines.length, row.lines.length, lines.join('\n'));
        row.lines.forEach((line, i) => assert.match(lines[i], line));
      });
    }
  });
}

describe('the page transport', () => {
  /** @type {import('../support/fixture-backend.js').FixtureBackend} */
  let backend;
  before(async () => {
    backend = await startFixtureBackend();
  });
  after(() => backend.close());

  test('inside the program the limits and headers travel in the request to its HTTP client', async () => {
    const program = NETWORK_MODES[1].install();
    try {
      await pageTransport(`${backend.apiBase}/health`, { limitMs: 5000, skipBody: true });
      await pageTransport(`${backend.apiBase}/plans`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"a":1}' });
      assert.deepEqual(
        program.calls.map((c) => [c.cmd, c.args.input]),
        [
          ['native_http_request', { method: 'GET', url: `${backend.apiBase}/health`, headers: null, body: null, timeout_ms: 5000 }],
          ['native_http_request', { method: 'POST', url: `${backend.apiBase}/plans`, headers: { 'Content-Type': 'application/json' }, body: '{"a":1}', timeout_ms: null }],
        ],
      );
    } finally {
      program.remove();
    }
  });

  test('in a plain browser an answer head that does not come in time ends the exchange', { timeout: 10_000 }, async () => {
    backend.failNext('/plans', 'hang');
    const started = Date.now();
    await assert.rejects(pageTransport(`${backend.apiBase}/plans`, { limitMs: 300 }), /no answer within 300 ms/);
    assert.ok(Date.now() - started < 3000);
  });

  test('in a plain browser the limit is 15 s when none is given', { timeout: 10_000 }, async (t) => {
    backend.failNext('/plans', 'hang');
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const exchange = pageTransport(`${backend.apiBase}/plans`);
    let settled = false;
    const outcome = exchange.then(
      () => 'answered',
      (error) => String(error.message),
    ).finally(() => void (settled = true));
    // Wait for the request to arrive, then move the clock.
    while (backend.requestsOf('/plans').length === 0) await new Promise((resolve) => setImmediate(resolve));
    t.mock.timers.tick(14_999);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(settled, false);
    t.mock.timers.tick(1);
    assert.equal(await outcome, 'no answer within 15000 ms');
  });

  test('both roads give status, content type and body alike', async () => {
    backend.failNext('/plans', { status: 502, html: '<h1>Bad Gateway</h1>' });
    backend.failNext('/plans', { status: 502, html: '<h1>Bad Gateway</h1>' });
    const viaFetch = await pageTransport(`${backend.apiBase}/plans`);
    const program = NETWORK_MODES[1].install();
    try {
      const viaProgram = await pageTransport(`${backend.apiBase}/plans`);
      assert.deepEqual(viaFetch, { status: 502, contentType: 'text/html; charset=utf-8', body: '<h1>Bad Gateway</h1>' });
      assert.deepEqual(viaProgram, viaFetch);
    } finally {
      program.remove();
    }
  });
});
