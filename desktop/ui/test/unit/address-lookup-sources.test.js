// The order of the address lookup's sources, each failing in turn, against
// loopback stand-ins of the bot interface, the backend and the resolvers:
// which sources are asked, which address is taken, and what becomes of the
// configuration text and the user's notice.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createAddressLookup } from '../../src/features/address-lookup/lookup.js';
import { captureConsole, refusedPort } from '../support/api-modes.js';
import { FIXTURE_BOT_TOKEN, FIXTURE_CHAT_ID, botUpdate, startFixtureBot } from '../support/fixture-bot.js';
import { ok, startFixtureBackend } from '../support/fixture-backend.js';
import { startFixtureDoh } from '../support/fixture-doh.js';

const HOST = 'vpn-backend.lookup.test';
const CURRENT = '203.0.113.1';
const FROM = {
  bot: '198.51.100.9',
  status: '198.51.100.21',
  resolve: '198.51.100.31',
  dnsQuery: '198.51.100.41',
  nslookup: '198.51.100.51',
  apiBase: '127.0.0.1',
};
// Long enough for a loopback stand-in on a loaded machine; only the "hang" rows wait them out.
const LIMITS = { botMs: 2000, statusMs: 2000, resolverMs: 2000 };
const CONFIG_TEXT = JSON.stringify({ outbounds: [{ type: 'vless', tag: 'proxy', server: CURRENT, server_port: 443 }] }, null, 2);

/**
 * @typedef {'message' | 'unconfigured' | 'okFalse' | 'otherChat' | 'unreachable' | 'notJson' | 'hang'} BotCase
 * @typedef {'online' | 'noneOnline' | 'htmlError'} StatusCase
 * @typedef {'record' | 'alias' | 'notJson' | 'noRecord'} ResolverCase
 * @typedef {'output' | 'refused'} NslookupCase
 */

/**
 * @typedef {object} OrderRow
 * @property {string} name
 * @property {BotCase} bot
 * @property {StatusCase} [status] "online" when absent
 * @property {ResolverCase} [resolve] "record" when absent
 * @property {ResolverCase} [dnsQuery] "record" when absent
 * @property {NslookupCase} [nslookup] "output" when absent
 * @property {'address' | 'name'} [apiBase] how the API base is written; "address" when absent
 * @property {string[]} asked
 * @property {string | null} address
 */

/** @type {OrderRow[]} */
const ROWS = [
  { name: 'the bot announces the address', bot: 'message', asked: ['bot'], address: FROM.bot },
  { name: 'no bot token or chat: the bot is skipped', bot: 'unconfigured', asked: ['status'], address: FROM.status },
  { name: 'the bot answers ok false: backend status', bot: 'okFalse', asked: ['bot', 'status'], address: FROM.status },
  { name: 'only another chat names an address: backend status', bot: 'otherChat', asked: ['bot', 'status'], address: FROM.status },
  { name: 'the bot cannot be reached: backend status is not asked', bot: 'unreachable', asked: ['bot', 'resolve'], address: FROM.resolve },
  { name: 'the bot answers no JSON: backend status is not asked', bot: 'notJson', asked: ['bot', 'resolve'], address: FROM.resolve },
  { name: 'the bot does not answer in time: backend status is not asked', bot: 'hang', asked: ['bot', 'resolve'], address: FROM.resolve },
  { name: 'no server online: first resolver', bot: 'okFalse', status: 'noneOnline', asked: ['bot', 'status', 'resolve'], address: FROM.resolve },
  { name: 'backend status fails: first resolver', bot: 'okFalse', status: 'htmlError', asked: ['bot', 'status', 'resolve'], address: FROM.resolve },
  { name: 'first resolver knows only an alias: second resolver', bot: 'okFalse', status: 'noneOnline', resolve: 'alias', asked: ['bot', 'status', 'resolve', 'dns-query'], address: FROM.dnsQuery },
  { name: 'first resolver answers no JSON: second resolver', bot: 'okFalse', status: 'noneOnline', resolve: 'notJson', asked: ['bot', 'status', 'resolve', 'dns-query'], address: FROM.dnsQuery },
  {
    name: 'both resolvers give nothing: system resolver',
    bot: 'okFalse', status: 'noneOnline', resolve: 'noRecord', dnsQuery: 'alias',
    asked: ['bot', 'status', 'resolve', 'dns-query', 'nslookup'], address: FROM.nslookup,
  },
  {
    name: 'nslookup refused: the API base written with an address',
    bot: 'okFalse', status: 'noneOnline', resolve: 'noRecord', dnsQuery: 'noRecord', nslookup: 'refused',
    asked: ['bot', 'status', 'resolve', 'dns-query', 'nslookup'], address: FROM.apiBase,
  },
  {
    name: 'nothing anywhere: the text stays as it is',
    bot: 'unreachable', resolve: 'notJson', dnsQuery: 'notJson', nslookup: 'refused', apiBase: 'name',
    asked: ['bot', 'resolve', 'dns-query', 'nslookup'], address: null,
  },
];

