// The customer support chat inside the stand-in desktop program.
import { CHAT_MODES } from '../support/chat-pages.js';
import { describeSupportChat } from '../support/support-chat-cases.js';

describeSupportChat(...CHAT_MODES[1]);
