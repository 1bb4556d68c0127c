// The server list's rules: which protocols each connection mode accepts, how
// a chosen server's protocol changes the mode, what the server page shows in
// a mode, search, the default server, and the stored copy of the list.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import {
  modeAccepts,
  modeForProtocol,
  modeSuffix,
  needsGlobalRouting,
  recommendedProtocol,
  routingNotice,
} from '../../src/features/servers/modes.js';
import {
  defaultServer,
  firstFitting,
  latencyRating,
  loadPercent,
  loadRating,
  matchingServers,
  modeView,
  pingAddress,
  sameId,
  toListItem,
} from '../../src/features/servers/server-items.js';
import { configServerAddress, configServerPort } from '../../src/features/address-lookup/config-address.js';
import { keepMemoryOnlyFields, readServerCache, writeServerCache } from '../../src/features/servers/server-store.js';
import { installMemoryStorage } from '../support/memory-storage.js';

const PROTOCOLS = ['vless_reality', 'hysteria2', 'wireguard', 'openvpn', 'trojan'];

/**
 * A list entry as the page makes it.
 * @param {Record<string, any>} fields
 */
const item = (fields) => toListItem({ status: 'online', capacity: 100, current_load: 0, ...fields });

describe('connection modes', () => {
  test('each mode accepts exactly its protocols; an unknown mode accepts none', () => {
    /** @type {Record<string, string[]>} */
    const accepted = {
      proxy: ['vless_reality', 'hysteria2'],
      tun: ['vless_reality', 'hysteria2', 'wireguard'],
      wg_direct: ['wireguard'],
      openvpn: ['openvpn'],
      socks: [],
      '': [],
      toString: [],
    };
    for (const [mode, protocols] of Object.entries(accepted)) {
      assert.deepEqual(PROTOCOLS.filter((p) => modeAccepts(mode, p)), protocols, mode);
    }
    assert.equal(modeAccepts('proxy', undefined), false);
  });

  test('choosing a server adapts the mode to its protocol and keeps a mode that fits', () => {
    /** @type {[string, string, string][]} mode, protocol, resulting mode */
    const rows = [
      ['proxy', 'openvpn', 'openvpn'],
      ['tun', 'openvpn', 'openvpn'],
      ['proxy', 'wireguard', 'wg_direct'],
      ['openvpn', 'wireguard', 'wg_direct'],
      ['tun', 'wireguard', 'tun'],
      ['wg_direct', 'wireguard', 'wg_direct'],
      ['wg_direct', 'vless_reality', 'proxy'],
      ['openvpn', 'hysteria2', 'proxy'],
      ['proxy', 'hysteria2', 'proxy'],
      ['tun', 'vless_reality', 'tun'],
      ['wg_direct', 'trojan', 'wg_direct'],
      ['tun', '', 'tun'],
    ];
    for (const [mode, protocol, expected] of rows) {
      assert.equal(modeForProtocol(mode, protocol), expected, `${mode} + ${protocol}`);
    }
  });

  test('a mode that fits a chosen server is one that accepts it', () => {
    for (const mode of ['proxy', 'tun', 'wg_direct', 'openvpn']) {
      for (const protocol of ['vless_reality', 'hysteria2', 'wireguard', 'openvpn']) {
        assert.ok(modeAccepts(modeForProtocol(mode, protocol), protocol), `${mode} + ${protocol}`);
      }
    }
  });

  test('labels, recommendation protocols and the routing rule per mode', () => {
    /** @type {[string, string, string | undefined, boolean][]} mode, suffix, recommended protocol, needs global */
    const rows = [
      ['proxy', ' (Proxy)', undefined, false],
      ['tun', ' (TUN-Virtual)', undefined, false],
      ['wg_direct', ' (WireGuard)', 'wireguard', true],
      ['openvpn', ' (Open)', 'openvpn', true],
      ['other', '', undefined, false],
    ];
    for (const [mode, suffix, recommended, global] of rows) {
      assert.deepEqual([modeSuffix(mode), recommendedProtocol(mode), needsGlobalRouting(mode)], [suffix, recommended, global], mode);
    }
    assert.equal(routingNotice('global'), 'Routing Mode: Global Mode');
    assert.equal(routingNotice('rule'), 'Routing Mode: Rule Mode');
  });
});

