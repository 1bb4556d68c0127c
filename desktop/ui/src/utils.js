// Small text helpers shared by every part of the page.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/**
 * A byte count as text: the unit is chosen before the value is rounded, so
 * 1,048,575 bytes read "1024.0 KB".
 * @param {number} bytes
 * @returns {string}
 */
export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  // Below one byte and beyond the last unit the ends of the list hold.
  const index = Math.min(BYTE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = bytes / 1024 ** index;
  return `${index === 0 ? Math.round(value) : value.toFixed(1)} ${BYTE_UNITS[index]}`;
}

/**
 * @param {number} bytesPerSecond
 * @returns {string}
 */
export function formatRate(bytesPerSecond) {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/** @param {number} n */
const twoDigits = (n) => String(n).padStart(2, '0');

/**
 * Milliseconds as hours:minutes:seconds; hours are not capped.
 * @param {number} ms
 * @returns {string}
 */
export function formatDuration(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return [hours, minutes, seconds % 60].map(twoDigits).join(':');
}

const REGIONAL_INDICATOR_OFFSET = 127397;

/**
 * The flag of a two-letter country code, "🌐" for anything else.
 * @param {unknown} code
 * @returns {string}
 */
export function flagEmoji(code) {
  if (typeof code !== 'string' || !/^[A-Za-z]{2}$/.test(code)) return '🌐';
  return String.fromCodePoint(...[...code.toUpperCase()].map((c) => REGIONAL_INDICATOR_OFFSET + c.charCodeAt(0)));
}

/** @type {Record<string, string>} */
const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

/**
 * Text made safe for generated markup, in element content and in quoted
 * attribute values alike.
 * @param {unknown} text
 * @returns {string}
 */
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

/**
 * The text of a failure, whatever was thrown: command failures are plain
 * texts, others are errors.
 * @param {unknown} failure
 * @returns {string}
 */
export function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null && 'message' in failure) return String(failure.message);
  return String(failure);
}