/**
 * @param {Awaited<ReturnType<typeof startFixtureDoh>>} doh
 * @param {'/resolve' | '/dns-query'} path
 * @param {ResolverCase} how
 * @param {string} address
 */
function prepareResolver(doh, path, how, address) {
  if (how === 'record') doh.failNext(path, { answers: [{ name: `${HOST}.`, type: 1, TTL: 60, data: address }] });
  if (how === 'alias') doh.failNext(path, { answers: [{ name: `${HOST}.`, type: 5, TTL: 60, data: 'edge.cdn.test.' }] });
  if (how === 'notJson') doh.failNext(path, 'notJson');
}

/**
 * Starts the stand-ins for one row, runs the body with a lookup on them
 * and a log of the sources asked, then stops them.
 * @param {OrderRow} row
 * @param {(run: { lookup: ReturnType<typeof createAddressLookup>, asked: string[], announced: string[], bot: Awaited<ReturnType<typeof startFixtureBot>>, backend: Awaited<ReturnType<typeof startFixtureBackend>>, doh: Awaited<ReturnType<typeof startFixtureDoh>> }) => Promise<void>} body
 */
async function withSources(row, body) {
  const bot = await startFixtureBot();
  const backend = await startFixtureBackend({
    'GET /servers/status': () => ({
      envelope: ok([
        { name: 'Frankfurt 1', ip: '192.0.2.200', status: 'offline' },
        ...(row.status === 'noneOnline' ? [] : [{ name: 'Frankfurt 2', ip: FROM.status, status: 'online' }]),
      ]),
    }),
  });
  if (row.status === 'htmlError') backend.failNext('/servers/status', { status: 502, html: '<html>Bad Gateway</html>' });
  const doh = await startFixtureDoh();
  const botBase = row.bot === 'unreachable' ? `http://127.0.0.1:${await refusedPort()}` : bot.origin;

  if (row.bot === 'message') bot.setUpdates([botUpdate(1, FIXTURE_CHAT_ID, `New IP: <code>${FROM.bot}</code>`)]);
  if (row.bot === 'otherChat') bot.setUpdates([botUpdate(1, '777', `New IP: ${FROM.bot}`)]);
  if (row.bot === 'okFalse' || row.bot === 'notJson' || row.bot === 'hang') bot.failNext(row.bot);
  prepareResolver(doh, '/resolve', row.resolve ?? 'record', FROM.resolve);
  prepareResolver(doh, '/dns-query', row.dnsQuery ?? 'record', FROM.dnsQuery);

  /** @type {string[]} */
  const asked = [];
  /** @type {string[]} */
  const announced = [];
  /** @param {string} url */
  const sourceOf = (url) => {
    const { origin, pathname } = new URL(url);
    if (origin === botBase) return 'bot';
    if (origin === backend.origin) return 'status';
    return pathname === '/resolve' ? 'resolve' : pathname === '/dns-query' ? 'dns-query' : url;
  };
  const lookup = createAddressLookup({
    settings: {
      botApiBase: botBase,
      botToken: row.bot === 'unconfigured' ? null : FIXTURE_BOT_TOKEN,
      botChatId: FIXTURE_CHAT_ID,
      resolveResolver: `http://127.0.0.1:${doh.port}`,
      dnsQueryResolver: `http://127.0.0.1:${doh.port}`,
    },
    backendHost: HOST,
    getApiBase: () => (row.apiBase === 'name' ? `http://${HOST}:1/api/v1` : backend.apiBase),
    fetch: (url, init) => {
      asked.push(sourceOf(String(url)));
      return fetch(url, init);
    },
    runProgram: async (program, args) => {
      asked.push(program);
      if ((row.nslookup ?? 'output') === 'refused') throw 'plugin:shell|execute not allowed';
      return { code: 0, stderr: '', stdout: `Server:  router.lan\nAddress:  192.168.1.1\n\nName:    ${args[0]}\nAddress:  ${FROM.nslookup}\n` };
    },
    announce: (message) => void announced.push(message),
    limits: LIMITS,
  });
  try {
    await body({ lookup, asked, announced, bot, backend, doh });
  } finally {
    await bot.close();
    await backend.close();
    await doh.close();
  }
}

