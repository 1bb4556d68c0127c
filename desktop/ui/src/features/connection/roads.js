// The two roads of a connect: the engine road (a sing-box configuration from
// the backend, its server address brought up to date, `singbox_connect`) and
// the OpenVPN road (a profile from the backend, stored by the desktop, and
// `ovpn_connect` with the saved sign-in credentials).
import { failureText } from '../../utils.js';
import { MARKERS, asksForPassword, engineConfigOf, openvpnProfileOf, profileFileName, protocolDisplayName, saysAlreadyConnected } from './protocols.js';
import { commandFailure, showNotConnected } from './transitions.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('./attempts.js').ConnectAttempt} ConnectAttempt */
/** @typedef {import('./attempts.js').AttemptCounter} AttemptCounter */
/** @typedef {import('./elevation.js').ElevationPrompt} ElevationPrompt */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * @typedef {object} RoadRequest
 * @property {ServerListItem} server
 * @property {string} mode the connection mode
 * @property {string} protocol the protocol the mode leaves the server
 * @property {ConnectAttempt} attempt
 */

/**
 * @typedef {object} RoadParts
 * @property {import('./answers.js').AnswerHandlers} answers
 * @property {AttemptCounter} attempts
 * @property {ElevationPrompt} prompt
 * @property {(failureText: string, causeText?: string) => unknown} autoRepair
 * @property {(server: ServerListItem) => Promise<{ username: string, password: string }>} openvpnCredentials
 */

/** The road ended before any connect call: there was nothing to connect with. */
export const NO_CONFIGURATION = Symbol('no configuration');

/**
 * @param {ConnectionContext} ctx
 * @param {RoadParts} parts
 */
export function createRoads(ctx, parts) {
  const { commands } = ctx;
  const { answers, attempts, autoRepair } = parts;

  /**
   * The server address inside a configuration text, if it parses and has one.
   * @param {string} text
   */
  const configAddress = (text) => {
    try {
      return ctx.configServerAddress(JSON.parse(text)) || undefined;
    } catch {
      return undefined;
    }
  };

  /**
   * Fetches the engine configuration and writes it, with its address brought
   * up to date, into the server record (the same object as the list's entry).
   * @param {RoadRequest} request
   * @returns {Promise<boolean>} false when the fetch failed (shown already) or the attempt is over
   */
  async function fetchEngineConfig({ server, attempt }) {
    let answer;
    try {
      answer = await ctx.getServerConfig(/** @type {string | number} */ (server.id), undefined, ctx.getAppState().settings.routingMode || 'rule');
    } catch (failure) {
      if (attempt.live()) showNotConnected(ctx, failureText(failure));
      return false;
    }
    if (!attempt.live()) return false;
    const config = engineConfigOf(answer);
    if (config !== null) {
      server.userUUID = config.userUUID;
      const text = await ctx.resolveAndUpdateServerIP(config.text);
      if (!attempt.live()) return false;
      server.singBoxConfig = text;
      server.singBoxProtocol = config.protocol;
      const found = configAddress(text);
      if (found) server.ip_address = found;
    }
    return true;
  }

  /**
   * @param {RoadRequest} request
   * @returns {Promise<void | typeof NO_CONFIGURATION>}
   */
  async function engineRoad(request) {
    const { server, mode, protocol, attempt } = request;
    if (!(await fetchEngineConfig(request))) return;
    if (!server.singBoxConfig) return NO_CONFIGURATION;
    // A second look-up just before the connect: the address may have moved
    // while the list was prefetched or the configuration fetched.
    const text = await ctx.resolveAndUpdateServerIP(server.singBoxConfig);
    if (!attempt.live()) return;
    const publicIP = configAddress(text) ?? server.ip_address ?? '';
    // Shown is the protocol the connection is made with: the configuration's,
    // whatever the mode's name says.
    const sent = server.singBoxProtocol || protocol;
    /** @type {import('./pollers.js').EngineLoopRequest} */
    const road = { server, address: publicIP, displayName: protocolDisplayName(sent), form: 'connect' };
    let status;
    try {
      status = await commands.singboxConnect(text, mode, sent);
    } catch (failure) {
      const e = failureText(failure);
      if (!attempt.live()) return attempts.dropLateAnswer(attempt, 'engine', saysAlreadyConnected(e) ? 'already connected' : {});
      if (e.includes(MARKERS.adminRequired)) {
        showNotConnected(ctx, ctx.translate('toast.admin_required'));
      } else if (asksForPassword(e)) {
        parts.prompt.open({ kind: 'engine', configText: text, mode, address: publicIP, server, attempt });
      } else if (saysAlreadyConnected(e)) {
        answers.engineAnswer({ state: 'connected' }, road);
      } else {
        ctx.log.warn('[VPN] sing-box connect failed:', e);
        showNotConnected(ctx, commandFailure(ctx, 'sing-box', e));
        void autoRepair(e, e);
      }
      return;
    }
    if (!attempt.live()) return attempts.dropLateAnswer(attempt, 'engine', status);
    answers.engineAnswer(status, road);
  }

  /**
   * Fetches the server's OpenVPN profile and has the desktop store it.
   * @param {RoadRequest} request
   * @returns {Promise<boolean>} false when the fetch or the save failed (shown already) or the attempt is over
   */
  async function storeProfile({ server, attempt }) {
    try {
      const answer = await ctx.getServerConfig(/** @type {string | number} */ (server.id));
      if (!attempt.live()) return false;
      const profile = openvpnProfileOf(answer);
      if (profile !== null) {
        const stored = await commands.ovpnSaveProfile(profileFileName(server.name), profile);
        if (!attempt.live()) return false;
        server.savedProfileName = stored.filename;
        ctx.saveAppState();
      }
      return true;
    } catch (failure) {
      if (attempt.live()) showNotConnected(ctx, failureText(failure));
      return false;
    }
  }

  /**
   * @param {RoadRequest} request
   * @returns {Promise<void | typeof NO_CONFIGURATION>}
   */
  async function openvpnRoad(request) {
    const { server, attempt } = request;
    if (!(await storeProfile(request))) return;
    if (!server.savedProfileName) return NO_CONFIGURATION;
    let status;
    try {
      const { username, password } = await parts.openvpnCredentials(server);
      status = await commands.ovpnConnect(server.savedProfileName, username, password);
    } catch (failure) {
      const e = failureText(failure);
      if (!attempt.live()) return attempts.dropLateAnswer(attempt, 'openvpn', {});
      if (asksForPassword(e)) {
        parts.prompt.open({ kind: 'openvpn', address: server.ip_address ?? '', server, attempt });
      } else if (e.includes(MARKERS.openvpnConnectNotFound)) {
        showNotConnected(ctx, ctx.translate('toast.openvpn_connect_not_found'));
      } else {
        ctx.log.warn('[VPN] OpenVPN connect failed:', e);
        commands.ovpnDisconnect().catch(() => undefined);
        showNotConnected(ctx, commandFailure(ctx, 'OpenVPN', e));
        void autoRepair(e, e);
      }
      return;
    }
    if (!attempt.live()) return attempts.dropLateAnswer(attempt, 'openvpn', status);
    answers.openvpnAnswer(status, { server, form: 'connect' });
  }

  return { engineRoad, openvpnRoad };
}
