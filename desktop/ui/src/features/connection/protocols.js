// Protocol names, the road each protocol takes, the state texts of the
// desktop's status records, and the failure texts the controller reacts to.
// Pure rules, shared with the server list and the dashboard.

/** Protocols that the engine (sing-box) carries. */
export const ENGINE_PROTOCOLS = Object.freeze(['vless_reality', 'wireguard', 'hysteria2']);

/** @type {Readonly<Record<string, string>>} */
const DISPLAY_NAMES = Object.freeze({
  wireguard: 'WireGuard',
  vless_reality: 'VLESS + Reality',
  hysteria2: 'Hysteria2',
  openvpn: 'OpenVPN',
});

/**
 * Whether a protocol is connected through the engine.
 * @param {unknown} protocol
 */
export function isEngineProtocol(protocol) {
  return typeof protocol === 'string' && ENGINE_PROTOCOLS.includes(protocol);
}

/**
 * @typedef {object} EngineConfig
 * @property {string} text the configuration as compact JSON text
 * @property {string} protocol the protocol the configuration names
 * @property {string | undefined} userUUID the account's identity in it
 */

/**
 * The engine configuration of a configuration download, or null when the
 * answer holds none. Only a JSON object is a configuration: a text, a
 * number, a list or null would reach the engine as something else (a text
 * encoded a second time). The prefetch and the connect both take a download
 * through here.
 * @param {{ protocol?: unknown, config?: unknown, user_uuid?: unknown } | null | undefined} answer
 * @returns {EngineConfig | null}
 */
export function engineConfigOf(answer) {
  const protocol = answer?.protocol;
  const config = answer?.config;
  if (!isEngineProtocol(protocol) || config === null || typeof config !== 'object' || Array.isArray(config)) return null;
  const userUUID = typeof answer?.user_uuid === 'string' ? answer.user_uuid : undefined;
  return { text: JSON.stringify(config), protocol: /** @type {string} */ (protocol), userUUID };
}

/**
 * The OpenVPN profile text of a configuration download, or null when the
 * answer holds none.
 * @param {{ protocol?: unknown, config?: unknown } | null | undefined} answer
 * @returns {string | null}
 */
export function openvpnProfileOf(answer) {
  return answer?.protocol === 'openvpn' && typeof answer.config === 'string' ? answer.config : null;
}

/**
 * The name of a protocol as the page shows it; an unknown one is upper-cased
 * with its first "_" read as " + ".
 * @param {unknown} protocol
 * @returns {string}
 */
export function protocolDisplayName(protocol) {
  if (typeof protocol !== 'string' || protocol === '') return 'Unknown';
  if (Object.hasOwn(DISPLAY_NAMES, protocol)) return DISPLAY_NAMES[protocol];
  return protocol.replace('_', ' + ').toUpperCase();
}

/**
 * The first listed protocol of a server record, or undefined.
 * @param {import('../../state.js').ServerListItem | null | undefined} server
 * @returns {string | undefined}
 */
export function firstProtocol(server) {
  const list = server?.protocols;
  return Array.isArray(list) && typeof list[0] === 'string' ? list[0] : undefined;
}

/**
 * The file name under which the desktop stores a server's OpenVPN profile:
 * lower case, " - " and blanks as "-", nothing but a-z, 0-9 and "-", then
 * ".ovpn". A name wholly in another script gives ".ovpn".
 * @param {unknown} serverName
 */
export function profileFileName(serverName) {
  const stem = String(serverName ?? '')
    .toLowerCase()
    .replaceAll(' - ', '-')
    .replaceAll(' ', '-')
    .replace(/[^a-z0-9-]/g, '');
  return `${stem}.ovpn`;
}

/**
 * Whether a status record's state is the given one. The engine writes its
 * states in lower case, OpenVPN capitalised: both mean the same.
 * @param {{ state?: unknown } | null | undefined} status
 * @param {'connected' | 'connecting' | 'disconnected' | 'disconnecting' | 'error'} state
 */
export function stateIs(status, state) {
  return typeof status?.state === 'string' && status.state.toLowerCase() === state;
}

/** Failure texts of the connect commands that change what the controller does. */
export const MARKERS = Object.freeze({
  adminRequired: 'admin_privileges_required',
  passwordRequired: 'password_required',
  wrongPassword: 'wrong_password',
  alreadyConnected: ['Already Connected', 'Already connected'],
  openvpnConnectNotFound: 'openvpn_connect_not_found',
});

/**
 * Whether a failure text asks for the system password.
 * @param {string} text
 */
export function asksForPassword(text) {
  return text.includes(MARKERS.passwordRequired) || text.includes(MARKERS.wrongPassword);
}

/** @param {string} text */
export const saysAlreadyConnected = (text) => MARKERS.alreadyConnected.some((marker) => text.includes(marker));

/**
 * Whether a command's failure says that the VPN service could not be
 * reached: the service client's text for a connection nobody accepted, or
 * its "Service was not ready" status inside a call's failure.
 * @param {string} text
 */
export const saysServiceUnreachable = (text) => text === 'transport error' || text.includes('Service was not ready: ');

/** Texts by which the operating system refuses an action. */
export const ACCESS_DENIED_TEXTS = Object.freeze(['Access is denied', 'Access denied', 'permission denied', 'Permission denied']);

/**
 * A failure text as the user sees it: one that holds an access-denied text
 * is replaced by the advice to run as administrator.
 * @param {string} text
 * @param {string} replacement the translated advice
 */
export function withAccessDeniedReplaced(text, replacement) {
  return ACCESS_DENIED_TEXTS.some((denied) => text.includes(denied)) ? replacement : text;
}

/** Phrases of a shown failure after which TUN mode falls back to proxy. */
export const PRIVILEGE_PHRASES = Object.freeze([
  'access denied',
  'Access is denied',
  'permission denied',
  'Privileges required',
  'administrator privileges',
]);

/** @param {string} shownText */
export const needsPrivileges = (shownText) => PRIVILEGE_PHRASES.some((phrase) => shownText.includes(phrase));
