// What the dashboard and the settings page show of the chosen server and
// modes: the server selector, the protocol label and the mode pills.
import { getAppState } from '../../state.js';
import { setText } from '../../ui/page-rules.js';
import { firstProtocol, protocolDisplayName } from '../connection/protocols.js';
import { connectionModeOf, modeSuffix, routingModeOf } from './modes.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/** Under routing mode "rule" the pills of the modes that cannot go with it are disabled. */
export function refreshModePills() {
  const rule = routingModeOf(getAppState().settings) === 'rule';
  for (const mode of ['wg_direct', 'openvpn']) {
    for (const pill of document.querySelectorAll(`#home-vpn-mode-selector .vpn-mode-pill[data-mode="${mode}"]`)) {
      pill.classList.toggle('disabled', rule);
    }
  }
}

/** The selected server's protocol, with the connection mode on the dashboard. */
export function updateSelectedProtocolLabel() {
  const state = getAppState();
  const label = state.selectedServer ? protocolDisplayName(firstProtocol(state.selectedServer)) : state.protocol || '—';
  setText('vpn-selected-protocol', label + modeSuffix(connectionModeOf(state.settings)));
  setText('setting-protocol-display', label);
}

/**
 * The server selector of the dashboard shows a server.
 * @param {ServerListItem} server
 */
export function showSelectedServer(server) {
  setText('vpn-selected-flag', String(server.flag ?? '🌐'));
  setText('vpn-selected-name', String(server.name ?? ''));
}

/**
 * Marks the pill of a connection mode as the active one.
 * @param {string} mode
 */
export function markConnectionMode(mode) {
  for (const pill of document.querySelectorAll('#home-vpn-mode-selector .vpn-mode-pill')) {
    pill.classList.toggle('active', pill.getAttribute('data-mode') === mode);
  }
  const select = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-vpn-mode'));
  if (select) select.value = mode;
}

/**
 * Shows a routing mode in its select and its pills.
 * @param {string} routingMode
 */
export function markRoutingMode(routingMode) {
  const select = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-routing-mode'));
  if (select) select.value = routingMode;
  for (const pill of document.querySelectorAll('#home-routing-mode-selector .vpn-mode-pill')) {
    pill.classList.toggle('active', pill.getAttribute('data-rmode') === routingMode);
  }
}
