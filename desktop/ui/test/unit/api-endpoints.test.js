// Choice of the API base: the order of the probe's attempts, what it leaves
// in local storage and the console, and the bases it starts from. The network
// is a table of answers by address, so each row fixes exactly which bases
// answer; the transports themselves are tested against loopback peers.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import { DEFAULT_BUILD_SETTINGS } from '../../src/build-settings.js';
import { createEndpointSelection, hostBases, ipBases } from '../../src/api/endpoints.js';
import { captureConsole } from '../support/api-modes.js';
import { installMemoryStorage } from '../support/memory-storage.js';

const HOST = 'api.backend.test';
/** @type {import('../../src/build-settings.js').BuildSettings} */
const SETTINGS = {
  backendHost: HOST,
  fallbackAddresses: ['198.51.100.20'],
  dohResolvers: ['https://doh-a.test/dns-query', 'https://doh-b.test/resolve', 'https://doh-c.test/resolve'],
  backendPorts: DEFAULT_BUILD_SETTINGS.backendPorts,
};

const H1 = `https://${HOST}/api/v1`;
const H2 = `https://${HOST}:8888/api/v1`;
const H3 = `http://${HOST}:8889/api/v1`;
/** @param {string} ip */
const tls = (ip) => `https://${ip}:8888/api/v1`;
/** @param {string} ip */
const plain = (ip) => `http://${ip}:8889/api/v1`;
/** @param {string} base */
const health = (base) => `${base}/health`;
const DOH = SETTINGS.dohResolvers.map((r) => `${r}?name=${HOST}&type=A`);
const RESOLVED = '203.0.113.7';
const CACHED = '203.0.113.8';
const FALLBACK = '198.51.100.20';

/** @param {unknown} reply */
const dohOk = (reply) => ({ status: 200, body: JSON.stringify(reply) });
/** @param {string} ip */
const aRecord = (ip) => dohOk({ Status: 0, Answer: [{ name: `${HOST}.`, type: 1, TTL: 60, data: ip }] });

/**
 * @typedef {{ status: number, body?: string, contentType?: string }} FakeAnswer
 * @typedef {Record<string, FakeAnswer | 'refused'>} Network
 */

/**
 * A transport that answers from a table and refuses every other address.
 * @param {Network} network
 */
function tableTransport(network) {
  /** @type {{ url: string, request: import('../../src/api/transport.js').ExchangeRequest }[]} */
  const asked = [];
  /** @type {import('../../src/api/transport.js').Transport} */
  const transport = async (url, request = {}) => {
    asked.push({ url, request });
    const answer = network[url];
    if (answer === undefined || answer === 'refused') throw new Error(`connect ECONNREFUSED ${url}`);
    return { status: answer.status, contentType: answer.contentType ?? 'application/json', body: answer.body ?? '' };
  };
  return { transport, asked };
}

/**
 * @typedef {object} ProbeRow
 * @property {string} name
 * @property {Record<string, string>} [stored] local storage before the load
 * @property {Network} network
 * @property {string} base the API base after the probe
 * @property {string | undefined} storedBase quillon_api_base after the probe
 * @property {string | undefined} storedIp quillon_resolved_ip after the probe
 * @property {string[]} asked the addresses asked, in order
 * @property {string} lastLine
 */

