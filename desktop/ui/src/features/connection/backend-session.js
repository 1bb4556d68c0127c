// The backend session: it tells the account backend that this device holds a
// tunnel to a server. Registered after a connect, deregistered with the
// connection's byte totals when the tunnel goes down. Its requests never
// change the tunnel or the page; their failures go to the console only.
import { STORAGE_KEYS } from '../../storage.js';
import { firstProtocol } from './protocols.js';

/** @typedef {import('../../api/request.js').ApiEnvelope} ApiEnvelope */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */
/** @typedef {import('../../state.js').TrafficFigures} TrafficFigures */

/**
 * @typedef {object} SessionApi
 * @property {(session: import('../../api/rest.js').SessionStart) => Promise<ApiEnvelope>} startVpnSession
 * @property {(sessionId: string, bytesUploaded?: number, bytesDownloaded?: number) => Promise<ApiEnvelope>} endVpnSession
 */

/**
 * @typedef {object} KeyValueStore
 * @property {(key: string) => string | null} read
 * @property {(key: string, value: string) => void} write
 * @property {(key: string) => void} remove
 */

/**
 * @typedef {object} SessionDeps
 * @property {SessionApi} api
 * @property {KeyValueStore} store
 * @property {() => Partial<TrafficFigures> | undefined} traffic the totals at the moment of the call
 * @property {() => string} [randomId] a fresh device id; a random UUID when absent
 * @property {Pick<Console, 'warn' | 'error'>} [log]
 */

const DEVICE_ID_KEY = STORAGE_KEYS.deviceId;
const SESSION_ID_KEY = STORAGE_KEYS.activeSessionId;
const TAG = '[VPN-SESSION]';

/** A version 4 UUID, or "dev-" and random base-36 digits where the browser has none. */
export function randomDeviceId() {
  const cryptoApi = globalThis.crypto;
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID();
  return `dev-${Math.random().toString(36).slice(2)}${Math.random().toString(36).slice(2)}`;
}

/**
 * @param {SessionDeps} deps
 */
export function createBackendSession(deps) {
  const log = deps.log ?? console;
  const randomId = deps.randomId ?? randomDeviceId;
  /** @type {string | null} */
  let activeSessionId = null;

  /** Takes up the session id that an earlier run left stored. */
  function restoreActiveSession() {
    activeSessionId = deps.store.read(SESSION_ID_KEY);
  }

  /** The device id, made and stored on first use; never changed afterwards. */
  function getDeviceId() {
    const stored = deps.store.read(DEVICE_ID_KEY);
    if (stored) return stored;
    const made = randomId();
    deps.store.write(DEVICE_ID_KEY, made);
    return made;
  }

  /**
   * Registers a session for a server. The protocol sent is the server's
   * listed one, also when the connection mode forced another.
   * @param {ServerListItem} server
   */
  async function registerSession(server) {
    try {
      const answer = await deps.api.startVpnSession({
        server_id: /** @type {string | number} */ (server.id),
        device_id: getDeviceId(),
        client_public_key: typeof server.userUUID === 'string' ? server.userUUID : '',
        protocol: firstProtocol(server) ?? 'vless_reality',
      });
      const sessionId = answer?.code === 0 ? answer.data?.session_id : undefined;
      if (sessionId === undefined || sessionId === null || sessionId === '') {
        log.warn(`${TAG} Session registration refused:`, answer?.message);
        return;
      }
      activeSessionId = String(sessionId);
      deps.store.write(SESSION_ID_KEY, activeSessionId);
    } catch (error) {
      log.error(`${TAG} Session registration failed:`, error);
    }
  }

  /**
   * Deregisters the held session with the current byte totals. The id stays
   * until the backend accepts, so a later deregistration sends it again.
   */
  async function deregisterSession() {
    const sessionId = activeSessionId ?? deps.store.read(SESSION_ID_KEY);
    if (!sessionId) return;
    const totals = deps.traffic() ?? {};
    try {
      const answer = await deps.api.endVpnSession(sessionId, totals.totalSent ?? 0, totals.totalReceived ?? 0);
      if (answer?.code !== 0) {
        log.warn(`${TAG} Session deregistration refused:`, answer?.message);
        return;
      }
      activeSessionId = null;
      deps.store.remove(SESSION_ID_KEY);
    } catch (error) {
      log.error(`${TAG} Session deregistration failed:`, error);
    }
  }

  return { restoreActiveSession, getDeviceId, registerSession, deregisterSession, activeSessionId: () => activeSessionId };
}

/** @typedef {ReturnType<typeof createBackendSession>} BackendSession */
