// The customer's support chat, handed to the page.
import { onSignOut } from '../../state.js';
import { provideFeatures } from '../../ui/features.js';
import { clearSupportChat, loadSupportPage, sendClientSupport, startSupportBackground, toggleMsgText } from './chat.js';

provideFeatures({ loadSupportPage, sendClientSupport, toggleMsgText, startSupportBackground });
onSignOut(clearSupportChat);
