// What the support console decides from the backend's records alone: the
// label of a conversation, who holds it, which filter shows it, the header and
// badge it gets, and how an operator is named. No DOM here.

/**
 * A conversation of the operators' inbox; the fields the console reads.
 * @typedef {object} Conversation
 * @property {string | number} user_id
 * @property {string} [user_email]
 * @property {string} [user_nickname]
 * @property {string} [last_message]
 * @property {string} [last_at]
 * @property {number} [unread_count]
 * @property {string} [support_status] "closed", "unassigned" or another state
 * @property {string | number | null} [support_assigned_admin_id] empty when nobody holds it
 * @property {string} [admin_nickname]
 * @property {string} [admin_email]
 * @property {{ nickname?: string, email?: string, is_typing?: boolean }[]} [active_admins]
 */

/** @typedef {'all' | 'unassigned' | 'me' | 'closed'} Filter */

export const FILTERS = /** @type {readonly Filter[]} */ (['all', 'unassigned', 'me', 'closed']);

/**
 * A backend value as display text: texts as they are, numbers written out,
 * anything else empty.
 * @param {unknown} value
 * @returns {string}
 */
export function text(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

/**
 * Whether a value is a JSON object (not a list).
 * @param {unknown} value
 * @returns {value is Record<string, any>}
 */
export const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/**
 * Whether two ids name the same record; ids come as numbers or texts.
 * @param {unknown} a
 * @param {unknown} b
 */
export function sameId(a, b) {
  const left = text(a);
  return left !== '' && left === text(b);
}

/** @param {Conversation} conversation */
export const conversationLabel = (conversation) => text(conversation.user_email) || text(conversation.user_nickname);

/** @param {Conversation} conversation */
export const hasHolder = (conversation) => text(conversation.support_assigned_admin_id) !== '';

/** @param {Conversation} conversation */
export const isClosed = (conversation) => conversation.support_status === 'closed';

/**
 * @param {Conversation} conversation
 * @param {unknown} operatorId the signed-in operator's id
 */
export const heldByMe = (conversation, operatorId) => sameId(conversation.support_assigned_admin_id, operatorId);

/** @param {Conversation} conversation */
export const holderName = (conversation) => text(conversation.admin_nickname) || text(conversation.admin_email) || 'Admin';

/**
 * Whether a filter shows a conversation.
 * @param {Conversation} conversation
 * @param {string} filter
 * @param {unknown} operatorId
 */
export function passesFilter(conversation, filter, operatorId) {
  if (filter === 'unassigned') return (!hasHolder(conversation) || conversation.support_status === 'unassigned') && !isClosed(conversation);
  if (filter === 'me') return heldByMe(conversation, operatorId);
  if (filter === 'closed') return isClosed(conversation);
  return true;
}

/**
 * The status badge of a list item.
 * @param {Conversation} conversation
 * @param {unknown} operatorId
 * @returns {{ text: string, classes: string }}
 */
export function statusBadge(conversation, operatorId) {
  if (isClosed(conversation)) return { text: 'Closed', classes: 'closed' };
  if (!hasHolder(conversation)) return { text: 'New', classes: 'unassigned' };
  if (heldByMe(conversation, operatorId)) return { text: 'Assigned: Me', classes: 'assigned me' };
  return { text: `Assigned: ${holderName(conversation)}`, classes: 'assigned' };
}

/**
 * @typedef {object} HeaderState
 * @property {string} info
 * @property {string} color
 * @property {string} background
 * @property {string | null} claim label of the claim button; null: hidden
 * @property {boolean} transfer
 * @property {boolean} close
 */

/**
 * The header of the selected conversation; null when none is selected.
 * @param {Conversation | null | undefined} conversation
 * @param {unknown} operatorId
 * @returns {HeaderState | null}
 */
export function headerState(conversation, operatorId) {
  if (!conversation) return null;
  if (isClosed(conversation)) {
    return { info: 'Closed', color: '#ef4444', background: 'rgba(239, 68, 68, 0.1)', claim: null, transfer: false, close: false };
  }
  if (!hasHolder(conversation)) {
    return { info: 'Unassigned', color: '#f59e0b', background: 'rgba(245, 158, 11, 0.1)', claim: 'Claim', transfer: true, close: false };
  }
  if (heldByMe(conversation, operatorId)) {
    return { info: 'Assigned to Me', color: '#10b981', background: 'rgba(16, 185, 129, 0.1)', claim: null, transfer: true, close: true };
  }
  return {
    info: `Assigned to ${holderName(conversation)}`,
    color: '#3b82f6',
    background: 'rgba(59, 130, 246, 0.1)',
    claim: 'Take Over',
    transfer: true,
    close: false,
  };
}

/**
 * An operator's name: the nickname, else the part of the e-mail address
 * before the at sign, else the fallback.
 * @param {{ nickname?: unknown, email?: unknown } | null | undefined} operator
 * @param {string} fallback
 */
export function operatorName(operator, fallback) {
  const nickname = text(operator?.nickname);
  if (nickname) return nickname;
  const local = text(operator?.email).split('@')[0];
  return local || fallback;
}

/**
 * Initials of a name: the first letters of its first and last words, else
 * its first two characters; upper case.
 * @param {string} name
 */
export function initials(name) {
  const words = name.split(/\s+/).filter(Boolean);
  const letters = words.length >= 2
    ? `${Array.from(words[0])[0]}${Array.from(words[words.length - 1])[0]}`
    : Array.from(name.trim()).slice(0, 2).join('');
  return letters.toUpperCase();
}

/**
 * The transfer targets: the operators other than the conversation's holder.
 * @template {{ id?: unknown, email?: unknown }} T
 * @param {T[]} operators
 * @param {Conversation | null | undefined} conversation
 * @returns {T[]}
 */
export function transferTargets(operators, conversation) {
  return operators.filter((operator) => {
    if (text(operator.email) === '') return false;
    if (!conversation) return true;
    const holderEmail = text(conversation.admin_email);
    return !sameId(operator.id, conversation.support_assigned_admin_id) && !(holderEmail !== '' && holderEmail === text(operator.email));
  });
}
