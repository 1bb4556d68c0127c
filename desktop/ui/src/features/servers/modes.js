// The connection modes and routing modes, and which protocols each connection
// mode accepts. Pure rules: the page's controls are in mode-controls.js.

/** @typedef {'proxy' | 'tun' | 'wg_direct' | 'openvpn'} ConnectionMode */
/** @typedef {'rule' | 'global'} RoutingMode */

/**
 * @typedef {object} ModeInfo
 * @property {string} label name in toasts
 * @property {string} pill name with its symbol, in the switch notice
 * @property {readonly string[]} accepts first protocols a server may have in this mode
 */

/** @type {Readonly<Record<ConnectionMode, ModeInfo>>} */
export const CONNECTION_MODES = Object.freeze({
  proxy: { label: 'Proxy', pill: '🌐 Proxy', accepts: ['vless_reality', 'hysteria2'] },
  tun: { label: 'TUN-Virtual', pill: '🔒 TUN-Virtual', accepts: ['vless_reality', 'hysteria2', 'wireguard'] },
  wg_direct: { label: 'WireGuard', pill: '⚡ WireGuard', accepts: ['wireguard'] },
  openvpn: { label: 'Open', pill: '🔑 Open', accepts: ['openvpn'] },
});

/** Connection modes that cannot go with routing mode "rule". */
export const GLOBAL_ONLY_MODES = Object.freeze(['wg_direct', 'openvpn']);

/**
 * @param {string} mode
 * @returns {ModeInfo | undefined}
 */
function modeInfo(mode) {
  return Object.hasOwn(CONNECTION_MODES, mode) ? CONNECTION_MODES[/** @type {ConnectionMode} */ (mode)] : undefined;
}

/**
 * The connection mode of the settings; "proxy" when unset.
 * @param {{ vpnMode?: string }} settings
 */
export const connectionModeOf = (settings) => settings.vpnMode || 'proxy';

/**
 * The routing mode of the settings; "rule" when unset.
 * @param {{ routingMode?: string }} settings
 */
export const routingModeOf = (settings) => settings.routingMode || 'rule';

/**
 * Whether a mode lets a server with this first protocol be chosen; an
 * unknown mode accepts none.
 * @param {string} mode
 * @param {unknown} protocol
 */
export function modeAccepts(mode, protocol) {
  return typeof protocol === 'string' && (modeInfo(mode)?.accepts.includes(protocol) ?? false);
}

/**
 * @param {string} mode
 * @returns {string} the mode's name in toasts; the mode itself when unknown
 */
export const modeLabel = (mode) => modeInfo(mode)?.label ?? mode;

/**
 * @param {string} mode
 * @returns {string} the mode's name with its symbol
 */
export const modePill = (mode) => modeInfo(mode)?.pill ?? mode;

/**
 * What the protocol label of the dashboard carries after the protocol name.
 * @param {string} mode
 */
export function modeSuffix(mode) {
  return modeInfo(mode) ? ` (${modeLabel(mode)})` : '';
}

/**
 * Whether a connection mode needs routing mode "global".
 * @param {string} mode
 */
export const needsGlobalRouting = (mode) => GLOBAL_ONLY_MODES.includes(mode);

/**
 * The connection mode after choosing a server with this first protocol in
 * mode `mode`: the server's protocol must be usable, and a mode that already
 * fits is kept.
 * @param {string} mode
 * @param {unknown} protocol
 * @returns {string}
 */
export function modeForProtocol(mode, protocol) {
  switch (protocol) {
    case 'openvpn':
      return 'openvpn';
    case 'wireguard':
      return mode === 'tun' || mode === 'wg_direct' ? mode : 'wg_direct';
    case 'vless_reality':
    case 'hysteria2':
      return mode === 'proxy' || mode === 'tun' ? mode : 'proxy';
    default:
      return mode;
  }
}

/**
 * The protocol to ask the recommendation for in a mode, or undefined.
 * @param {string} mode
 */
export function recommendedProtocol(mode) {
  if (mode === 'openvpn') return 'openvpn';
  if (mode === 'wg_direct') return 'wireguard';
  return undefined;
}

/**
 * The notice of a routing mode change.
 * @param {string} routingMode
 */
export function routingNotice(routingMode) {
  return `Routing Mode: ${routingMode === 'global' ? 'Global Mode' : 'Rule Mode'}`;
}
