// The user's choices of server, connection mode and routing mode, kept
// compatible with each other: a server's protocol must be usable in the
// connection mode, and routing mode "rule" cannot go with WireGuard or
// OpenVPN.
import { getRecommendedServers } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { getAppState, saveAppState, updateAppState } from '../../state.js';
import { features } from '../../ui/features.js';
import { navItemOf, switchPage } from '../../ui/navigation.js';
import { toast } from '../../ui/toast.js';
import { firstProtocol, protocolDisplayName } from '../connection/protocols.js';
import { markConnectionMode, markRoutingMode, refreshModePills, showSelectedServer, updateSelectedProtocolLabel } from './display.js';
import {
  connectionModeOf,
  modeAccepts,
  modeForProtocol,
  modeLabel,
  modePill,
  needsGlobalRouting,
  recommendedProtocol,
  routingModeOf,
  routingNotice,
} from './modes.js';
import { renderServerList } from './server-cards.js';
import { defaultServer, firstFitting } from './server-items.js';
import { findServer, getServerListItems } from './server-store.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */
/** @typedef {import('../../state.js').AppSettings} AppSettings */

/**
 * Changes some settings (the state takes the settings record whole) and saves.
 * @param {Partial<AppSettings>} changes
 */
function changeSettings(changes) {
  updateAppState({ settings: { ...getAppState().settings, ...changes } });
  saveAppState();
}

/** @param {ServerListItem} server */
const displayNameOf = (server) => protocolDisplayName(firstProtocol(server));

/**
 * Routing mode "global" for a connection mode that needs it.
 * @param {string} mode
 */
async function ensureRoutingFor(mode) {
  if (!needsGlobalRouting(mode) || routingModeOf(getAppState().settings) !== 'rule') return;
  await setRoutingMode('global', false);
  toast(routingNotice('global'), 'info');
}

/**
 * Makes the entry with this id the selected server, adapting the connection
 * mode to its protocol, then shows the dashboard. A connection that is up
 * is made again to the new server.
 * @param {unknown} id a number or a text; compared as text
 */
export function selectServer(id) {
  return features.modeTransition(async () => {
    const server = findServer(id);
    if (!server) return;
    updateAppState({ selectedServer: server, protocol: displayNameOf(server) });
    const mode = connectionModeOf(getAppState().settings);
    const adapted = modeForProtocol(mode, firstProtocol(server));
    if (adapted !== mode) {
      updateAppState({ settings: { ...getAppState().settings, vpnMode: adapted } });
      toast(`${translate('settings.vpn_mode')} → ${modePill(adapted)}`, 'info');
    }
    await ensureRoutingFor(adapted);
    saveAppState();
    updateSelectedProtocolLabel();
    showSelectedServer(server);
    renderServerList(getServerListItems());
    toast(`${translate('servers.selected')}: ${server.name}`, 'success');
    switchPage('dashboard', navItemOf('dashboard'));
  }, translate('toast.switching_server'));
}

/**
 * Sets the connection mode. When the selected server's protocol does not fit
 * the mode, the first online server that fits is selected.
 * @param {string} mode
 * @param {boolean} [announce]
 */
export async function setConnectionMode(mode, announce = true) {
  if (connectionModeOf(getAppState().settings) !== mode) changeSettings({ vpnMode: mode });
  await ensureRoutingFor(mode);
  markConnectionMode(mode);
  const label = modeLabel(mode);
  if (announce) toast(`${translate('settings.vpn_mode')}: ${label}`, 'success');
  const selected = getAppState().selectedServer;
  if (!selected || !modeAccepts(mode, firstProtocol(selected))) {
    const fitting = firstFitting(getServerListItems(), mode);
    if (fitting) {
      await selectServer(fitting.id);
      toast(`${translate('settings.server_auto_switch')}: ${fitting.name} (${label})`, 'info');
    } else {
      toast(`${translate('settings.no_server_found_for_mode')} ${label}`, 'error');
    }
  }
  updateSelectedProtocolLabel();
  renderServerList(getServerListItems());
  refreshModePills();
}

/**
 * Whether a change to `mode` finds a server: the selected one fits it, or
 * an online one does. When none does, the error toast says so.
 * @param {string} mode
 */
export function modeFindsServer(mode) {
  const selected = getAppState().selectedServer;
  if (selected && modeAccepts(mode, firstProtocol(selected))) return true;
  if (firstFitting(getServerListItems(), mode)) return true;
  toast(`${translate('settings.no_server_found_for_mode')} ${modeLabel(mode)}`, 'error');
  return false;
}

/**
 * Sets the routing mode. Choosing "rule" in a mode that cannot go with it
 * switches the connection mode to proxy. A new routing mode drops the
 * engine configurations in memory: they were made for the old one.
 * @param {string} routingMode
 * @param {boolean} [announce]
 */
export async function setRoutingMode(routingMode, announce = true) {
  const previous = routingModeOf(getAppState().settings);
  let switched = false;
  if (routingMode === 'rule' && needsGlobalRouting(connectionModeOf(getAppState().settings))) {
    changeSettings({ vpnMode: 'proxy', routingMode });
    await setConnectionMode('proxy', false);
    switched = true;
  }
  if (routingMode !== previous && !switched) changeSettings({ routingMode });
  if (routingMode !== previous) {
    for (const server of getServerListItems()) delete server.singBoxConfig;
  }
  markRoutingMode(routingMode);
  if (announce) {
    if (switched) toast(translate('toast.routing_mode_auto_switch'), 'info');
    else toast(routingNotice(routingMode), 'success');
  }
  refreshModePills();
}

/**
 * The recommended server's id for the current mode, or undefined.
 * @returns {Promise<unknown>}
 */
async function recommendedId() {
  try {
    const answer = await getRecommendedServers(recommendedProtocol(connectionModeOf(getAppState().settings)));
    const servers = answer.code === 0 ? /** @type {any} */ (answer.data)?.servers : undefined;
    return Array.isArray(servers) && servers.length > 0 ? servers[0]?.id : undefined;
  } catch (error) {
    console.warn('[Servers] recommended servers failed:', error);
    return undefined;
  }
}

/**
 * Selects a server when none is: the backend's recommendation for the mode,
 * else the first online one. A selected server stays as it is.
 * @param {readonly ServerListItem[]} list
 * @param {string | null} token the session the list was loaded for
 */
export async function chooseDefaultServer(list, token) {
  // Chosen already, or signed out since the caller began: nothing to choose for.
  const stale = () => getAppState().selectedServer || getAppState().token !== token;
  if (stale() || list.length === 0) return;
  const server = defaultServer(list, await recommendedId());
  if (!server || stale()) return;
  const displayName = displayNameOf(server);
  updateAppState({ selectedServer: server, protocol: displayName });
  showSelectedServer(server);
  for (const id of ['vpn-selected-protocol', 'setting-protocol-display']) {
    const node = document.getElementById(id);
    if (node) node.textContent = displayName;
  }
  saveAppState();
}
