// What a connect command's answer leads to, on both roads and in both forms:
// the connect routine's ("connect": registers the backend session, shows
// failures with the access-denied advice and repairs) and the password
// prompt's retry ("retry": none of that, except that OpenVPN registers).
import { stateIs } from './protocols.js';
import { openvpnAddress, showConnected, showNotConnected, shownFailure, statusFailureText } from './transitions.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('./pollers.js').Pollers} Pollers */
/** @typedef {import('./pollers.js').LoopForm} LoopForm */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * @param {ConnectionContext} ctx
 * @param {Pollers} pollers
 * @param {(failureText: string) => unknown} autoRepair
 */
export function createAnswerHandlers(ctx, pollers, autoRepair) {
  /**
   * @param {{ state?: unknown, error_message?: string | null }} status
   * @param {import('./pollers.js').EngineLoopRequest} request
   */
  function engineAnswer(status, request) {
    const { server, address, displayName, form } = request;
    if (stateIs(status, 'connected')) {
      showConnected(ctx, server, address, displayName);
      if (form === 'connect') void ctx.session.registerSession(server);
      pollers.startEnginePoller();
    } else if (stateIs(status, 'connecting')) {
      pollers.startEngineConnectingLoop(request);
    } else {
      const raw = statusFailureText(ctx, status);
      const text = form === 'connect' ? shownFailure(ctx, raw) : raw;
      showNotConnected(ctx, text);
      if (form === 'connect') void autoRepair(text);
    }
  }

  /**
   * @param {import('../../desktop-types.js').OvpnStatus} status
   * @param {import('./pollers.js').OpenvpnLoopRequest} request
   */
  function openvpnAnswer(status, request) {
    const { server, form } = request;
    if (stateIs(status, 'connected')) {
      showConnected(ctx, server, openvpnAddress(status, server), 'OpenVPN');
      void ctx.session.registerSession(server);
      pollers.startOpenvpnPoller();
    } else if (stateIs(status, 'connecting')) {
      pollers.startOpenvpnConnectingLoop(request);
    } else {
      ctx.commands.ovpnDisconnect().catch(() => undefined);
      const text = statusFailureText(ctx, status);
      showNotConnected(ctx, text);
      if (form === 'connect') void autoRepair(text);
    }
  }

  return { engineAnswer, openvpnAnswer };
}

/** @typedef {ReturnType<typeof createAnswerHandlers>} AnswerHandlers */
