// Server list entries: what the page adds to the backend's records, and the
// pure choices over a list (which entries a mode shows, search, the default
// server). Rendering is in server-cards.js.
import { withoutConfig } from '../../state.js';
import { flagEmoji } from '../../utils.js';
import { firstProtocol } from '../connection/protocols.js';
import { modeAccepts } from './modes.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * Whether two server ids name the same server. Ids come as numbers or texts
 * (a card's `data-server-id` is always a text), so they are compared as text.
 * @param {unknown} a
 * @param {unknown} b
 */
export function sameId(a, b) {
  return a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);
}

/**
 * The load of a server in whole percent; 0 without a capacity.
 * @param {{ capacity?: unknown, current_load?: unknown }} record
 */
export function loadPercent(record) {
  const capacity = Number(record.capacity);
  const load = Number(record.current_load);
  if (!(capacity > 0) || !Number.isFinite(load)) return 0;
  return Math.round((load / capacity) * 100);
}

/**
 * A backend server record as a list entry; the record's other fields stay,
 * except those the page fills itself from the configuration downloads.
 * @param {Record<string, any>} record
 * @returns {ServerListItem}
 */
export function toListItem(record) {
  return {
    ...withoutConfig(record),
    flag: flagEmoji(record.country),
    load_percent: loadPercent(record),
    protocols: [record.protocol || 'openvpn'],
  };
}

/** @param {ServerListItem} server */
export const isOnline = (server) => server.status === 'online';

/**
 * The first online entry that a mode accepts, in list order.
 * @param {readonly ServerListItem[]} list
 * @param {string} mode
 */
export function firstFitting(list, mode) {
  return list.find((server) => isOnline(server) && modeAccepts(mode, firstProtocol(server)));
}

/**
 * The server chosen when none is selected: the recommended one when the list
 * holds it, else the first online one, else the first.
 * @param {readonly ServerListItem[]} list
 * @param {unknown} recommendedId
 */
export function defaultServer(list, recommendedId) {
  const recommended = list.find((server) => sameId(server.id, recommendedId));
  return recommended ?? list.find(isOnline) ?? list[0];
}

/**
 * @typedef {object} CountryGroup
 * @property {string} key flag and country
 * @property {ServerListItem[]} servers least loaded first
 */

/**
 * @typedef {object} ModeView
 * @property {CountryGroup[]} groups in the order of their first member
 * @property {number} hidden online entries that the mode does not accept
 */

/**
 * What the server page shows of a list in a mode: the online entries the
 * mode accepts, least loaded first (a stable sort keeps list order among
 * equals), grouped by country.
 * @param {readonly ServerListItem[]} list
 * @param {string} mode
 * @returns {ModeView}
 */
export function modeView(list, mode) {
  const online = list.filter(isOnline);
  const kept = online
    .filter((server) => modeAccepts(mode, firstProtocol(server)))
    .sort((a, b) => (Number(a.load_percent) || 0) - (Number(b.load_percent) || 0));
  /** @type {Map<string, ServerListItem[]>} */
  const groups = new Map();
  for (const server of kept) {
    const key = `${server.flag} ${server.country}`;
    const members = groups.get(key);
    if (members) members.push(server);
    else groups.set(key, [server]);
  }
  return {
    groups: [...groups].map(([key, servers]) => ({ key, servers })),
    hidden: online.length - kept.length,
  };
}

/**
 * The entries whose name, country or city contains the query, in any letter case.
 * @param {readonly ServerListItem[]} list
 * @param {string} query
 */
export function matchingServers(list, query) {
  const wanted = String(query ?? '').toLowerCase();
  return list.filter((server) =>
    [server.name, server.country, server.city].some((field) => String(field ?? '').toLowerCase().includes(wanted)),
  );
}

/** @typedef {'green' | 'amber' | 'red'} Rating */

/**
 * How good a latency is; 0 (not measured) counts as good.
 * @param {number} ms
 * @returns {Rating}
 */
export function latencyRating(ms) {
  if (ms < 80) return 'green';
  if (ms < 150) return 'amber';
  return 'red';
}

/**
 * How full a server is.
 * @param {number} percent
 * @returns {Rating}
 */
export function loadRating(percent) {
  if (percent > 70) return 'red';
  if (percent > 40) return 'amber';
  return 'green';
}

/** The port asked when a server's configuration names none. */
export const DEFAULT_PING_PORT = 443;

/**
 * Where Ping All asks a server, as the desktop's ping command reads it: the
 * address and port of its engine configuration when it holds one, else its
 * listed address and port 443.
 * @param {ServerListItem} server
 * @param {(config: unknown) => string | null} configAddress
 * @param {(config: unknown) => number | null} configPort
 * @returns {string} "host:port" or "[v6]:port"; empty when the server has no address
 */
export function pingAddress(server, configAddress, configPort) {
  let config = null;
  try {
    config = typeof server.singBoxConfig === 'string' ? JSON.parse(server.singBoxConfig) : null;
  } catch {
    // not JSON: the listed address serves
  }
  const host = (config !== null && configAddress(config)) || (typeof server.ip_address === 'string' ? server.ip_address : '');
  if (host === '') return '';
  const port = (config !== null && configPort(config)) || DEFAULT_PING_PORT;
  return `${host.includes(':') ? `[${host}]` : host}:${port}`;
}
