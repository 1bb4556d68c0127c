// The operators' support console, handed to the page. Its code is a chunk of
// its own, loaded the first time the console is opened or one of its
// operations is called.
//
// The support page starts it with `features.openSupportConsole()` when it
// shows the console to an operator, and may call
// `features.closeSupportConsole()` when the page is left; the timers also
// stop acting by themselves once the page is not shown.
import { provideFeatures } from '../../ui/features.js';

/** @type {Promise<typeof import('./console.js')> | null} */
let chunk = null;
/** @type {typeof import('./console.js') | null} */
let loaded = null;

function supportConsole() {
  chunk ??= import('./console.js').then((module) => {
    module.installConsole();
    loaded = module;
    return module;
  });
  return chunk;
}

provideFeatures({
  openSupportConsole: async () => (await supportConsole()).openConsole(),
  closeSupportConsole: () => loaded?.closeConsole(),
  selectAdminSupportUser: async (userId, label) => (await supportConsole()).selectConversation(userId, label),
  sendAdminSupportReply: async () => (await supportConsole()).sendReply(),
  setAdminSupportFilter: async (filter) => (await supportConsole()).setFilter(filter),
  setAdminSupportInputMode: async (mode) => (await supportConsole()).setInputMode(mode),
  claimAdminActiveConversation: async () => (await supportConsole()).claimConversation(),
  toggleAdminTransferDropdown: async (event) => {
    // Before any wait: the click must not reach the page, which would hide the list again.
    if (event instanceof Event) event.stopPropagation();
    return (await supportConsole()).toggleTransferList();
  },
  transferAdminActiveConversation: async (email) => (await supportConsole()).transferConversation(email),
  closeAdminActiveConversation: async () => (await supportConsole()).closeConversation(),
  matchOcrPayment: async (receipt, userId) => {
    const module = await supportConsole();
    const parsed = module.receiptFrom(receipt);
    if (parsed) await module.matchReceipt(parsed, userId == null ? '' : String(userId));
  },
});
