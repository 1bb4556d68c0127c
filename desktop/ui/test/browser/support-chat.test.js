// The customer support chat in a plain browser.
import { CHAT_MODES } from '../support/chat-pages.js';
import { describeSupportChat } from '../support/support-chat-cases.js';

describeSupportChat(...CHAT_MODES[0]);
