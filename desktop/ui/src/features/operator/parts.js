// What the operator pages share: the list of an answer, the boxes a list
// shows while loading, when empty and when rendering broke, the parts of a
// row, the result of a change and the dashboard's reload after one.
import { translate } from '../../i18n/index.js';
import { features } from '../../ui/features.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { failureText } from '../../utils.js';

export const byId = (/** @type {string} */ id) => document.getElementById(id);

/**
 * The records of a list answer: the payload when it is a list, else its
 * field of that name when that is a list, else none.
 * @param {unknown} data
 * @param {string} field
 * @returns {any[]}
 */
export function listOf(data, field) {
  if (Array.isArray(data)) return data;
  const inner = /** @type {Record<string, unknown> | null | undefined} */ (data)?.[field];
  return Array.isArray(inner) ? inner : [];
}

/**
 * A text field of a record, or "" when it is not a text or number.
 * @param {unknown} value
 */
export const textOf = (value) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

/**
 * The first non-empty text of some values, else a default.
 * @param {string} fallback
 * @param {...unknown} values
 */
export function firstText(fallback, ...values) {
  for (const value of values) {
    const text = textOf(value);
    if (text !== '') return text;
  }
  return fallback;
}

/**
 * A box in place of a list: loading, empty, or a failure.
 * @param {string} icon
 * @param {string} text
 */
export const box = (icon, text) => el('div', { className: 'admin-empty' }, `${icon} ${text}`);

/** @param {string} listId */
export const showLoading = (listId) => fill(byId(listId), box('⏳', translate('admin.loading')));

/**
 * Renders a list, or the ❌ box with the error's text when rendering throws.
 * @param {string} listId
 * @param {() => Node[]} render
 */
export function renderList(listId, render) {
  try {
    fill(byId(listId), ...render());
  } catch (error) {
    fill(byId(listId), box('❌', failureText(error)));
  }
}

/**
 * @typedef {object} RowParts
 * @property {string} avatar
 * @property {string} name
 * @property {string} meta
 * @property {[string, string][]} [badges] text and kind
 * @property {{ icon: string, title: string, danger?: boolean, onClick: () => void }[]} [actions]
 */

/**
 * One list row: avatar, name, meta line, badges and action buttons.
 * @param {RowParts} parts
 */
export function row(parts) {
  return el('div', { className: 'admin-item' },
    el('div', { className: 'admin-item-avatar', text: parts.avatar }),
    el('div', { className: 'admin-item-body' },
      el('div', { className: 'admin-item-name', text: parts.name }),
      el('div', { className: 'admin-item-meta', text: parts.meta }),
      el('div', { className: 'admin-item-badges' },
        ...(parts.badges ?? []).map(([text, kind]) => el('span', { className: `admin-badge ${kind}`, text })))),
    el('div', { className: 'admin-item-actions' },
      ...(parts.actions ?? []).map((action) => {
        const button = el('button', { className: action.danger ? 'admin-action-btn danger' : 'admin-action-btn', text: action.icon, onClick: action.onClick });
        button.title = action.title;
        return button;
      })));
}

/**
 * The first character of a text in upper case, "?" for none.
 * @param {string} text
 */
export const initial = (text) => ([...text][0] ?? '?').toUpperCase();

/**
 * A date of the backend in the default locale, or a fallback when it is none.
 * @param {unknown} value
 * @param {string} [fallback]
 */
export function dateText(value, fallback = '') {
  const text = textOf(value);
  if (text === '') return fallback;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? fallback : date.toLocaleDateString();
}

/**
 * Carries out a change and reports it: a success toast and the reloads for
 * code 0; else the answer's message as an error, with nothing reloaded.
 * @param {() => Promise<{ code: number, message?: string }>} change
 * @param {string} success text of the success toast
 * @param {() => void} [reload]
 * @param {'success' | 'info'} [kind]
 * @returns {Promise<boolean>} whether it succeeded
 */
export async function runChange(change, success, reload, kind = 'success') {
  try {
    const answer = await change();
    if (answer.code === 0) {
      toast(success, kind);
      reload?.();
      return true;
    }
    toast(`❌ ${textOf(answer.message)}`, 'error');
  } catch (error) {
    toast(`❌ ${failureText(error)}`, 'error');
  }
  return false;
}

/**
 * Starts a load without waiting for it; a failure stays on the console.
 * @param {() => unknown} load
 */
export function startLoad(load) {
  Promise.resolve()
    .then(load)
    .catch((error) => console.warn('[Admin] load failed:', error));
}

/**
 * Loads the dashboard again after a change to its figures. It goes through
 * the page's features: the dashboard loads panels of the lists itself, so the
 * lists do not import it.
 */
export const reloadDashboard = () => features.loadAdminDashboard();
