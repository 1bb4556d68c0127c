// The configuration downloads of the fixture backend, in each form the real
// one serves: an engine configuration inside a JSON envelope, a WireGuard
// profile text (format "wg") and an OpenVPN profile text. Keys and addresses
// are placeholders.

export const FIXTURE_USER_UUID = '6c1f3f0e-0000-4000-8000-0000000000a1';

/** @typedef {{ id: string, protocol: string, ip_address: string }} ConfigServer */

/**
 * The engine configuration of a server.
 * @param {ConfigServer} server
 * @param {string | null} routingMode
 */
export function fixtureEngineConfig(server, routingMode) {
  return {
    log: { level: 'warn' },
    outbounds: [
      { type: server.protocol === 'vless_reality' ? 'vless' : server.protocol, tag: 'proxy', server: server.ip_address, server_port: 443, uuid: FIXTURE_USER_UUID },
      { type: 'direct', tag: 'direct' },
    ],
    route: { final: routingMode === 'global' ? 'proxy' : 'direct' },
  };
}

/** @param {ConfigServer} server */
export function fixtureWireGuardProfile(server) {
  return [
    '[Interface]',
    'PrivateKey = fixture-placeholder-private-key',
    'Address = 10.66.0.2/32',
    'DNS = 1.1.1.1',
    '',
    '[Peer]',
    'PublicKey = fixture-placeholder-public-key',
    `Endpoint = ${server.ip_address}:51820`,
    'AllowedIPs = 0.0.0.0/0',
    '',
  ].join('\n');
}

/** @param {ConfigServer} server */
export function fixtureOpenVpnProfile(server) {
  return ['client', 'dev tun', 'proto udp', `remote ${server.ip_address} 1194`, 'auth-user-pass', ''].join('\n');
}

/**
 * The answer to a configuration download.
 * @param {ConfigServer} server
 * @param {string | null} format
 * @param {string | null} routingMode
 * @returns {import('./fixture-backend.js').Answer}
 */
export function fixtureConfigAnswer(server, format, routingMode) {
  if (format === 'wg') {
    if (server.protocol !== 'wireguard') return { status: 400, envelope: { code: 400, message: 'server does not offer WireGuard' } };
    return { text: fixtureWireGuardProfile(server), contentType: 'text/plain; charset=utf-8' };
  }
  if (server.protocol === 'openvpn') {
    return { text: fixtureOpenVpnProfile(server), contentType: 'application/x-openvpn-profile' };
  }
  return {
    text: JSON.stringify({
      code: 0,
      message: 'success',
      data: { protocol: server.protocol, config: fixtureEngineConfig(server, routingMode), user_uuid: FIXTURE_USER_UUID },
    }),
    contentType: 'application/json; charset=utf-8',
  };
}
