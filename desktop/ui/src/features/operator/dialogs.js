// The small dialogs of the operator pages: a card over the whole window, and
// the masked password field that a password is typed into.
import { el } from '../../ui/page-rules.js';
import { byId } from './parts.js';

/**
 * Shows a card over the whole window; a click outside the card closes it.
 * @param {string} id
 * @param {string} title
 * @param {...Node} content
 * @returns {{ overlay: HTMLElement, close: () => void }}
 */
export function showOverlay(id, title, ...content) {
  byId(id)?.remove();
  const overlay = el('div', { className: 'admin-overlay' }, el('div', { className: 'admin-overlay-card' }, el('h3', { text: title }), ...content));
  overlay.id = id;
  const close = () => overlay.remove();
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) close();
  });
  document.body.append(overlay);
  return { overlay, close };
}

/**
 * Asks for a password in a masked field.
 * @param {string} label
 * @returns {Promise<string | null>} what was typed, or null when cancelled
 */
export function askPassword(label) {
  return new Promise((resolve) => {
    const input = el('input', { className: 'admin-password-input' });
    input.type = 'password';
    input.id = 'admin-password-input';
    input.autocomplete = 'new-password';
    /** @type {(value: string | null) => void} */
    let finish = () => {};
    const cancel = el('button', { className: 'btn-secondary btn-sm', text: 'Cancel', onClick: () => finish(null) });
    cancel.id = 'admin-password-cancel';
    const save = el('button', { className: 'btn-primary btn-sm', text: 'OK', onClick: () => finish(input.value) });
    save.id = 'admin-password-ok';
    const { overlay, close } = showOverlay('admin-password-dialog', '🔑 Password',
      el('label', { className: 'admin-field' }, el('span', { text: label }), input),
      el('div', { className: 'admin-dialog-buttons' }, cancel, save));
    let done = false;
    finish = (value) => {
      if (done) return;
      done = true;
      close();
      resolve(value);
    };
    overlay.addEventListener('click', (event) => {
      if (event.target === overlay) finish(null);
    });
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') finish(input.value);
      if (event.key === 'Escape') finish(null);
    });
    input.focus();
  });
}
