// Where a configuration holds its server address, and how each source's
// answer is read: the bot's message pattern, the backend status, the
// resolvers' records, nslookup's output and the API base.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { configServerAddress, setConfigServerAddress } from '../../src/features/address-lookup/config-address.js';
import {
  addressFromApiBase,
  addressFromBotUpdates,
  addressFromDnsAnswer,
  addressFromMessage,
  addressFromNslookup,
  addressFromServerStatus,
} from '../../src/features/address-lookup/readers.js';
import { FIXTURE_CHAT_ID, botUpdate } from '../support/fixture-bot.js';

const NEW = '198.51.100.9';
const outbound = (/** @type {unknown} */ server) => ({ type: 'vless', tag: 'proxy', server, server_port: 443 });
const wgEndpoint = (/** @type {unknown} */ address) => ({ type: 'wireguard', tag: 'wg', peers: [{ address, port: 51820 }] });

describe('address places of an engine configuration', () => {
  /** @type {[string, unknown, string | null, unknown][]} name, config, address read, config after writing NEW */
  const ROWS = [
    ['outbound server', { outbounds: [outbound('203.0.113.1'), { type: 'direct' }] }, '203.0.113.1', { outbounds: [outbound(NEW), { type: 'direct' }] }],
    ['WireGuard peer only', { outbounds: [{ type: 'direct' }], endpoints: [wgEndpoint('203.0.113.2')] }, '203.0.113.2', { outbounds: [{ type: 'direct' }], endpoints: [wgEndpoint(NEW)] }],
    ['both filled: read from the outbound, both rewritten', { outbounds: [outbound('203.0.113.1')], endpoints: [wgEndpoint('203.0.113.2')] }, '203.0.113.1', { outbounds: [outbound(NEW)], endpoints: [wgEndpoint(NEW)] }],
    ['empty server: the peer counts, the empty place stays empty', { outbounds: [outbound('')], endpoints: [wgEndpoint('203.0.113.2')] }, '203.0.113.2', { outbounds: [outbound('')], endpoints: [wgEndpoint(NEW)] }],
    ['only the first outbound counts', { outbounds: [{ type: 'direct' }, outbound('203.0.113.1')] }, null, { outbounds: [{ type: 'direct' }, outbound('203.0.113.1')] }],
    ['only the first peer of the first endpoint counts', { endpoints: [{ peers: [{}, { address: '203.0.113.2' }] }, wgEndpoint('203.0.113.3')] }, null, { endpoints: [{ peers: [{}, { address: '203.0.113.2' }] }, wgEndpoint('203.0.113.3')] }],
    ['a server that is no text', { outbounds: [outbound(7)] }, null, { outbounds: [outbound(7)] }],
    ['no outbounds, no endpoints', { log: { level: 'warn' } }, null, { log: { level: 'warn' } }],
    ['outbounds that are no list', { outbounds: { server: '203.0.113.1' } }, null, { outbounds: { server: '203.0.113.1' } }],
    ['a configuration that is no record', [outbound('203.0.113.1')], null, [outbound('203.0.113.1')]],
    ['null', null, null, null],
  ];
  for (const [name, config, address, written] of ROWS) {
    test(name, () => {
      const copy = structuredClone(config);
      assert.equal(configServerAddress(copy), address);
      setConfigServerAddress(copy, NEW);
      assert.deepEqual(copy, written);
    });
  }
});

describe('bot message pattern', () => {
  /** @type {[string, string | null][]} */
  const ROWS = [
    ['Server IP: 203.0.113.7', '203.0.113.7'],
    ['New IP: <code>198.51.100.9</code>', '198.51.100.9'],
    ['Current: 192.0.2.1', '192.0.2.1'],
    ['Current192.0.2.1', '192.0.2.1'],
    ['Server IP:: \n\t 192.0.2.1', '192.0.2.1'],
    ['⚠️ Blocked. New IP:<code>192.0.2.44</code> please update', '192.0.2.44'],
    ['Server IP: 192.0.2.1.', '192.0.2.1'],
    ['Current IP: 192.0.2.1', null],
    ['server ip: 192.0.2.1', null],
    ['NEW IP: 192.0.2.1', null],
    ['New IP - 192.0.2.1', null],
    ['New IP: <b>192.0.2.1</b>', null],
    ['Server IP: 999.1.1.1', null],
    ['Server IP: 256.0.0.1', null],
    ['Server IP: 192.0.2.1234', null],
    ['Server IP: 1192.0.2.1', null],
    ['Server IP: 192.0.2.1.5', null],
    ['Server IP: 192.0.2', null],
    ['Server IP: 999.1.1.1 then New IP: 192.0.2.8', '192.0.2.8'],
    ['no address here', null],
  ];
  for (const [text, address] of ROWS) {
    test(JSON.stringify(text), () => assert.equal(addressFromMessage(text), address));
  }
  test('a message without text gives nothing', () => assert.equal(addressFromMessage(undefined), null));
});