describe('server entries', () => {
  test('the page adds flag, load and protocols and keeps the other fields', () => {
    const entry = toListItem({ id: 5, name: 'Oslo', country: 'no', protocol: 'wireguard', capacity: 50, current_load: 35, extra: { a: 1 } });
    assert.deepEqual(entry, {
      id: 5, name: 'Oslo', country: 'no', protocol: 'wireguard', capacity: 50, current_load: 35, extra: { a: 1 },
      flag: '🇳🇴', load_percent: 70, protocols: ['wireguard'],
    });
    assert.deepEqual([toListItem({ country: 'XYZ' }).flag, toListItem({}).flag], ['🌐', '🌐']);
    assert.deepEqual(toListItem({ protocol: '' }).protocols, ['openvpn']);
  });

  test('fields the page fills from the configuration downloads are not taken from the backend\'s record', () => {
    const entry = toListItem({ id: 6, protocol: 'vless_reality', singBoxConfig: '"{\\"outbounds\\":[]}"', userUUID: 'someone-else', savedProfileName: '../x.ovpn' });
    assert.deepEqual(['singBoxConfig', 'userUUID', 'savedProfileName'].filter((field) => field in entry), []);
  });

  test('load in whole percent, 0 without a capacity', () => {
    /** @type {[unknown, unknown, number][]} */
    const rows = [[50, 35, 70], [0, 35, 0], [-5, 1, 0], [undefined, 3, 0], [3, 1, 33], [3, 2, 67], [200, 1, 1], [100, undefined, 0], [8, 1, 13]];
    for (const [capacity, current_load, expected] of rows) {
      assert.equal(loadPercent({ capacity, current_load }), expected, `${current_load}/${capacity}`);
    }
  });

  test('ids match as text, so a card id matches a numeric one', () => {
    /** @type {[unknown, unknown, boolean][]} */
    const rows = [[101, '101', true], ['de-1', 'de-1', true], [101, 101, true], [101, '0101', false], [null, 'null', false], [undefined, undefined, false], ['', '', true]];
    for (const [a, b, expected] of rows) assert.equal(sameId(a, b), expected, `${String(a)} ~ ${String(b)}`);
  });

  test('latency and load ratings at their bounds', () => {
    assert.deepEqual([0, 79, 80, 149, 150, 900].map(latencyRating), ['green', 'green', 'amber', 'amber', 'red', 'red']);
    assert.deepEqual([0, 40, 41, 70, 71, 100].map(loadRating), ['green', 'green', 'amber', 'amber', 'red', 'red']);
  });

  test('Ping All asks a server at its configuration\'s address and port, else at its listed address and 443', () => {
    const config = (/** @type {unknown} */ c) => JSON.stringify(c);
    /** @type {[string, Record<string, unknown>, string][]} */
    const CASES = [
      ['an outbound with its port', { ip_address: '192.0.2.1', singBoxConfig: config({ outbounds: [{ server: '192.0.2.9', server_port: 8443 }] }) }, '192.0.2.9:8443'],
      ['an outbound without a port', { ip_address: '192.0.2.1', singBoxConfig: config({ outbounds: [{ server: 'vpn.example.net' }] }) }, 'vpn.example.net:443'],
      ['a WireGuard peer', { singBoxConfig: config({ endpoints: [{ peers: [{ address: '192.0.2.5', port: 51820 }] }] }) }, '192.0.2.5:51820'],
      ['a port out of range', { singBoxConfig: config({ outbounds: [{ server: '192.0.2.9', server_port: 70000 }] }) }, '192.0.2.9:443'],
      ['an IPv6 address', { ip_address: '2001:db8::7' }, '[2001:db8::7]:443'],
      ['no configuration', { ip_address: '192.0.2.1' }, '192.0.2.1:443'],
      ['a configuration that is no JSON', { ip_address: '192.0.2.1', singBoxConfig: '{' }, '192.0.2.1:443'],
      ['no address at all', { ip_address: null }, ''],
    ];
    for (const [name, fields, expected] of CASES) {
      const server = /** @type {any} */ ({ id: 1, name: 'x', ...fields });
      assert.equal(pingAddress(server, configServerAddress, configServerPort), expected, name);
    }
  });
});

