// The password prompt that a connect opens when the desktop asks for the
// system password. The typed password is handed to the desktop once and then
// forgotten: it is never stored and never written to the console.
import { failureText } from '../../utils.js';
import { firstProtocol, MARKERS, protocolDisplayName } from './protocols.js';
import { commandFailure, showNotConnected } from './transitions.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('./attempts.js').ConnectAttempt} ConnectAttempt */
/** @typedef {import('./attempts.js').AttemptCounter} AttemptCounter */
/** @typedef {import('./answers.js').AnswerHandlers} AnswerHandlers */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * @typedef {object} PromptHandlers
 * @property {(typed: string) => void} submit the typed text, as typed
 * @property {() => void} cancel
 */

/**
 * The prompt on the page.
 * @typedef {object} PromptView
 * @property {(handlers: PromptHandlers, errorMessage?: string) => void} open
 *   shows the prompt with an empty input and an enabled button, the message
 *   (if any) in its error line, and attaches the handlers
 * @property {(message: string) => void} showError
 * @property {(buttonText: string) => void} busy disables the button with this text, hides the error, empties the input
 * @property {() => void} close hides the prompt, empties the input, removes the handlers
 */

/**
 * @typedef {object} PromptRequest
 * @property {'engine' | 'openvpn'} kind
 * @property {ServerListItem} server
 * @property {string} address shown as the public address once connected
 * @property {string} [configText] engine only
 * @property {string} [mode] engine only
 * @property {ConnectAttempt} attempt
 */

export const EMPTY_PASSWORD_TEXT = '❌ Please enter your password.';
export const WRONG_PASSWORD_TEXT = '❌ Wrong password. Please try again.';

/**
 * @param {ConnectionContext} ctx
 * @param {AnswerHandlers} answers
 * @param {AttemptCounter} attempts
 * @param {(server: ServerListItem) => Promise<{ username: string, password: string }>} openvpnCredentials
 */
export function createElevationPrompt(ctx, answers, attempts, openvpnCredentials) {
  const { commands } = ctx;
  /** @type {ConnectAttempt | null} the attempt of the prompt on screen */
  let showing = null;

  /**
   * The OpenVPN connect again, once the password is handed over.
   * @param {PromptRequest} request
   */
  async function retryOpenvpn({ server, attempt }) {
    const { username, password } = await openvpnCredentials(server);
    const status = await commands.ovpnConnect(String(server.savedProfileName ?? ''), username, password);
    if (!attempt.live()) return attempts.dropLateAnswer(attempt, 'openvpn', status);
    answers.openvpnAnswer(status, { server, form: 'retry' });
  }

  /**
   * The engine connect again with the same configuration.
   * @param {PromptRequest} request
   */
  async function retryEngine({ server, address, configText, mode, attempt }) {
    const sent = server.singBoxProtocol || firstProtocol(server);
    const status = await commands.singboxConnect(configText ?? '', mode, sent);
    if (!attempt.live()) return attempts.dropLateAnswer(attempt, 'engine', status);
    answers.engineAnswer(status, { server, address, displayName: protocolDisplayName(sent), form: 'retry' });
  }

  /**
   * Opens the prompt for a connect that the desktop refused for want of the
   * system password; the page stays "connecting" while it is open.
   * @param {PromptRequest} request
   */
  function open(request) {
    const { kind, attempt } = request;
    let busy = false;
    /** @param {string} [message] */
    const show = (message) => {
      showing = attempt;
      ctx.prompt.open(handlers, message);
    };
    // Only this attempt's own prompt: a newer attempt may have opened its own.
    const hide = () => {
      if (showing !== attempt) return;
      showing = null;
      ctx.prompt.close();
    };
    /** @type {PromptHandlers} */
    const handlers = {
      cancel() {
        hide();
        if (!attempt.live()) return;
        attempt.end();
        showNotConnected(ctx);
      },
      submit(typed) {
        if (busy) return;
        const password = typed.trim();
        if (password === '') {
          ctx.prompt.showError(EMPTY_PASSWORD_TEXT);
          return;
        }
        busy = true;
        void submitPassword(password).finally(() => {
          busy = false;
        });
      },
    };

    /** @param {string} password */
    async function submitPassword(password) {
      ctx.prompt.busy('Validating...');
      try {
        await (kind === 'openvpn' ? commands.ovpnSetSudoPassword(password) : commands.singboxSetSudoPassword(password));
        ctx.prompt.busy('Connecting...');
        hide();
        if (!attempt.live()) return;
        await (kind === 'openvpn' ? retryOpenvpn(request) : retryEngine(request));
      } catch (failure) {
        if (!attempt.live()) {
          hide();
          return;
        }
        const text = failureText(failure);
        if (text.includes(MARKERS.wrongPassword)) {
          // Shown again even when the retry had already closed it.
          show(WRONG_PASSWORD_TEXT);
          return;
        }
        hide();
        if (kind === 'openvpn') commands.ovpnDisconnect().catch(() => undefined);
        showNotConnected(ctx, commandFailure(ctx, kind === 'openvpn' ? 'OpenVPN' : 'sing-box', text));
      }
    }

    show();
  }

  /** Closes a prompt that is still waiting for a password; its connect is over. */
  function dismiss() {
    if (showing === null) return;
    const attempt = showing;
    showing = null;
    ctx.prompt.close();
    attempt.end();
  }

  return { open, dismiss };
}

/** @typedef {ReturnType<typeof createElevationPrompt>} ElevationPrompt */
