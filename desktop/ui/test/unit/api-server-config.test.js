// Configuration downloads against the loopback backend in both network
// modes: each form of answer and what it gives, the error answers and their
// messages after one re-probe and one retry, and the address and headers.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { createEndpointSelection } from '../../src/api/endpoints.js';
import { createRequestCore } from '../../src/api/request.js';
import { createServerConfigLoader, serverConfigAddress } from '../../src/api/server-config.js';
import { NETWORK_MODES, captureConsole, loopbackSettings } from '../support/api-modes.js';
import { FIXTURE_SERVERS, configRoute, startFixtureBackend } from '../support/fixture-backend.js';
import { FIXTURE_USER_UUID, fixtureEngineConfig, fixtureOpenVpnProfile, fixtureWireGuardProfile } from '../support/fixture-configs.js';
import { installMemoryStorage } from '../support/memory-storage.js';

/** @typedef {import('../support/fixture-backend.js').Answer} Answer */

const [DE, NL, US] = FIXTURE_SERVERS;
const CONFIG = { outbounds: [{ type: 'hysteria2', tag: 'proxy' }] };

/**
 * @param {unknown} data
 * @param {string} [contentType]
 * @returns {Answer}
 */
const json = (data, contentType = 'application/json') => ({ text: JSON.stringify({ code: 0, message: 'success', data }), contentType });

/**
 * @typedef {object} ResultRow
 * @property {string} name
 * @property {[string, string?, string?]} args server id, format, routing mode
 * @property {Answer} [answer] in place of the fixture's own
 * @property {import('../../src/api/server-config.js').ServerConfigResult} result
 */

/** @type {ResultRow[]} */
const RESULT_ROWS = [
  {
    name: 'JSON with a charset: the engine configuration, its protocol and the account identity',
    args: [DE.id, undefined, 'global'],
    result: { protocol: 'vless_reality', config: fixtureEngineConfig(DE, 'global'), user_uuid: FIXTURE_USER_UUID },
  },
  { name: 'JSON naming hysteria2', args: ['x'], answer: json({ protocol: 'hysteria2', config: CONFIG, user_uuid: 'u-1' }), result: { protocol: 'hysteria2', config: CONFIG, user_uuid: 'u-1' } },
  { name: 'JSON without a protocol gives vless_reality', args: ['x'], answer: json({ config: CONFIG }), result: { protocol: 'vless_reality', config: CONFIG, user_uuid: undefined } },
  { name: 'JSON with an empty protocol gives vless_reality', args: ['x'], answer: json({ protocol: '', config: CONFIG }), result: { protocol: 'vless_reality', config: CONFIG, user_uuid: undefined } },
  {
    name: "JSON whose envelope code is not 0: the code is not looked at",
    args: ['x'],
    answer: { text: JSON.stringify({ code: 3, message: 'quota' }), contentType: 'application/json' },
    result: { protocol: 'vless_reality', config: undefined, user_uuid: undefined },
  },
  {
    name: 'a plain-text answer to format "wg" is WireGuard',
    args: [NL.id, 'wg', 'global'],
    result: { protocol: 'wireguard', config: fixtureWireGuardProfile(NL) },
  },
  {
    name: 'a content type naming WireGuard is WireGuard without the format',
    args: ['x'],
    answer: { text: '[Interface]\n', contentType: 'application/x-wireguard-profile' },
    result: { protocol: 'wireguard', config: '[Interface]\n' },
  },
  {
    name: 'a profile text otherwise is OpenVPN',
    args: [US.id],
    result: { protocol: 'openvpn', config: fixtureOpenVpnProfile(US) },
  },
  {
    name: 'plain text without the format is OpenVPN',
    args: ['x', undefined, 'rule'],
    answer: { text: 'client\n' },
    result: { protocol: 'openvpn', config: 'client\n' },
  },
];

/**
 * @typedef {object} ErrorRow
 * @property {string} name
 * @property {Answer} answer given to both attempts
 * @property {RegExp} message
 */

/** @type {ErrorRow[]} */
const ERROR_ROWS = [
  { name: "403: the backend's message", answer: { status: 403, envelope: { code: 403, message: 'subscription required' } }, message: /^subscription required$/ },
  { name: "400: the backend's error field", answer: { status: 400, text: '{"error":"unknown format"}', contentType: 'application/json' }, message: /^unknown format$/ },
  { name: 'a text body is the message', answer: { status: 503, text: 'upstream down' }, message: /^upstream down$/ },
  { name: 'an empty body gives "HTTP" and the status', answer: { status: 500, text: '' }, message: /^HTTP 500$/ },
  { name: 'JSON without message or error gives "HTTP" and the status', answer: { status: 404, envelope: { code: 404 } }, message: /^HTTP 404$/ },
  { name: 'JSON content type with a body that is no JSON', answer: { text: '<html>', contentType: 'application/json' }, message: /JSON/ },
];