describe('address lookup: source order', { timeout: 60_000 }, () => {
  for (const row of ROWS) {
    test(row.name, { timeout: 10_000 }, async (t) => {
      const lines = captureConsole(t);
      await withSources(row, async ({ lookup, asked, announced }) => {
        const text = await lookup.resolveAndUpdateServerIP(CONFIG_TEXT);
        assert.deepEqual(asked, row.asked);
        if (row.address === null) {
          assert.equal(text, CONFIG_TEXT);
          assert.deepEqual(announced, []);
          assert.ok(lines.some((l) => l.startsWith(`warn [VPN-IP] No server IP found from any source, keeping ${CURRENT}`)), lines.join('\n'));
        } else {
          assert.equal(text, JSON.stringify({ outbounds: [{ type: 'vless', tag: 'proxy', server: row.address, server_port: 443 }] }));
          assert.deepEqual(announced, [`🔄 Server IP auto-updated: ${row.address}`]);
        }
        if (asked.includes('nslookup') && row.nslookup === 'refused') {
          assert.ok(lines.includes('warn [VPN-IP] OS nslookup failed: plugin:shell|execute not allowed'), lines.join('\n'));
        }
        // The token is in the bot's address; no console line repeats it.
        assert.ok(lines.every((l) => !l.includes(FIXTURE_BOT_TOKEN)), lines.join('\n'));
      });
    });
  }
});

describe('address lookup: requests and outcomes', { timeout: 60_000 }, () => {
  /** @type {OrderRow} */
  const NOTHING_BUT_NSLOOKUP = { name: '', bot: 'okFalse', status: 'noneOnline', resolve: 'noRecord', dnsQuery: 'noRecord', asked: [], address: null };

  test('what each source is asked, and that the backend status goes without credentials', async (t) => {
    captureConsole(t);
    await withSources(NOTHING_BUT_NSLOOKUP, async ({ lookup, asked, bot, backend, doh }) => {
      await lookup.resolveAndUpdateServerIP(CONFIG_TEXT);
      assert.deepEqual(asked, ['bot', 'status', 'resolve', 'dns-query', 'nslookup']);
      assert.deepEqual(bot.log.map((r) => r.path), [`/bot${FIXTURE_BOT_TOKEN}/getUpdates?limit=10&timeout=1`]);
      const [status] = backend.requestsOf('/servers/status');
      assert.equal(status.method, 'GET');
      assert.equal(status.headers.authorization, undefined);
      assert.deepEqual(
        doh.log.map((q) => [q.path, q.name, q.type, q.accept]),
        [
          ['/resolve', HOST, 'A', '*/*'],
          ['/dns-query', HOST, 'A', 'application/dns-json'],
        ],
      );
    });
  });

  /** @type {OrderRow} */
  const BOT = { name: '', bot: 'message', asked: [], address: null };

  test('a configuration without an address is answered unchanged without any request', async (t) => {
    captureConsole(t);
    await withSources(BOT, async ({ lookup, asked, announced }) => {
      for (const text of [JSON.stringify({ outbounds: [{ type: 'direct' }] }), JSON.stringify({ endpoints: [{ peers: [{ address: '' }] }] }), '[]']) {
        assert.equal(await lookup.resolveAndUpdateServerIP(text), text);
      }
      assert.deepEqual(asked, []);
      assert.deepEqual(announced, []);
    });
  });

  test('text that is no JSON is answered unchanged, with a console line', async (t) => {
    const lines = captureConsole(t);
    await withSources(BOT, async ({ lookup, asked }) => {
      assert.equal(await lookup.resolveAndUpdateServerIP('{"outbounds": ['), '{"outbounds": [');
      assert.deepEqual(asked, []);
      assert.ok(lines.some((l) => l.startsWith('warn [VPN-IP] resolveAndUpdateServerIP error:')), lines.join('\n'));
    });
  });

  test('the address found equals the configuration\'s: the same text byte for byte, no notice', async (t) => {
    captureConsole(t);
    await withSources(BOT, async ({ lookup, announced, bot }) => {
      bot.setUpdates([botUpdate(1, FIXTURE_CHAT_ID, `Server IP: ${CURRENT}`)]);
      assert.equal(await lookup.resolveAndUpdateServerIP(CONFIG_TEXT), CONFIG_TEXT);
      assert.deepEqual(announced, []);
    });
  });

  test('a WireGuard configuration gets the new address in its peer; both places are rewritten', async (t) => {
    captureConsole(t);
    await withSources(BOT, async ({ lookup }) => {
      const wireGuard = { endpoints: [{ type: 'wireguard', peers: [{ address: CURRENT, port: 51820 }] }] };
      assert.deepEqual(JSON.parse(await lookup.resolveAndUpdateServerIP(JSON.stringify(wireGuard))), {
        endpoints: [{ type: 'wireguard', peers: [{ address: FROM.bot, port: 51820 }] }],
      });
      const both = { outbounds: [{ server: CURRENT }], endpoints: [{ peers: [{ address: '203.0.113.99' }] }] };
      assert.equal(
        await lookup.resolveAndUpdateServerIP(JSON.stringify(both)),
        JSON.stringify({ outbounds: [{ server: FROM.bot }], endpoints: [{ peers: [{ address: FROM.bot }] }] }),
      );
    });
  });
});
