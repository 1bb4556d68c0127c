// Loading the server list: from the backend, with every server's
// configuration fetched in advance, or from the stored copy when the backend
// cannot be reached; then the default server and the server page.
import { getServerConfig, listServers } from '../../api/rest.js';
import { ovpnSaveProfile, vpnPingServers } from '../../bridge.js';
import { translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { toast } from '../../ui/toast.js';
import { failureText } from '../../utils.js';
import { configServerAddress, configServerPort, resolveAndUpdateServerIP } from '../address-lookup/index.js';
import { engineConfigOf, isEngineProtocol, openvpnProfileOf, profileFileName } from '../connection/protocols.js';
import { chooseDefaultServer } from './choices.js';
import { renderServerList } from './server-cards.js';
import { matchingServers, pingAddress, toListItem } from './server-items.js';
import { getServerListItems, keepMemoryOnlyFields, readServerCache, setServerListItems, writeServerCache } from './server-store.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * Brings an entry's engine configuration up to date with the server's
 * current address, and the entry's address with the configuration.
 * @param {ServerListItem} server changed in place
 * @param {string} configText
 */
async function takeEngineConfig(server, configText) {
  const text = await resolveAndUpdateServerIP(configText);
  server.singBoxConfig = text;
  let address = null;
  try {
    address = configServerAddress(JSON.parse(text));
  } catch {
    // not JSON: the entry keeps its address
  }
  if (address && address !== server.ip_address) server.ip_address = address;
}

/**
 * Fetches one server's configuration: an engine configuration is kept in
 * memory, an OpenVPN profile is handed to the desktop to store.
 * @param {ServerListItem} server changed in place
 */
async function prefetchConfig(server) {
  const result = await getServerConfig(/** @type {string | number} */ (server.id));
  const config = engineConfigOf(result);
  const profile = openvpnProfileOf(result);
  if (config !== null) {
    server.userUUID = config.userUUID;
    await takeEngineConfig(server, config.text);
  } else if (profile !== null) {
    const stored = await ovpnSaveProfile(profileFileName(server.name), profile);
    server.savedProfileName = stored.filename;
  } else if (isEngineProtocol(result?.protocol) || result?.protocol === 'openvpn') {
    throw new Error('the answer holds no configuration');
  }
}

/**
 * One server after another, so that the backend and the address lookup are
 * not asked for all of them at once; one failure does not stop the others.
 * @param {readonly ServerListItem[]} list
 */
async function prefetchConfigs(list) {
  for (const server of list) {
    try {
      await prefetchConfig(server);
    } catch (error) {
      console.warn(`Failed to download config for ${server.name}:`, failureText(error));
    }
  }
}

/**
 * The stored list in place of the backend's. It holds no configurations;
 * those the page fetched before stay with their servers.
 * @param {readonly ServerListItem[]} inMemory the list before this load
 */
async function fallBackToCache(inMemory) {
  const cached = readServerCache();
  if (cached.kind === 'none') {
    toast(`❌ ${translate('toast.backend_offline_no_data')}`, 'error');
    return;
  }
  if (cached.kind === 'unreadable') {
    console.warn('[Fallback] Cache parse failed');
    return;
  }
  const list = cached.servers.map(toListItem);
  keepMemoryOnlyFields(list, inMemory);
  setServerListItems(list);
  for (const server of list) {
    if (typeof server.singBoxConfig === 'string') await takeEngineConfig(server, server.singBoxConfig);
  }
  toast(`⚠️ ${translate('toast.backend_offline_cached')}`, 'info');
}

/**
 * Loads the server list and shows it. Never fails: a failed request falls
 * back to the stored list.
 * @returns {Promise<boolean>} whether the backend answered with a list
 */
export async function loadServers() {
  // A sign-out while the list loads ends what this load may choose and save.
  const { token } = getAppState();
  const answer = await listServers();
  const servers = answer.code === 0 ? /** @type {any} */ (answer.data)?.servers : undefined;
  const listed = Array.isArray(servers);
  const inMemory = getServerListItems();
  /** @type {ServerListItem[]} */
  const list = listed ? servers.filter((/** @type {unknown} */ s) => s !== null && typeof s === 'object').map(toListItem) : [];
  setServerListItems(list);
  await prefetchConfigs(list);
  if (listed) writeServerCache(list);
  if (list.length === 0) await fallBackToCache(inMemory);
  await chooseDefaultServer(getServerListItems(), token);
  renderServerList(getServerListItems());
  return listed;
}

/**
 * Shows the entries whose name, country or city contains the query; the
 * list itself stays whole.
 * @param {string} query
 */
export function filterServers(query) {
  renderServerList(matchingServers(getServerListItems(), query));
}

/**
 * Measures every server: the desktop program times how long each address
 * takes to answer a connection attempt. A server that did not answer gets
 * no figure (0, shown as "—"). The figures live in memory until the next
 * load and serve as the connect's latency.
 */
export async function pingAllServers() {
  toast(translate('servers.pinging'), 'info');
  const list = getServerListItems();
  let results;
  try {
    results = await vpnPingServers(
      list.map((server) => String(server.id)),
      list.map((server) => pingAddress(server, configServerAddress, configServerPort)),
    );
  } catch (error) {
    toast(`❌ ${failureText(error)}`, 'error');
    return;
  }
  list.forEach((server, i) => {
    const result = results[i];
    server.latency_ms = result?.reachable === true && Number.isInteger(result.latency_ms) ? result.latency_ms : 0;
  });
  renderServerList(getServerListItems());
  toast(translate('servers.ping_done'), 'success');
}

/** Renders the list again, after a language change, when there is one. */
export function renderServerListIfLoaded() {
  const list = getServerListItems();
  if (list.length > 0) renderServerList(list);
}
