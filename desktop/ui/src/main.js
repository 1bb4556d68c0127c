// Entry module of the main page.
import './style.css';
import { startLoadProbe } from './api/endpoints.js';
import { isDesktop } from './bridge.js';
import { onModuleLoad } from './boot.js';
import { assignWindowGlobals } from './globals.js';
import { switchPage } from './ui/navigation.js';
import { openLogs } from './ui/titlebar.js';
import { toast } from './ui/toast.js';
import './features/servers/index.js';
import './features/dashboard/index.js';
import './features/connection/index.js';
import './features/account/index.js';
import './features/plans/index.js';
import './features/payments/index.js';
import './features/updates/index.js';
import './features/ai-chat/index.js';
import './features/support-chat/index.js';
import './features/support-console/index.js';
import './features/operator/index.js';

export * from './bridge.js';
export { windowApi, shellApi } from './framework-api.js';
export { getAppState, updateAppState, subscribeAppState } from './state.js';
export { getLanguage, setLanguage, translate } from './i18n/index.js';
export { getTheme, setTheme } from './theme.js';
// The feature operations as the spine calls them: a test starts a feature as its page would.
export { features, isPlaceholder, provideFeatures } from './ui/features.js';

/**
 * The backend address probe of this load. The first backend request waits
 * for it; the last base that worked serves until it ends.
 */
export const loadProbe = startLoadProbe();
assignWindowGlobals({ switchPage, toast, openLogs });
const app = document.getElementById('app');
if (app) app.dataset.mode = isDesktop() ? 'desktop' : 'browser';
onModuleLoad();
