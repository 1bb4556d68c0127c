// The page's server list in memory, and its copy in local storage for when
// the backend cannot be reached. Engine configurations carry the account's
// identity and keys, so they stay in memory: the stored copy has none.
import { CONFIG_FIELDS, withoutConfig } from '../../state.js';
import { STORAGE_KEYS, readItem, writeItem } from '../../storage.js';
import { sameId } from './server-items.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/** @type {ServerListItem[]} */
let serverListItems = [];

/** @returns {ServerListItem[]} the current list; its entries are the records the page selects */
export const getServerListItems = () => serverListItems;

/** @param {ServerListItem[]} list */
export function setServerListItems(list) {
  serverListItems = list;
}

/**
 * The entry with this id, compared as text.
 * @param {unknown} id
 */
export function findServer(id) {
  return serverListItems.find((server) => sameId(server.id, id));
}

/**
 * Stores the list, without configurations; a failing write is ignored.
 * @param {readonly ServerListItem[]} list
 * @param {number} [now] milliseconds since the epoch
 */
export function writeServerCache(list, now = Date.now()) {
  writeItem(STORAGE_KEYS.serversCache, JSON.stringify(list.map(withoutConfig)));
  writeItem(STORAGE_KEYS.serversCacheTime, String(now));
}

/**
 * @typedef {{ kind: 'none' } | { kind: 'unreadable' } | { kind: 'list', servers: ServerListItem[] }} CachedList
 */

/**
 * The stored list. A value that is not a JSON array is unreadable.
 * @returns {CachedList}
 */
export function readServerCache() {
  const text = readItem(STORAGE_KEYS.serversCache);
  if (text === null) return { kind: 'none' };
  try {
    const servers = JSON.parse(text);
    if (!Array.isArray(servers)) return { kind: 'unreadable' };
    return { kind: 'list', servers: servers.filter((s) => s !== null && typeof s === 'object') };
  } catch {
    return { kind: 'unreadable' };
  }
}

/**
 * Gives stored entries the configurations that the entries of the same
 * server in memory already hold, so that going offline loses none of them.
 * @param {ServerListItem[]} stored changed in place
 * @param {readonly ServerListItem[]} inMemory
 */
export function keepMemoryOnlyFields(stored, inMemory) {
  for (const server of stored) {
    const known = inMemory.find((entry) => sameId(entry.id, server.id));
    if (!known) continue;
    for (const field of CONFIG_FIELDS) {
      if (known[field] !== undefined) server[field] = known[field];
    }
  }
}
