// The connection controller: it turns Connect and Disconnect into desktop
// commands and keeps the page's connection state `vpnState`. Mode and server
// changes made while connected go through `modeTransition`.
import { createAnswerHandlers } from './answers.js';
import { createAttemptCounter } from './attempts.js';
import { createElevationPrompt } from './elevation.js';
import { connectedSince, createPollers, measuredLatency, protocolShown } from './pollers.js';
import { firstProtocol, needsPrivileges, protocolDisplayName, isEngineProtocol, saysServiceUnreachable, stateIs } from './protocols.js';
import { NO_CONFIGURATION, createRoads } from './roads.js';
import { resetConnectionFigures, showNotConnected } from './transitions.js';
import { NO_TRAFFIC } from './context.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * The protocol that a connection mode leaves a server: OpenVPN and WireGuard
 * modes force theirs, the others take the server's first listed one.
 * @param {string} mode
 * @param {ServerListItem} server
 */
export function protocolForMode(mode, server) {
  if (mode === 'openvpn') return 'openvpn';
  if (mode === 'wg_direct') return 'wireguard';
  return firstProtocol(server) ?? '';
}

/**
 * @param {ConnectionContext} ctx
 */
export function createConnectionController(ctx) {
  const { commands } = ctx;
  const attempts = createAttemptCounter({ engine: commands.singboxDisconnect, openvpn: commands.ovpnDisconnect }, ctx.log);
  const pollers = createPollers(ctx, autoRepair);

  /**
   * The OpenVPN user name and password: those of the last sign-in, else the
   * signed-in e-mail and no password. Read at each connect, kept nowhere.
   * @param {ServerListItem} _server
   */
  async function openvpnCredentials(_server) {
    let saved;
    try {
      saved = await ctx.loadVpnCredentials();
    } catch (error) {
      ctx.log.warn('[VPN] Saved credentials could not be read:', error);
    }
    return {
      username: saved?.email || ctx.getAppState().user?.email || '',
      password: saved?.password || '',
    };
  }

  const answers = createAnswerHandlers(ctx, pollers, autoRepair);
  const prompt = createElevationPrompt(ctx, answers, attempts, openvpnCredentials);
  const roads = createRoads(ctx, { answers, attempts, prompt, autoRepair, openvpnCredentials });

  async function connectVPN() {
    const server = ctx.getAppState().selectedServer;
    if (!server) {
      ctx.toast(ctx.translate('dashboard.select_server_first'), 'error');
      return;
    }
    if (!ctx.isDesktop()) {
      await ctx.downloadServerConfig(server);
      return;
    }
    const attempt = attempts.begin();
    // A loop of an earlier connection must not report on this one.
    ctx.slot.stop();
    ctx.updateAppState({ vpnState: 'connecting', connectedAt: null, traffic: { ...NO_TRAFFIC } });
    ctx.renderDashboard();
    const mode = ctx.getAppState().settings.vpnMode || 'proxy';
    const protocol = protocolForMode(mode, server);
    ctx.log.debug(`[VPN-DEBUG] Connect attempt ${attempt.number}: server=${server.id}, mode=${mode}, protocol=${protocol}`);
    const request = { server, mode, protocol, attempt };
    let outcome;
    if (isEngineProtocol(protocol)) outcome = await roads.engineRoad(request);
    else if (protocol === 'openvpn') outcome = await roads.openvpnRoad(request);
    else outcome = NO_CONFIGURATION;
    if (outcome === NO_CONFIGURATION && attempt.live()) {
      showNotConnected(ctx, ctx.translate('dashboard.no_config'));
    }
  }

  async function disconnectVPN() {
    prompt.dismiss();
    attempts.cancel();
    ctx.updateAppState({ vpnState: 'disconnecting' });
    ctx.renderDashboard();
    ctx.slot.stop();
    await ctx.session.deregisterSession();
    if (ctx.getAppState().protocol === 'OpenVPN') {
      await commands.ovpnDisconnect().catch((error) => ctx.log.warn('[VPN] OpenVPN disconnect error:', error));
    } else {
      await commands.singboxDisconnect().catch((error) => ctx.log.warn('[VPN] sing-box disconnect error:', error));
    }
    resetConnectionFigures(ctx);
    ctx.renderDashboard();
    ctx.toast(ctx.translate('dashboard.disconnected'), 'info');
  }

  /** The orb, the hidden connect button and the tray's Connect: Connect while connecting cancels. */
  async function toggleVPN() {
    const state = ctx.getAppState().vpnState;
    if (state === 'connected' || state === 'connecting') await disconnectVPN();
    else if (state === 'disconnected') await connectVPN();
  }

  /**
   * Applies a change of mode or server: a connection that is up or under way
   * is dropped first and made again afterwards. A change that `feasible`
   * finds cannot be made (it says why itself) leaves a connection that is up
   * or under way as it is, and changes nothing.
   * @param {() => unknown} task
   * @param {string} message shown when a connection has to be dropped
   * @param {() => boolean} [feasible]
   */
  async function modeTransition(task, message, feasible) {
    const state = ctx.getAppState().vpnState;
    const wasActive = state === 'connected' || state === 'connecting';
    if (wasActive && feasible && !feasible()) return;
    if (wasActive) {
      ctx.toast(message, 'info');
      await disconnectVPN();
      await ctx.sleep(ctx.periods.transitionPauseMs);
    }
    try {
      await task();
    } catch (error) {
      ctx.log.error('[VPN-TRANSITION] Error running transition task:', error);
    }
    await commands.flushDns().catch((error) => ctx.log.warn('[VPN-TRANSITION] DNS flush failed:', error));
    if (wasActive) await connectVPN();
  }

  /**
   * The small network repair after a failed connect; TUN mode falls back to
   * proxy when the shown failure says that rights were missing. It reports
   * only what was done: the routes are the service's to clean up, so with
   * the service out of reach only the DNS flush is reported, and a flush
   * that failed reports nothing.
   * @param {string} failureText the text as the toast showed it
   * @param {string} [causeText] the command's own failure text, when it failed
   */
  async function autoRepair(failureText, causeText = '') {
    ctx.toast(ctx.translate('toast.auto_repair_running'), 'info');
    let flushed = true;
    await commands.flushDns().catch((error) => {
      flushed = false;
      ctx.log.warn('[VPN-RECOVERY] DNS flush failed:', error);
    });
    const mode = ctx.getAppState().settings.vpnMode || 'proxy';
    if (mode === 'tun' && needsPrivileges(failureText)) {
      ctx.log.info('[VPN-RECOVERY] TUN mode lacks the rights it needs: switching to proxy');
      await ctx.setConnectionMode('proxy', false);
      ctx.toast(ctx.translate('toast.routing_mode_auto_switch'), 'info');
    }
    if (!flushed) return;
    if (saysServiceUnreachable(causeText)) ctx.toast(`🔧 ${ctx.translate('quick.flush_success')}`, 'success');
    else ctx.toast(ctx.translate('toast.auto_repair_done'), 'success');
  }

  let adopting = false;

  /**
   * Reads the service's state once, when the page shows no connection and
   * watches none: a tunnel that is up (made before this page started, or by
   * an earlier run of the program) is shown connected, with the protocol and
   * start the service reports and the selected server's address, and its
   * poller starts. Nothing is registered with the backend: the session of
   * that connection is the one the page kept.
   */
  async function adoptRunningTunnel() {
    const idle = () => ctx.getAppState().vpnState === 'disconnected' && ctx.slot.running() === null;
    if (adopting || !ctx.isDesktop() || !idle()) return;
    adopting = true;
    let status;
    try {
      status = await commands.vpnStatus();
    } catch (error) {
      ctx.log.warn('[VPN] The service\'s state could not be read:', error);
      return;
    } finally {
      adopting = false;
    }
    if (!idle() || !(stateIs(status, 'connected') || stateIs(status, 'connecting'))) return;
    const openvpn = status.protocol === 'openvpn';
    const server = ctx.getAppState().selectedServer;
    ctx.updateAppState({
      vpnState: stateIs(status, 'connected') ? 'connected' : 'connecting',
      connectedAt: connectedSince(status) ?? ctx.now(),
      publicIP: status.server_ip || server?.ip_address || '—',
      latency: measuredLatency(status.latency_ms),
      protocol: 'Unknown',
      ...protocolShown(status),
      ...(openvpn ? { protocol: 'OpenVPN' } : {}),
    });
    ctx.renderDashboard();
    if (openvpn) pollers.startOpenvpnPoller();
    else pollers.startEnginePoller();
  }

  return {
    connectVPN,
    disconnectVPN,
    adoptRunningTunnel,
    toggleVPN,
    modeTransition,
    autoRepair,
    /** Closes a password prompt still on screen (at sign-out); nothing else changes. */
    dismissPrompt: prompt.dismiss,
    pollers,
    session: ctx.session,
  };
}

/** @typedef {ReturnType<typeof createConnectionController>} ConnectionController */
