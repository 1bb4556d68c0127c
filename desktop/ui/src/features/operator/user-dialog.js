// The edit dialog of a user: it opens with the loaded record's values and
// sends only the fields that differ from them.
import { updateAdminUser } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { el } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { showOverlay } from './dialogs.js';
import { runChange, textOf } from './parts.js';

/** The languages the dialog offers. */
export const DIALOG_LANGUAGES = Object.freeze([
  ['vi', '🇻🇳 Tiếng Việt'],
  ['en', '🇬🇧 English'],
  ['zh', '🇨🇳 中文'],
]);

/** @typedef {{ nickname: string, email: string, phone: string, country: string, language: string }} UserFields */

/**
 * The values the dialog opens with; a user without a language gets en.
 * @param {any} user
 * @returns {UserFields}
 */
export function openingValues(user) {
  return {
    nickname: textOf(user?.nickname),
    email: textOf(user?.email),
    phone: textOf(user?.phone),
    country: textOf(user?.country),
    language: textOf(user?.language) || 'en',
  };
}

/**
 * The fields to send: each trimmed field that differs from its opening
 * value; the country is compared and sent in upper case.
 * @param {UserFields} opened
 * @param {UserFields} typed
 * @returns {Partial<UserFields>}
 */
export function changedFields(opened, typed) {
  /** @type {Partial<UserFields>} */
  const changes = {};
  for (const name of /** @type {(keyof UserFields)[]} */ (['nickname', 'email', 'phone', 'language', 'country'])) {
    const value = name === 'country' ? typed[name].trim().toUpperCase() : typed[name].trim();
    if (value !== opened[name]) changes[name] = value;
  }
  return changes;
}

/**
 * @param {string} id
 * @param {string} value
 * @param {string} [placeholder]
 */
function textInput(id, value, placeholder) {
  const input = el('input');
  input.id = id;
  input.value = value;
  if (placeholder) input.placeholder = placeholder;
  return input;
}

/**
 * The language choice; a language outside the three is kept as an extra,
 * selected option.
 * @param {string} language
 */
function languageSelect(language) {
  const select = el('select');
  select.id = 'admin-edit-language';
  const choices = DIALOG_LANGUAGES.some(([code]) => code === language) ? DIALOG_LANGUAGES : [...DIALOG_LANGUAGES, [language, language]];
  for (const [code, label] of choices) {
    const option = el('option', { text: label });
    option.value = code;
    select.append(option);
  }
  select.value = language;
  return select;
}

/**
 * @param {string} label
 * @param {HTMLElement} control
 */
const field = (label, control) => el('label', { className: 'admin-field' }, el('span', { text: label }), control);

/**
 * Opens the dialog for a loaded user.
 * @param {any} user
 * @param {() => void} reload after a saved change
 */
export function openEditDialog(user, reload) {
  const opened = openingValues(user);
  const nickname = textInput('admin-edit-nickname', opened.nickname);
  const email = textInput('admin-edit-email', opened.email);
  const phone = textInput('admin-edit-phone', opened.phone, '+84...');
  const country = textInput('admin-edit-country', opened.country, 'VN, US, CN...');
  country.maxLength = 5;
  const language = languageSelect(opened.language);
  const cancel = el('button', { className: 'btn-secondary btn-sm', text: 'Cancel' });
  cancel.id = 'admin-edit-cancel';
  const save = el('button', { className: 'btn-primary btn-sm', text: 'Save' });
  save.id = 'admin-edit-save';
  const { close } = showOverlay('admin-edit-dialog', '✏️ Edit User',
    field('Nickname', nickname), field('Email', email), field('Phone', phone), field('Country', country), field('Language', language),
    el('div', { className: 'admin-dialog-buttons' }, cancel, save));
  cancel.addEventListener('click', close);
  save.addEventListener('click', async () => {
    const changes = changedFields(opened, {
      nickname: nickname.value, email: email.value, phone: phone.value, country: country.value, language: language.value,
    });
    if (Object.keys(changes).length === 0) {
      toast(translate('toast.no_changes'), 'info');
      close();
      return;
    }
    if (await runChange(() => updateAdminUser(user.id, changes), `✅ ${translate('toast.user_updated')}`, reload)) close();
  });
}