/** @type {ProbeRow[]} */
const PROBE_ROWS = [
  {
    name: 'the first host base answers: one health request, nothing else',
    network: { [health(H1)]: { status: 200 } },
    base: H1,
    storedBase: H1,
    storedIp: undefined,
    asked: [health(H1)],
    lastLine: `info [API] ✅ Connected via domain: ${H1}`,
  },
  {
    name: 'a refused default port moves on to port 8888; 204 counts as usable',
    network: { [health(H2)]: { status: 204 } },
    base: H2,
    storedBase: H2,
    storedIp: undefined,
    asked: [health(H1), health(H2)],
    lastLine: `info [API] ✅ Connected via domain: ${H2}`,
  },
  {
    name: '404 and 500 are unusable; plain http on 8889 answers',
    network: { [health(H1)]: { status: 404 }, [health(H2)]: { status: 500 }, [health(H3)]: { status: 200 } },
    base: H3,
    storedBase: H3,
    storedIp: undefined,
    asked: [health(H1), health(H2), health(H3)],
    lastLine: `info [API] ✅ Connected via domain: ${H3}`,
  },
  {
    name: 'host bases all fail: the address from the first resolver, https 8888 first, then http 8889',
    network: { [DOH[0]]: aRecord(RESOLVED), [health(plain(RESOLVED))]: { status: 200 } },
    base: plain(RESOLVED),
    storedBase: plain(RESOLVED),
    storedIp: RESOLVED,
    asked: [health(H1), health(H2), health(H3), DOH[0], health(tls(RESOLVED)), health(plain(RESOLVED))],
    lastLine: `info [API] ✅ Connected via DoH-resolved IP: ${plain(RESOLVED)}`,
  },
  {
    name: 'a failed resolver, one with only other record types, then the third gives the address',
    network: {
      [DOH[0]]: { status: 503 },
      [DOH[1]]: dohOk({ Status: 0, Answer: [{ type: 5, data: 'edge.backend.test.' }] }),
      [DOH[2]]: aRecord(RESOLVED),
      [health(tls(RESOLVED))]: { status: 200 },
    },
    base: tls(RESOLVED),
    storedBase: tls(RESOLVED),
    storedIp: RESOLVED,
    asked: [health(H1), health(H2), health(H3), ...DOH, health(tls(RESOLVED))],
    lastLine: `info [API] ✅ Connected via DoH-resolved IP: ${tls(RESOLVED)}`,
  },
  {
    name: 'a resolved address whose bases fail is stored all the same; the old stored address is not tried; the fallback is',
    stored: { quillon_resolved_ip: CACHED },
    network: { [DOH[0]]: aRecord(RESOLVED), [health(plain(FALLBACK))]: { status: 200 } },
    base: plain(FALLBACK),
    storedBase: plain(FALLBACK),
    storedIp: RESOLVED,
    asked: [health(H1), health(H2), health(H3), DOH[0], health(tls(RESOLVED)), health(plain(RESOLVED)), health(tls(FALLBACK)), health(plain(FALLBACK))],
    lastLine: `info [API] ✅ Connected via fallback IP: ${plain(FALLBACK)}`,
  },
  {
    name: 'no resolver gives an address: the address stored by an earlier run is tried',
    stored: { quillon_resolved_ip: CACHED },
    network: { [health(tls(CACHED))]: { status: 200 } },
    base: tls(CACHED),
    storedBase: tls(CACHED),
    storedIp: CACHED,
    asked: [health(H1), health(H2), health(H3), ...DOH, health(tls(CACHED))],
    lastLine: `info [API] ✅ Connected via cached IP: ${tls(CACHED)}`,
  },
  {
    name: 'a fallback address equal to the resolved one is not tried again',
    network: { [DOH[0]]: aRecord(FALLBACK) },
    base: H1,
    storedBase: undefined,
    storedIp: FALLBACK,
    asked: [health(H1), health(H2), health(H3), DOH[0], health(tls(FALLBACK)), health(plain(FALLBACK))],
    lastLine: 'error [API] ❌ All endpoints unreachable — server list will use cache only',
  },
  {
    name: 'a fallback address equal to the stored one is not tried again',
    stored: { quillon_resolved_ip: FALLBACK },
    network: {},
    base: H1,
    storedBase: undefined,
    storedIp: FALLBACK,
    asked: [health(H1), health(H2), health(H3), ...DOH, health(tls(FALLBACK)), health(plain(FALLBACK))],
    lastLine: 'error [API] ❌ All endpoints unreachable — server list will use cache only',
  },
  {
    name: 'nothing stored and nothing answers: the base stays the first host base and nothing is stored',
    network: {},
    base: H1,
    storedBase: undefined,
    storedIp: undefined,
    asked: [health(H1), health(H2), health(H3), ...DOH, health(tls(FALLBACK)), health(plain(FALLBACK))],
    lastLine: 'error [API] ❌ All endpoints unreachable — server list will use cache only',
  },
  {
    name: 'nothing answers: the last base that ever worked is used',
    stored: { quillon_api_base: plain(CACHED) },
    network: {},
    base: plain(CACHED),
    storedBase: plain(CACHED),
    storedIp: undefined,
    asked: [health(H1), health(H2), health(H3), ...DOH, health(tls(FALLBACK)), health(plain(FALLBACK))],
    lastLine: `warn [API] ⚠️ All probes failed, using last known endpoint: ${plain(CACHED)}`,
  },
  {
    name: 'a resolver answer that is not an IPv4 address is not used',
    network: {
      [DOH[0]]: dohOk({ Status: 0, Answer: [{ type: 1, data: 'evil.test/x?' }, { type: 1, data: '' }] }),
      [DOH[1]]: aRecord(RESOLVED),
      [health(tls(RESOLVED))]: { status: 200 },
    },
    base: tls(RESOLVED),
    storedBase: tls(RESOLVED),
    storedIp: RESOLVED,
    asked: [health(H1), health(H2), health(H3), DOH[0], DOH[1], health(tls(RESOLVED))],
    lastLine: `info [API] ✅ Connected via DoH-resolved IP: ${tls(RESOLVED)}`,
  },
  {
    name: 'a stored address that is not an IPv4 address is not tried',
    stored: { quillon_resolved_ip: 'evil.test/x?' },
    network: { [health(plain(FALLBACK))]: { status: 200 } },
    base: plain(FALLBACK),
    storedBase: plain(FALLBACK),
    storedIp: 'evil.test/x?',
    asked: [health(H1), health(H2), health(H3), ...DOH, health(tls(FALLBACK)), health(plain(FALLBACK))],
    lastLine: `info [API] ✅ Connected via fallback IP: ${plain(FALLBACK)}`,
  },
];

