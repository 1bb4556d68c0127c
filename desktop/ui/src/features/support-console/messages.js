// One conversation's messages as the operators see them: internal notes,
// the customer's messages with their translations, the operators' replies,
// receipt images and the card of a recognised receipt. Everything from the
// backend goes in as text; addresses only after the common address check.
import { backendAddress } from '../../api/backend-address.js';
import { attachmentImage, el } from '../../ui/page-rules.js';
import { parseReceipt, receiptAmountText } from './receipt.js';
import { initials, operatorName, text } from './rules.js';

/**
 * A message of the console's thread; the fields it reads.
 * @typedef {object} ConsoleMessage
 * @property {string} [message_type] "internal" for an internal note
 * @property {string} [direction] "user_to_admin" from the customer
 * @property {string} [content]
 * @property {string} [translated_text]
 * @property {string} [language_code]
 * @property {string} [attachment_url]
 * @property {string} [ocr_result]
 * @property {{ nickname?: string, email?: string, avatar_url?: string }} [admin]
 * @property {string} [created_at]
 */

/** @typedef {(receipt: import('./receipt.js').Receipt) => void} MatchReceipt */

/**
 * Hour and minute in two digits in the default locale; empty for a time
 * that does not parse.
 * @param {unknown} value
 */
function clockTime(value) {
  const date = new Date(text(value));
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

/**
 * @typedef {object} Sender
 * @property {string} kind class beside `support-msg`
 * @property {string} name
 * @property {string} avatar letters or a sign
 * @property {string} background of the avatar
 * @property {string} nameLine
 * @property {boolean} alignEnd whether the name line is right-aligned
 */

/** @param {ConsoleMessage} message @returns {Sender} */
function senderOf(message) {
  const admin = message.admin && typeof message.admin === 'object' ? message.admin : null;
  if (message.message_type === 'internal') {
    const name = operatorName(admin, 'Admin Note');
    return {
      kind: 'internal',
      name,
      avatar: admin ? initials(name) : '🔒',
      background: 'linear-gradient(135deg, #f59e0b, #d97706)',
      nameLine: `🔒 ${name} (Internal)`,
      alignEnd: true,
    };
  }
  if (message.direction === 'user_to_admin') {
    return { kind: 'admin', name: 'Customer', avatar: 'C', background: 'var(--gradient-blue)', nameLine: 'Customer', alignEnd: false };
  }
  const name = operatorName(admin, 'Admin');
  return { kind: 'user', name, avatar: admin ? initials(name) : 'A', background: 'var(--gradient-purple)', nameLine: name, alignEnd: true };
}

/** @param {ConsoleMessage} message @param {Sender} sender */
function bodyOf(message, sender) {
  const content = text(message.content);
  const translation = text(message.translated_text);
  const language = text(message.language_code);
  const body = el('div', { className: 'support-msg-body' });
  if (sender.kind === 'internal') {
    body.append(`🔒 ${content}`);
  } else if (translation && sender.kind === 'admin') {
    const source = el('div', { className: 'original-text support-msg-original-text', text: `Original (${language}): ${content}` });
    source.style.display = 'block';
    body.append(el('div', {}, el('b', { text: 'VI/EN: ' }), el('span', { className: 'translated-text', text: translation })), source);
  } else if (translation) {
    body.append(el('div', { className: 'translated-text', text: content }), el('div', { className: 'support-msg-translation', text: `Translated (${language}): ${translation}` }));
  } else {
    body.append(content);
  }
  const attachment = backendAddress(message.attachment_url);
  if (attachment) body.append(attachmentImage(attachment));
  return body;
}

/**
 * The card of a recognised receipt, with its match button.
 * @param {import('./receipt.js').Receipt} receipt
 * @param {MatchReceipt} match
 */
function receiptCard(receipt, match) {
  const row = (/** @type {string} */ label, /** @type {string} */ value) => el('div', {}, el('b', { text: `${label} ` }), value);
  return el('div', { className: 'support-ocr-card' },
    el('div', { className: 'support-ocr-title', text: '🤖 AI Receipt Extract' }),
    row('Bank:', receipt.bankName || 'Unknown'),
    row('Amount:', receiptAmountText(receipt)),
    row('Ref Code:', receipt.referenceCode || 'N/A'),
    el('button', { className: 'ocr-action-btn', text: 'Verify & Match Payment', onClick: () => match(receipt) }));
}

/**
 * One message.
 * @param {ConsoleMessage} message
 * @param {MatchReceipt} match runs the receipt match for this conversation
 */
export function messageElement(message, match) {
  const sender = senderOf(message);
  const avatar = el('div', { className: 'support-msg-avatar', text: sender.avatar });
  avatar.title = sender.name;
  avatar.style.background = sender.background;
  avatar.style.color = '#fff';
  const picture = sender.kind === 'admin' ? null : backendAddress(message.admin?.avatar_url);
  if (picture) {
    // A checked address holds no backslash or line break; a quote (possible
    // in a host name) is escaped, so the address stays one CSS string.
    avatar.textContent = '';
    avatar.style.background = `center / cover no-repeat url("${picture.replaceAll('"', '\\"')}")`;
  }
  const nameLine = el('div', { className: 'support-msg-sender-name', text: sender.nameLine });
  if (sender.alignEnd) nameLine.style.textAlign = 'right';
  if (sender.kind === 'internal') nameLine.style.color = '#f59e0b';
  const receipt = parseReceipt(message.ocr_result);
  return el('div', { className: `support-msg ${sender.kind}` },
    avatar,
    el('div', { className: 'support-msg-content' },
      nameLine,
      bodyOf(message, sender),
      receipt && receiptCard(receipt, match),
      el('div', { className: 'support-msg-time', text: clockTime(message.created_at) })));
}

/** The box of a conversation without messages. */
export const noMessages = () => el('div', { className: 'chat-welcome' }, el('h3', { text: 'No messages' }));
