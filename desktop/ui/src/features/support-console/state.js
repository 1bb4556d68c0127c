// The support console's state: the filter, the loaded conversations and
// operators, the selected conversation, the input mode and the timers.
import { getAppState } from '../../state.js';
import { text } from './rules.js';

/** Periods of the list refresh and the presence report; the typing idle time. */
export const REFRESH_MS = 10_000;
export const PRESENCE_MS = 5_000;
export const TYPING_IDLE_MS = 3_000;

export const consoleState = {
  /** @type {string} */
  filter: 'all',
  /** @type {import('./rules.js').Conversation[]} */
  conversations: [],
  /** @type {{ id?: unknown, email?: unknown, nickname?: unknown }[]} operators of the last transfer list */
  operators: [],
  /** @type {string | null} the selected conversation's user id */
  selected: null,
  /** @type {'public' | 'internal'} */
  mode: 'public',
  typing: false,
  /** A reply is under way: a second press does not send it again. */
  sending: false,
  /** @type {ReturnType<typeof setTimeout> | null} */
  typingTimer: null,
  /** @type {ReturnType<typeof setInterval> | null} */
  presenceTimer: null,
  /** @type {ReturnType<typeof setInterval> | null} */
  refreshTimer: null,
  // Counts sign-outs: an answer that arrives after one is dropped.
  generation: 0,
};

export const byId = (/** @type {string} */ id) => document.getElementById(id);

/** The signed-in operator's id, when an operator is signed in. */
export const operatorId = () => getAppState().user?.id;

/** Whether the support page is shown to a signed-in operator: the timers act only then. */
export function consoleActive() {
  return byId('page-support')?.classList.contains('active') === true && getAppState().user?.is_admin === true;
}

/** The loaded conversation of the selected user, if any. */
export function selectedConversation() {
  const id = consoleState.selected;
  return id === null ? undefined : consoleState.conversations.find((c) => text(c.user_id) === id);
}
