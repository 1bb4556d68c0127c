// The AI chat inside the stand-in desktop program.
import { CHAT_MODES } from '../support/chat-pages.js';
import { describeAiChat } from '../support/ai-chat-cases.js';

describeAiChat(...CHAT_MODES[1]);