describe('address probe', () => {
  /** @type {ReturnType<typeof installMemoryStorage> | undefined} */
  let storage;
  afterEach(() => storage?.remove());

  for (const row of PROBE_ROWS) {
    test(row.name, async (t) => {
      storage = installMemoryStorage(row.stored);
      const lines = captureConsole(t);
      const { transport, asked } = tableTransport(row.network);
      const selection = createEndpointSelection({ settings: SETTINGS, transport });
      await selection.probeEndpoints();

      assert.deepEqual(asked.map((a) => a.url), row.asked);
      assert.equal(selection.getApiBase(), row.base);
      assert.equal(storage.items.get('quillon_api_base'), row.storedBase);
      assert.equal(storage.items.get('quillon_resolved_ip'), row.storedIp);
      assert.equal(lines[0], 'info [API] Starting GFW-resilient endpoint probe...');
      assert.equal(lines.at(-1), row.lastLine);
    });
  }

  test('the console tells each step of a probe that ends on a fallback address', async (t) => {
    storage = installMemoryStorage();
    const lines = captureConsole(t);
    const { transport } = tableTransport({
      [DOH[0]]: { status: 200, body: '<html>blocked</html>', contentType: 'text/html' },
      [DOH[2]]: aRecord(RESOLVED),
      [health(plain(FALLBACK))]: { status: 200 },
    });
    await createEndpointSelection({ settings: SETTINGS, transport }).probeEndpoints();
    assert.equal(lines.length, 7);
    assert.deepEqual(lines.slice(0, 2), [
      'info [API] Starting GFW-resilient endpoint probe...',
      'warn [API] Domain endpoints all failed — trying DoH DNS resolution...',
    ]);
    assert.match(lines[2], /^warn \[DoH\] doh-a\.test failed: Unexpected token/);
    // The second resolver refused: a failure line of its own.
    assert.match(lines[3], /^warn \[DoH\] doh-b\.test failed: connect ECONNREFUSED/);
    assert.deepEqual(lines.slice(4), [
      `info [DoH] Resolved ${HOST} → ${RESOLVED} via doh-c.test`,
      'warn [API] DoH resolution failed — trying cached/fallback IPs...',
      `info [API] ✅ Connected via fallback IP: ${plain(FALLBACK)}`,
    ]);
  });

  test('health checks carry no headers and a 5 s limit; look-ups ask for DNS JSON with a 3 s limit', async (t) => {
    storage = installMemoryStorage();
    captureConsole(t);
    const { transport, asked } = tableTransport({ [DOH[0]]: aRecord(RESOLVED), [health(tls(RESOLVED))]: { status: 200 } });
    await createEndpointSelection({ settings: SETTINGS, transport }).probeEndpoints();
    assert.deepEqual(asked[0].request, { limitMs: 5000, skipBody: true });
    assert.deepEqual(asked[3].request, { headers: { Accept: 'application/dns-json' }, limitMs: 3000 });
  });

  test('a load starts on the stored base; the probe moves back to the host as soon as it answers', async (t) => {
    storage = installMemoryStorage({ quillon_api_base: plain(CACHED) });
    captureConsole(t);
    const { transport } = tableTransport({ [health(H1)]: { status: 200 } });
    const selection = createEndpointSelection({ settings: SETTINGS, transport });
    assert.equal(selection.getApiBase(), plain(CACHED));
    const probe = selection.startLoadProbe();
    assert.equal(selection.getApiBase(), plain(CACHED), 'nothing waits for the probe');
    await probe;
    assert.equal(selection.getApiBase(), H1);
    assert.equal(storage.items.get('quillon_api_base'), H1);
  });

  test('without a stored base, or without local storage, a load starts on the first host base', () => {
    storage = installMemoryStorage({ quillon_api_base: '' });
    assert.equal(createEndpointSelection({ settings: SETTINGS }).getApiBase(), H1);
    storage.remove();
    assert.equal(createEndpointSelection({ settings: SETTINGS }).getApiBase(), H1);
  });

  test('the load probe is started once and waited for once', async (t) => {
    storage = installMemoryStorage();
    captureConsole(t);
    const { transport, asked } = tableTransport({ [health(H1)]: { status: 200 } });
    const selection = createEndpointSelection({ settings: SETTINGS, transport });
    await selection.waitForLoadProbe(); // nothing held yet: goes straight on
    const first = selection.startLoadProbe();
    assert.equal(selection.startLoadProbe(), first);
    await Promise.all([selection.waitForLoadProbe(), selection.waitForLoadProbe()]);
    assert.equal(asked.length, 1);
  });
});

describe('API bases', () => {
  test('host bases: https on the default port, https on 8888, http on 8889', () => {
    assert.deepEqual(hostBases('api.backend.test', DEFAULT_BUILD_SETTINGS.backendPorts), [H1, H2, H3]);
    assert.deepEqual(hostBases('localhost', { tls: 9443, altTls: 9444, plain: 9445 }), [
      'https://localhost:9443/api/v1',
      'https://localhost:9444/api/v1',
      'http://localhost:9445/api/v1',
    ]);
  });

  test('address bases: https on 8888, then http on 8889, none on the default port', () => {
    assert.deepEqual(ipBases('203.0.113.7'), ['https://203.0.113.7:8888/api/v1', 'http://203.0.113.7:8889/api/v1']);
  });
});
