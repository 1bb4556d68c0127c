// The AI chat in a plain browser.
import { describeAiChat } from '../support/ai-chat-cases.js';
import { CHAT_MODES } from '../support/chat-pages.js';

describeAiChat(...CHAT_MODES[0]);