for (const mode of NETWORK_MODES) {
  describe(`configuration download through the ${mode.name}`, () => {
    /** @type {import('../support/fixture-backend.js').FixtureBackend} */
    let backend;
    /** @type {import('../../src/build-settings.js').BuildSettings} */
    let settings;
    /** @type {{ remove: () => void }[]} */
    let installed = [];
    before(async () => {
      backend = await startFixtureBackend();
      settings = await loopbackSettings(backend.port);
    });
    after(() => backend.close());
    afterEach(() => {
      for (const item of installed) item.remove();
      installed = [];
      backend.clearFailures();
      backend.log.length = 0;
    });

    /** @param {Answer} [answer] replaces the fixture's configuration route */
    function makeLoader(answer) {
      backend.route('GET /vpn/servers/:id/config', answer ? () => answer : configRoute);
      installed.push(installMemoryStorage({ quillon_api_base: backend.apiBase }), mode.install());
      const core = createRequestCore({
        selection: createEndpointSelection({ settings, healthLimitMs: 1000 }),
        limitMs: mode.name === 'plain browser' ? 3000 : undefined,
      });
      return { core, getServerConfig: createServerConfigLoader(core) };
    }

    for (const row of RESULT_ROWS) {
      test(row.name, { timeout: 15_000 }, async (t) => {
        captureConsole(t);
        const { getServerConfig } = makeLoader(row.answer);
        assert.deepEqual(await getServerConfig(...row.args), row.result);
        assert.equal(backend.requestsOf(`/vpn/servers/${row.args[0]}/config`).length, 1);
        assert.equal(backend.requestsOf('/health').length, 0);
      });
    }

    for (const row of ERROR_ROWS) {
      test(`fails after one re-probe and one retry: ${row.name}`, { timeout: 15_000 }, async (t) => {
        const lines = captureConsole(t);
        const { getServerConfig } = makeLoader(row.answer);
        await assert.rejects(getServerConfig('x'), (error) => {
          assert.ok(error instanceof Error);
          assert.match(error.message, row.message);
          return true;
        });
        assert.equal(backend.requestsOf('/vpn/servers/x/config').length, 2);
        assert.equal(backend.requestsOf('/health').length, 1);
        assert.ok(lines.includes('warn [getServerConfig] Request failed, re-probing endpoints...'));
        assert.deepEqual(lines.filter((l) => l.startsWith('error [getServerConfig] Attempt')).map((l) => l.slice(0, 37)), [
          'error [getServerConfig] Attempt 0 fai',
          'error [getServerConfig] Attempt 1 fai',
        ]);
      });
    }

    test('a failure that the retry mends gives the retry', { timeout: 15_000 }, async (t) => {
      captureConsole(t);
      backend.failNext(`/vpn/servers/${DE.id}/config`, 'reset');
      const { getServerConfig } = makeLoader();
      assert.equal((await getServerConfig(DE.id)).protocol, 'vless_reality');
      assert.equal(backend.requestsOf(`/vpn/servers/${DE.id}/config`).length, 2);
    });

    test('no answer in time, twice, fails with the core\'s own text; the transport\'s words go to the console', { timeout: 15_000 }, async (t) => {
      const lines = captureConsole(t);
      backend.failNext(`/vpn/servers/${DE.id}/config`, 'hang');
      backend.failNext(`/vpn/servers/${DE.id}/config`, 'hang');
      const { getServerConfig } = makeLoader();
      await assert.rejects(getServerConfig(DE.id), (error) => error instanceof Error && error.message === 'Network error — server unreachable');
      assert.ok(lines.some((l) => l.startsWith('error [getServerConfig] transport failed:') && /no answer within 3000 ms|aborted|timeout/i.test(l)), lines.join('\n'));
    });

    test('the address carries the encoded id, the format and the routing mode; only the bearer header', async (t) => {
      const lines = captureConsole(t);
      const { core, getServerConfig } = makeLoader(json({ config: {} }));
      core.setAuthToken('secret-token-value');
      await getServerConfig('a/b?c', 'wg', 'global');
      const [request] = backend.log;
      assert.equal(request.path, '/api/v1/vpn/servers/a%2Fb%3Fc/config?format=wg&routing_mode=global');
      assert.equal(request.headers.authorization, 'Bearer secret-token-value');
      assert.equal(request.headers['content-type'], undefined);
      assert.ok(lines.includes(`debug [getServerConfig] serverId=a/b?c, format=wg, routingMode=global, hasToken=true, API_BASE=${backend.apiBase}, attempt=0`));
      assert.ok(lines.every((l) => !l.includes('secret-token-value')));
    });

    test('an id that would read as a dot segment fails at once, without a request', async (t) => {
      captureConsole(t);
      const { getServerConfig } = makeLoader();
      await assert.rejects(getServerConfig('..'), /cannot be placed in a request path/);
      await assert.rejects(getServerConfig(''), /cannot be placed in a request path/);
      assert.deepEqual(backend.log, []);
    });
  });
}

describe('configuration address', () => {
  test('queries come in the order format, routing mode, each only when given', () => {
    assert.equal(serverConfigAddress('http://h/api/v1', 5), 'http://h/api/v1/vpn/servers/5/config');
    assert.equal(serverConfigAddress('http://h/api/v1', 5, undefined, 'rule'), 'http://h/api/v1/vpn/servers/5/config?routing_mode=rule');
    assert.equal(serverConfigAddress('http://h/api/v1', 5, 'wg'), 'http://h/api/v1/vpn/servers/5/config?format=wg');
  });
});
