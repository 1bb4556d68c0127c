// The AI chat, handed to the page.
import { onSignOut } from '../../state.js';
import { provideFeatures } from '../../ui/features.js';
import { clearAiChat, newConversation, reloadConversations, sendMessage, switchConversation } from './chat.js';

provideFeatures({ newConversation, sendMessage, switchConversation, reloadConversations });
onSignOut(clearAiChat);
