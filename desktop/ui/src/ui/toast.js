// Toasts: short notices in the corner of the window, also on the login screen.

/** @typedef {'success' | 'error' | 'info'} ToastKind */

const ICONS = { success: '✓', error: '✕', info: 'ℹ' };

/** Time a toast stays before it fades, and the length of the fade. */
export const TOAST_VISIBLE_MS = 3000;
export const TOAST_FADE_MS = 300;
/** Toasts on screen at once: the oldest goes when one more arrives, so they never cover the page. */
export const MOST_TOASTS = 4;

/** A message that begins with an icon of its own ("✓ Connected to", "❌ ..."). */
const OWN_ICON = /^(?:\p{Extended_Pictographic}|[✓✔✕✗])/u;

/**
 * Shows a message as plain text; markup characters appear as they are.
 * Newest on top (the style sheet stacks the container upwards).
 * @param {unknown} message
 * @param {ToastKind | string} [kind] "info" when absent or unknown
 */
export function toast(message, kind = 'info') {
  const container = document.getElementById('toast-container');
  if (!container) return;
  const known = /** @type {ToastKind} */ (kind in ICONS ? kind : 'info');
  const item = document.createElement('div');
  item.className = `toast toast-${known}`;
  const icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.textContent = ICONS[known];
  const text = document.createElement('span');
  text.className = 'toast-message';
  text.textContent = String(message ?? '');
  // Its own direction: an English text in a right-to-left page keeps its
  // punctuation at its end.
  text.dir = 'auto';
  // One icon only: the message's own when it begins with one.
  if (OWN_ICON.test(text.textContent)) item.append(text);
  else item.append(icon, text);
  container.append(item);
  const shown = container.querySelectorAll(':scope > .toast');
  for (let i = 0; i < shown.length - MOST_TOASTS; i += 1) shown[i].remove();
  setTimeout(() => {
    item.style.transition = `opacity ${TOAST_FADE_MS}ms ease, transform ${TOAST_FADE_MS}ms ease`;
    item.style.opacity = '0';
    item.style.transform = 'translateX(30px)';
    setTimeout(() => item.remove(), TOAST_FADE_MS);
  }, TOAST_VISIBLE_MS);
}
