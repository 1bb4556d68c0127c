// Operations on the window that shows the calling page. The program applies
// them to the calling window itself, so no window label is sent.
import { invoke } from './core.js';

/**
 * @param {string} op
 * @returns {Promise<any>}
 */
function windowOp(op) {
  return invoke(`plugin:window|${op}`, {});
}

/** Starts moving the window with the pressed mouse button. */
export const startDragging = () => windowOp('start_dragging');

/**
 * Whether the window is maximized.
 * @returns {Promise<boolean>}
 */
export const isMaximized = () => windowOp('is_maximized');

/** Maximizes the window. */
export const maximize = () => windowOp('maximize');

/** Restores a maximized window. */
export const unmaximize = () => windowOp('unmaximize');

/** Minimizes the window. */
export const minimize = () => windowOp('minimize');

/** Hides the window; the program keeps running. */
export const hide = () => windowOp('hide');

/** Ends the program, as the tray's Quit does (its exit clean-up runs). */
export const exitProgram = () => invoke('plugin:process|exit', {});