describe('bot updates', () => {
  const OTHER_CHAT = '4242';
  /** @type {[string, unknown, string | null][]} */
  const ROWS = [
    ['the newest matching message wins', { ok: true, result: [botUpdate(1, FIXTURE_CHAT_ID, 'Server IP: 203.0.113.7'), botUpdate(2, FIXTURE_CHAT_ID, 'New IP: <code>198.51.100.9')] }, '198.51.100.9'],
    ['newer messages without a match or without text are passed over', { ok: true, result: [botUpdate(1, FIXTURE_CHAT_ID, 'Server IP: 203.0.113.7'), botUpdate(2, FIXTURE_CHAT_ID, 'hello'), botUpdate(3, FIXTURE_CHAT_ID)] }, '203.0.113.7'],
    ['a message of another chat never counts', { ok: true, result: [botUpdate(1, FIXTURE_CHAT_ID, 'Server IP: 203.0.113.7'), botUpdate(2, OTHER_CHAT, 'New IP: 192.0.2.66')] }, '203.0.113.7'],
    ['only other chats: nothing', { ok: true, result: [botUpdate(1, OTHER_CHAT, 'New IP: 192.0.2.66')] }, null],
    ['an update without a message', { ok: true, result: [{ update_id: 1, channel_post: { text: 'New IP: 192.0.2.66', chat: { id: Number(FIXTURE_CHAT_ID) } } }] }, null],
    ['ok false', { ok: false, result: [botUpdate(1, FIXTURE_CHAT_ID, 'New IP: 192.0.2.66')] }, null],
    ['no result list', { ok: true, result: {} }, null],
    ['not a record', 'New IP: 192.0.2.66', null],
  ];
  for (const [name, reply, address] of ROWS) {
    test(name, () => assert.equal(addressFromBotUpdates(reply, FIXTURE_CHAT_ID), address));
  }
});

describe('backend status, resolver records, nslookup, API base', () => {
  test('backend status: the first online entry', () => {
    const data = [
      { ip: '192.0.2.1', status: 'offline' },
      { ip: '192.0.2.2', status: 'online' },
      { ip: '192.0.2.3', status: 'online' },
    ];
    assert.equal(addressFromServerStatus({ code: 0, data }), '192.0.2.2');
    assert.equal(addressFromServerStatus({ code: 0, data: [{ ip: '192.0.2.1', status: 'offline' }] }), null);
    assert.equal(addressFromServerStatus({ code: 0, data: [{ ip: 'vpn.example.com', status: 'online' }] }), null);
    assert.equal(addressFromServerStatus({ code: 0, data: { ip: '192.0.2.2', status: 'online' } }), null);
  });

  test('resolver: the first A record; aliases and other types are passed over', () => {
    assert.equal(addressFromDnsAnswer({ Answer: [{ type: 5, data: 'edge.example.net.' }, { type: 1, data: '192.0.2.9' }] }), '192.0.2.9');
    assert.equal(addressFromDnsAnswer({ Answer: [{ type: 5, data: 'edge.example.net.' }] }), null);
    assert.equal(addressFromDnsAnswer({ Answer: [{ type: 1, data: '999.0.2.9' }] }), null);
    assert.equal(addressFromDnsAnswer({ Status: 3 }), null);
  });

  const HOST = 'api.example.test';
  /** @type {[string, string, string | null][]} */
  const NSLOOKUP = [
    ['Windows form: the server lines come first', `Server:  router.lan\nAddress:  192.168.1.1\n\nNon-authoritative answer:\nName:    ${HOST}\nAddress:  203.0.113.5\n`, '203.0.113.5'],
    ['line breaks of Windows', `Server:  router.lan\r\nAddress:  192.168.1.1\r\n\r\nName:    ${HOST}\r\nAddress:  203.0.113.5\r\n`, '203.0.113.5'],
    ['Unix form', `Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nName:\t${HOST}\nAddress: 203.0.113.6\n`, '203.0.113.6'],
    ['several addresses ("Addresses:") are not taken', `Name:    ${HOST}\nAddresses:  203.0.113.5\n          203.0.113.6\n`, null],
    ['an IPv6 address first', `Name:    ${HOST}\nAddress:  2001:db8::1\nAddress:  203.0.113.5\n`, null],
    ['no line of the host', 'Server:  router.lan\nAddress:  192.168.1.1\n', null],
    ['the host not found', `*** router.lan can't find ${HOST}: Non-existent domain\n`, null],
  ];
  for (const [name, output, address] of NSLOOKUP) {
    test(`nslookup: ${name}`, () => assert.equal(addressFromNslookup(output, HOST), address));
  }

  /** @type {[string, string | null][]} */
  const BASES = [
    ['https://203.0.113.4:8888/api/v1', '203.0.113.4'],
    ['http://203.0.113.4/api/v1', '203.0.113.4'],
    ['https://api.example.test/api/v1', null],
    ['https://999.1.1.1:8888/api/v1', null],
    ['https://203.0.113.4.example.test/api/v1', null],
  ];
  for (const [base, address] of BASES) {
    test(`API base ${base}`, () => assert.equal(addressFromApiBase(base), address));
  }
});