describe('what the server page shows', () => {
  const LIST = [
    item({ id: 'de-1', name: 'Frankfurt 1', country: 'DE', protocol: 'vless_reality', current_load: 50 }),
    item({ id: 'nl', name: 'Amsterdam', country: 'NL', protocol: 'wireguard' }),
    item({ id: 'us', name: 'New York', country: 'US', protocol: 'openvpn' }),
    item({ id: 'sg', name: 'Singapore', country: 'SG', protocol: 'hysteria2', status: 'offline' }),
    item({ id: 2, name: 'Frankfurt 2', country: 'DE', protocol: 'hysteria2', current_load: 20 }),
    item({ id: 3, name: 'Munich', country: 'DE', protocol: 'vless_reality', current_load: 20 }),
    item({ id: 4, name: 'Tokyo', country: 'JP', protocol: 'vless_reality', current_load: 90 }),
    item({ id: 5, name: 'Paris', country: 'FR', protocol: 'trojan' }),
  ];

  /** @param {import('../../src/features/servers/server-items.js').ModeView} view */
  const shown = (view) => [view.groups.map((g) => [g.key, g.servers.map((s) => s.id)]), view.hidden];

  test('per mode: the online servers it accepts, least loaded first, by country; the others counted', () => {
    /** @type {[string, unknown][]} */
    const rows = [
      ['proxy', [[['🇩🇪 DE', [2, 3, 'de-1']], ['🇯🇵 JP', [4]]], 3]],
      ['tun', [[['🇳🇱 NL', ['nl']], ['🇩🇪 DE', [2, 3, 'de-1']], ['🇯🇵 JP', [4]]], 2]],
      ['wg_direct', [[['🇳🇱 NL', ['nl']]], 6]],
      ['openvpn', [[['🇺🇸 US', ['us']]], 6]],
      ['unknown', [[], 7]],
    ];
    for (const [mode, expected] of rows) assert.deepEqual(shown(modeView(LIST, mode)), expected, mode);
  });

  test('groups follow their first member; a missing load counts as 0', () => {
    const list = [item({ id: 'a', country: 'JP', protocol: 'hysteria2', current_load: 30 }), item({ id: 'b', country: 'DE', protocol: 'hysteria2', current_load: 30 })];
    delete list[0].load_percent;
    assert.deepEqual(shown(modeView(list, 'proxy')), [[['🇯🇵 JP', ['a']], ['🇩🇪 DE', ['b']]], 0]);
  });

  test('search by name, country or city in any letter case', () => {
    const list = [
      item({ id: 1, name: 'Tokyo', country: 'jp', city: 'Tokyo' }),
      item({ id: 2, name: 'Jp Backup', country: 'DE', city: 'Berlin' }),
      item({ id: 3, name: 'Oslo', country: 'NO', city: 'Oslo' }),
      item({ id: 4, name: 'Plain', country: 'US', city: 'Japan City' }),
      item({ id: 5 }),
    ];
    /** @type {[string, number[]][]} */
    const rows = [['JP', [1, 2]], ['jp', [1, 2]], ['oslo', [3]], ['japan', [4]], ['', [1, 2, 3, 4, 5]], ['zz', []], ['.*', []]];
    for (const [query, ids] of rows) assert.deepEqual(matchingServers(list, query).map((s) => s.id), ids, query);
  });

  test('the first online server a mode accepts, in list order', () => {
    assert.equal(firstFitting(LIST, 'proxy')?.id, 'de-1');
    assert.equal(firstFitting(LIST, 'wg_direct')?.id, 'nl');
    assert.equal(firstFitting([LIST[3]], 'proxy'), undefined);
  });

  test('the default server: the recommended one, else the first online, else the first', () => {
    const offline = [item({ id: 'x', status: 'offline' }), item({ id: 'y', status: 'offline' })];
    /** @type {[import('../../src/features/servers/server-items.js').ServerListItem[], unknown, unknown][]} */
    const rows = [
      [LIST, 'us', 'us'],
      [LIST, '2', 2],
      [LIST, 'gone', 'de-1'],
      [LIST, undefined, 'de-1'],
      [[LIST[3], LIST[1]], undefined, 'nl'],
      [offline, undefined, 'x'],
      [[], 'us', undefined],
    ];
    for (const [list, recommended, expected] of rows) assert.equal(defaultServer(list, recommended)?.id, expected, String(recommended));
  });
});

describe('the stored server list', () => {
  /** @type {ReturnType<typeof installMemoryStorage>} */
  let storage;
  beforeEach(() => {
    storage = installMemoryStorage();
  });
  afterEach(() => storage.remove());

  test('holds no configuration, profile name or account identity, and its time', () => {
    const entry = { ...item({ id: 1, name: 'A', singBoxProtocol: 'hysteria2' }), singBoxConfig: '{"outbounds":[]}', userUUID: 'uuid-1', savedProfileName: 'a.ovpn' };
    writeServerCache([entry], 1_700_000_000_123);
    const stored = JSON.parse(storage.items.get('quillon_servers_cache') ?? 'null');
    assert.deepEqual(stored, [{ id: 1, name: 'A', status: 'online', capacity: 100, current_load: 0, singBoxProtocol: 'hysteria2', flag: '🌐', load_percent: 0, protocols: ['openvpn'] }]);
    assert.equal(storage.items.get('quillon_servers_cache_time'), '1700000000123');
    assert.equal(entry.singBoxConfig, '{"outbounds":[]}', 'the entry in memory keeps it');
  });

  test('reads as missing, unreadable or a list', () => {
    /** @type {[string | undefined, unknown][]} */
    const rows = [
      [undefined, { kind: 'none' }],
      ['not json', { kind: 'unreadable' }],
      ['{"servers":[]}', { kind: 'unreadable' }],
      ['[]', { kind: 'list', servers: [] }],
      ['[{"id":1},null,3]', { kind: 'list', servers: [{ id: 1 }] }],
    ];
    for (const [text, expected] of rows) {
      storage.items.clear();
      if (text !== undefined) storage.items.set('quillon_servers_cache', text);
      assert.deepEqual(readServerCache(), expected, String(text));
    }
  });

  test('entries taken from storage get the configurations memory already holds for them', () => {
    const stored = [item({ id: 101 }), item({ id: 'b' }), item({ id: 'c' })];
    const inMemory = [{ ...item({ id: '101' }), singBoxConfig: 'cfg', userUUID: 'u' }, { ...item({ id: 'b' }), savedProfileName: 'b.ovpn' }];
    keepMemoryOnlyFields(stored, inMemory);
    assert.deepEqual(stored.map((s) => [s.singBoxConfig, s.userUUID, s.savedProfileName]), [
      ['cfg', 'u', undefined],
      [undefined, undefined, 'b.ovpn'],
      [undefined, undefined, undefined],
    ]);
  });
});
