// The window's own title bar (the main window has no system frame): moving,
// maximising, minimising, hiding or ending the program through the
// framework's window module, the connection status pill, and the Open Logs
// action.
import { isDesktop } from '../bridge.js';
import { windowApi } from '../framework-api.js';
import { translate } from '../i18n/index.js';
import { getAppState } from '../state.js';
import { failureText } from '../utils.js';
import { writeText } from './page-rules.js';
import { toast } from './toast.js';

/**
 * Whether a pointer event on the title bar belongs to its controls, which
 * neither move the window nor toggle its size.
 * @param {EventTarget | null} target
 */
function isOnControl(target) {
  return target instanceof Element && target.closest('#titlebar-controls, button') !== null;
}

/** Window operations that fail leave the window as it is. */
const ignoreFailure = () => {};

async function toggleMaximized() {
  const win = await windowApi();
  if (await win.isMaximized()) await win.unmaximize();
  else await win.maximize();
}

/** Hides the title bar outside the desktop program, else wires it. */
export function initTitlebar() {
  const bar = document.getElementById('app-titlebar');
  if (!isDesktop()) {
    // The application area and the login screen then take the whole window.
    if (bar) bar.style.display = 'none';
    document.documentElement.classList.add('no-titlebar');
    return;
  }
  if (!bar) return;
  bar.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || isOnControl(event.target)) return;
    event.preventDefault();
    windowApi().then((win) => win.startDragging()).catch(ignoreFailure);
  });
  bar.addEventListener('dblclick', (event) => {
    if (isOnControl(event.target)) return;
    toggleMaximized().catch(ignoreFailure);
  });
  /** @param {string} id @param {() => Promise<unknown>} action */
  const button = (id, action) =>
    document.getElementById(id)?.addEventListener('click', (event) => {
      event.stopPropagation();
      action();
    });
  button('btn-minimize', () => windowApi().then((win) => win.minimize()).catch(ignoreFailure));
  button('btn-maximize', () => toggleMaximized().catch(ignoreFailure));
  // With Minimize to Tray on, the program keeps running and its tray brings
  // the window back; with it off, closing ends the program as Quit does.
  button('btn-close', () =>
    windowApi()
      .then((win) => (getAppState().settings.minimizeToTray === false ? win.exitProgram() : win.hide()))
      .catch(() => toast(translate('toast.browser_close'), 'info')),
  );
}

/** The status texts of the connection states. */
const STATUS_KEYS = /** @type {Record<string, string>} */ ({
  disconnected: 'titlebar.disconnected',
  connecting: 'titlebar.connecting',
  disconnecting: 'titlebar.disconnecting',
});

/**
 * The pill's class and text for a state record.
 * @param {import('../state.js').AppState} state
 * @returns {{ look: 'connected' | 'connecting' | 'disconnected', text: string }}
 */
export function titlebarStatus(state) {
  const vpnState = state.vpnState;
  const look = vpnState === 'connected' || vpnState === 'connecting' ? vpnState : 'disconnected';
  if (vpnState === 'connected') {
    // "Tokyo - JP1" shows as "Tokyo".
    const name = String(state.selectedServer?.name ?? '').split(' - ')[0];
    return { look, text: `${translate('titlebar.connected')} · ${name}` };
  }
  return { look, text: translate(STATUS_KEYS[vpnState] ?? 'titlebar.disconnected') };
}

/** Shows the connection state in the title bar's pill. */
export function renderTitlebarStatus() {
  const pill = document.getElementById('titlebar-status');
  const text = document.getElementById('titlebar-status-text');
  if (!pill || !text) return;
  const status = titlebarStatus(getAppState());
  // Every state change lands here; writing the same values again would
  // repaint the title bar's blurred backdrop for nothing.
  const look = `titlebar-status ${status.look}`;
  if (pill.className !== look) pill.className = look;
  writeText(text, status.text);
}

/** Opens the desktop program's log folder; in a plain browser says where it is. */
export async function openLogs() {
  if (!isDesktop()) {
    toast(translate('toast.logs_dir'), 'info');
    return;
  }
  let core;
  try {
    core = await import('../framework/core.js');
  } catch (error) {
    toast(`Failed to load the command module: ${failureText(error)}`, 'error');
    return;
  }
  try {
    await core.invoke('open_logs_dir', {});
  } catch (error) {
    toast(`Failed to open logs: ${failureText(error)}`, 'error');
  }
}
