// The loops that watch the tunnel, each the repeating timer in the one slot:
// a connecting loop until the tunnel is up or has failed, then a status
// poller while it is up. The desktop sends the page no events, so these are
// the page's only source of tunnel status. A command that fails in a tick is
// ignored: the next tick asks again.
import { stateIs } from './protocols.js';
import {
  openvpnAddress, resetConnectionFigures, serverLatency, shownFailure, showConnected, showNotConnected, statusFailureText, statusMessage,
} from './transitions.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * "connect": started by the connect routine; it registers the backend session
 * and repairs after a failure. "retry": started by the password prompt's
 * retry; it shows failures unchanged and repairs nothing.
 * @typedef {'connect' | 'retry'} LoopForm
 */

/**
 * @typedef {object} EngineLoopRequest
 * @property {ServerListItem} server
 * @property {string} address shown as the public address once connected
 * @property {string} displayName shown as the protocol once connected
 * @property {LoopForm} form
 */

/**
 * @typedef {object} OpenvpnLoopRequest
 * @property {ServerListItem} server
 * @property {LoopForm} form
 */

/**
 * A byte count or rate of a status record. A record may lack it, hold null
 * or something that is no number: that counts as none, never as NaN.
 * @param {unknown} value
 */
export function byteFigure(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/**
 * The engine's traffic record as the page's figures.
 * @param {unknown} record null or a text: all zero
 * @returns {import('../../state.js').TrafficFigures}
 */
export function engineTraffic(record) {
  const figures = /** @type {Record<string, unknown>} */ (record !== null && typeof record === 'object' ? record : {});
  return {
    uploadSpeed: byteFigure(figures.upload_speed),
    downloadSpeed: byteFigure(figures.download_speed),
    totalSent: byteFigure(figures.total_upload),
    totalReceived: byteFigure(figures.total_download),
  };
}

/** Whether a status record says the tunnel is gone. */
const isDown = (/** @type {{ state?: unknown }} */ status) => stateIs(status, 'disconnected') || stateIs(status, 'error');

/**
 * A command's answer, or undefined when it failed.
 * @template T
 * @param {() => Promise<T>} call
 * @returns {Promise<T | undefined>}
 */
async function answerOrNothing(call) {
  try {
    return await call();
  } catch {
    return undefined;
  }
}

/**
 * @param {ConnectionContext} ctx
 * @param {(failureText: string) => unknown} autoRepair started, not awaited, after a failed connect
 */
export function createPollers(ctx, autoRepair) {
  const { commands, slot, periods } = ctx;
  const repair = autoRepair;

  /**
   * A poller saw the tunnel connected while the page still said connecting:
   * the connect is completed here, for the selected server.
   */
  function completeConnectInPoller() {
    const server = ctx.getAppState().selectedServer;
    ctx.updateAppState({
      vpnState: 'connected',
      connectedAt: ctx.now(),
      publicIP: server?.ip_address || '—',
      latency: serverLatency(server),
    });
    ctx.renderDashboard();
    if (server) void ctx.session.registerSession(server);
  }

  /** The tunnel went down while a poller watched it. */
  function tunnelDown() {
    slot.stop();
    // Started before the reset: it reads the totals at once.
    void ctx.session.deregisterSession();
    resetConnectionFigures(ctx);
    ctx.renderDashboard();
  }

  function startEnginePoller() {
    slot.start('engine poller', async (live) => {
      const status = await answerOrNothing(commands.singboxStatus);
      if (!live() || status === undefined) return;
      if (isDown(status)) {
        tunnelDown();
        const message = statusMessage(status);
        if (message) ctx.toast(shownFailure(ctx, message), 'error');
        return;
      }
      if (!stateIs(status, 'connected')) return;
      if (ctx.getAppState().vpnState === 'connecting') completeConnectInPoller();
      const traffic = await answerOrNothing(commands.singboxTrafficStats);
      if (!live()) return;
      if (traffic !== undefined) ctx.updateAppState({ traffic: engineTraffic(traffic) });
      const latency = await ctx.probeLatency();
      if (!live()) return;
      if (latency !== null) ctx.updateAppState({ latency });
      ctx.renderTrafficPanel();
    }, periods.enginePollMs);
  }

  /**
   * Speed from two byte counters one period apart; a counter that fell (a
   * restarted tunnel) gives 0, and so does the first sample.
   * @param {number} previous
   * @param {number} current
   */
  function speed(previous, current) {
    if (!previous) return 0;
    return Math.max(0, Math.round((current - previous) / (periods.openvpnPollMs / 1000)));
  }

  function startOpenvpnPoller() {
    slot.start('OpenVPN poller', async (live) => {
      const status = await answerOrNothing(commands.ovpnStatus);
      if (!live() || status === undefined) return;
      if (isDown(status)) {
        tunnelDown();
        ctx.toast(statusMessage(status) || ctx.translate('dashboard.disconnected'), 'info');
        return;
      }
      if (!stateIs(status, 'connected')) return;
      const previous = ctx.getAppState().traffic;
      const sent = byteFigure(status.traffic?.bytes_sent);
      const received = byteFigure(status.traffic?.bytes_received);
      ctx.updateAppState({
        traffic: {
          uploadSpeed: speed(previous.totalSent, sent),
          downloadSpeed: speed(previous.totalReceived, received),
          totalSent: sent,
          totalReceived: received,
        },
      });
      if (ctx.getAppState().vpnState === 'connecting') completeConnectInPoller();
      ctx.renderTrafficPanel();
    }, periods.openvpnPollMs);
  }

  /** @param {EngineLoopRequest} request */
  function startEngineConnectingLoop({ server, address, displayName, form }) {
    slot.start('engine connecting loop', async (live) => {
      const status = await answerOrNothing(commands.singboxStatus);
      if (!live() || status === undefined) return;
      if (stateIs(status, 'connected')) {
        slot.stop();
        showConnected(ctx, server, address, displayName);
        if (form === 'connect') void ctx.session.registerSession(server);
        startEnginePoller();
      } else if (isDown(status)) {
        slot.stop();
        const raw = statusFailureText(ctx, status);
        const text = form === 'connect' ? shownFailure(ctx, raw) : raw;
        showNotConnected(ctx, text);
        if (form === 'connect') void repair(text);
      }
    }, periods.connectingMs);
  }

  /** @param {OpenvpnLoopRequest} request */
  function startOpenvpnConnectingLoop({ server, form }) {
    slot.start('OpenVPN connecting loop', async (live) => {
      const status = await answerOrNothing(commands.ovpnStatus);
      if (!live() || status === undefined) return;
      if (stateIs(status, 'connected')) {
        slot.stop();
        showConnected(ctx, server, openvpnAddress(status, server), 'OpenVPN');
        void ctx.session.registerSession(server);
        startOpenvpnPoller();
      } else if (isDown(status)) {
        slot.stop();
        commands.ovpnDisconnect().catch(() => undefined);
        const text = statusFailureText(ctx, status);
        showNotConnected(ctx, text);
        if (form === 'connect') void repair(text);
      }
    }, periods.connectingMs);
  }

  return {
    startEnginePoller,
    startOpenvpnPoller,
    startEngineConnectingLoop,
    startOpenvpnConnectingLoop,
  };
}

/** @typedef {ReturnType<typeof createPollers>} Pollers */
