// The page's single state record. Every update replaces the record: the
// update's top-level fields are put over the current ones (a nested record
// given in an update replaces the current one whole), then the subscribers
// are told synchronously, in subscription order.
import { tokenForSavedState } from './protected-storage.js';
import { STORAGE_KEYS, readJson, removeItems, writeItem } from './storage.js';
import { subscriberList } from './subscribers.js';

/**
 * @typedef {object} AppSettings
 * @property {string} protocol
 * @property {'proxy' | 'tun' | 'wg_direct' | 'openvpn' | string} vpnMode
 * @property {'rule' | 'global' | string} routingMode
 * @property {boolean} killSwitch
 * @property {boolean} autoStart
 * @property {boolean} minimizeToTray
 * @property {boolean} autoConnect
 */

/**
 * @typedef {object} AccountUser
 * @property {string | number} [id]
 * @property {string} [nickname]
 * @property {string} [email]
 * @property {boolean} [is_admin]
 * @property {string} [avatar_url]
 */

/**
 * One entry of the server list, as far as this module handles it; the rest of
 * the backend's record travels along.
 * @typedef {Record<string, any> & { id?: string | number, name?: string, singBoxConfig?: string, savedProfileName?: string }} ServerListItem
 */

/**
 * @typedef {object} TrafficFigures
 * @property {number} uploadSpeed bytes per second
 * @property {number} downloadSpeed bytes per second
 * @property {number} totalSent bytes
 * @property {number} totalReceived bytes
 */

/**
 * @typedef {object} AppState
 * @property {string | null} token
 * @property {AccountUser | null} user
 * @property {'disconnected' | 'connecting' | 'connected' | 'disconnecting' | string} vpnState
 * @property {ServerListItem | null} selectedServer
 * @property {string} publicIP
 * @property {TrafficFigures} traffic
 * @property {number | null} connectedAt milliseconds since the epoch
 * @property {number | null} latency milliseconds through the tunnel, as the service measured it; null: no figure
 * @property {boolean} serviceSilent the service took the last status read and did not answer in time
 * @property {string} protocol display name
 * @property {string | number | null} currentConversationId
 * @property {{ id: string | number, title: string }[]} conversations
 * @property {{ role: string, content: string, tip?: boolean }[]} messages `tip`: a built-in tip, not the model's answer
 * @property {AppSettings} settings
 */

/**
 * The saved part of the state, under `quillon_state`; its token is none
 * inside the desktop program.
 * @typedef {object} PersistedState
 * @property {string | null} token
 * @property {AccountUser | null} user
 * @property {ServerListItem | null} selectedServer without its memory-only fields
 * @property {AppSettings} settings
 */

/** @typedef {(state: AppState) => void} StateSubscriber */

/**
 * Fields of a server entry that hold an engine configuration, the account's
 * identity in it or the desktop's profile of it: they live in memory only and
 * are never saved.
 */
export const CONFIG_FIELDS = /** @type {const} */ (['singBoxConfig', 'userUUID', 'savedProfileName']);

/** @returns {AppSettings} */
export function defaultSettings() {
  return {
    protocol: 'vless_reality',
    vpnMode: 'proxy',
    routingMode: 'rule',
    killSwitch: false,
    autoStart: true,
    minimizeToTray: true,
    autoConnect: false,
  };
}

/** @returns {AppState} */
export function defaultAppState() {
  return {
    token: null,
    user: null,
    vpnState: 'disconnected',
    selectedServer: null,
    publicIP: '—',
    traffic: { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 },
    connectedAt: null,
    latency: 0,
    serviceSilent: false,
    protocol: 'VLESS + REALITY',
    currentConversationId: null,
    conversations: [],
    messages: [],
    settings: defaultSettings(),
  };
}

/** A store: one per page, more only in tests. */
export function createStateStore() {
  let current = defaultAppState();
  /** @type {import('./subscribers.js').SubscriberList<[AppState]>} */
  const subscribers = subscriberList();
  return {
    /** @returns {AppState} the current record; read it, never change it in place */
    get: () => current,
    /** @param {Partial<AppState>} update */
    update(update) {
      current = { ...current, ...update };
      subscribers.notify(current);
    },
    /**
     * @param {StateSubscriber} subscriber
     * @returns {() => void} removes it; later calls do nothing
     */
    subscribe: (subscriber) => subscribers.add(subscriber),
  };
}

const store = createStateStore();

/** @returns {AppState} */
export const getAppState = () => store.get();

/** @param {Partial<AppState>} update */
export const updateAppState = (update) => store.update(update);

/**
 * @param {StateSubscriber} subscriber
 * @returns {() => void}
 */
export const subscribeAppState = (subscriber) => store.subscribe(subscriber);

/**
 * A server entry without the fields that live in memory only.
 * @param {ServerListItem | null | undefined} server
 * @returns {ServerListItem | null}
 */
export function withoutConfig(server) {
  if (server == null) return null;
  const copy = { ...server };
  for (const field of CONFIG_FIELDS) delete copy[field];
  return copy;
}

/**
 * The part of a state record that is saved.
 * @param {AppState} state
 * @returns {PersistedState}
 */
export function persistedPart(state) {
  return {
    // Inside the desktop program the token is kept in its protected store.
    token: tokenForSavedState(state.token),
    user: state.user,
    selectedServer: withoutConfig(state.selectedServer),
    settings: state.settings,
  };
}

/** Saves the current session; a storage failure is ignored. */
export function saveAppState() {
  writeItem(STORAGE_KEYS.state, JSON.stringify(persistedPart(getAppState())));
}

/**
 * @returns {Partial<PersistedState> | null} the saved session, or null when
 *   missing or unreadable
 */
export function loadSavedState() {
  const saved = readJson(STORAGE_KEYS.state);
  return saved !== null && typeof saved === 'object' && !Array.isArray(saved)
    ? /** @type {Partial<PersistedState>} */ (saved)
    : null;
}

export function clearSavedState() {
  removeItems(STORAGE_KEYS.state);
}

/** @type {import('./subscribers.js').SubscriberList<[]>} */
const signOutHooks = subscriberList();

/**
 * Registers work for every sign-out: stopping the timers that belong to the
 * signed-in account and dropping what the page shows of it, so that nothing
 * of one account reaches the next.
 * @param {() => void} hook
 * @returns {() => void} removes it
 */
export function onSignOut(hook) {
  return signOutHooks.add(() => {
    try {
      hook();
    } catch (error) {
      // One broken hook must not keep the others from stopping their timers.
      console.warn('[Account] sign-out hook failed:', error);
    }
  });
}

/** Runs the sign-out hooks, in the order they were registered. */
export function runSignOutHooks() {
  signOutHooks.notify();
}
