// What the support chat shows of a message besides its text: who sent it,
// the avatar letters, the time in the reader's locale, and the presence line.

/**
 * A text field of a backend record: texts as they are, numbers as digits,
 * anything else as nothing.
 * @param {unknown} value
 * @returns {string}
 */
export function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

/**
 * The name of an operator: the nickname, else the part of the e-mail address
 * before the at sign, else the fallback.
 * @param {unknown} admin the message's `admin` record
 * @param {string} fallback the translated word for the support team
 */
export function operatorName(admin, fallback) {
  const record = /** @type {Record<string, unknown>} */ (admin ?? {});
  const nickname = textOf(record.nickname).trim();
  if (nickname !== '') return nickname;
  const local = textOf(record.email).split('@')[0].trim();
  return local !== '' ? local : fallback;
}

/**
 * Avatar letters of a name: the first letters of its first and last word
 * when it has two or more, else its first two characters; in upper case.
 * @param {string} name
 */
export function initialsOf(name) {
  const words = name.split(/\s+/).filter((word) => word !== '');
  if (words.length >= 2) return `${firstCharacter(words[0])}${firstCharacter(words[words.length - 1])}`.toUpperCase();
  return Array.from(name.trim()).slice(0, 2).join('').toUpperCase();
}

/** @param {string} text */
const firstCharacter = (text) => Array.from(text)[0] ?? '';

/**
 * The locale in which message times are written for a page language.
 * @param {string} language
 */
export function timeLocale(language) {
  if (language.startsWith('zh')) return 'zh-CN';
  if (language.startsWith('vi')) return 'vi-VN';
  if (language.startsWith('ja')) return 'ja-JP';
  if (language.startsWith('ko')) return 'ko-KR';
  return 'en-US';
}

/**
 * A message's time: short month, day, hour and minute in two digits; empty
 * for a time that cannot be read.
 * @param {unknown} createdAt
 * @param {string} language the page language
 * @param {string} [timeZone] the machine's when absent
 */
export function messageTime(createdAt, language, timeZone) {
  const text = textOf(createdAt);
  const date = new Date(text);
  if (text === '' || Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(timeLocale(language), { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZone });
}

/**
 * The presence line for the operators with the chat open: the first typing
 * one, else all of them as viewers; empty when there are none.
 * @param {unknown} activeAdmins
 */
export function presenceLine(activeAdmins) {
  const admins = Array.isArray(activeAdmins) ? activeAdmins.filter((a) => a !== null && typeof a === 'object') : [];
  if (admins.length === 0) return '';
  const nameOf = (/** @type {any} */ admin) => textOf(admin.nickname) || 'Support';
  const typing = admins.find((admin) => admin.is_typing === true);
  if (typing) return `✍️ ${nameOf(typing)} is typing...`;
  return `👁️ ${admins.map(nameOf).join(', ')} is viewing this conversation`;
}
