// Start of the main page: what runs while the main module loads, and the
// start-up sequence once the document is ready.
import { durationClock } from './features/dashboard/duration-clock.js';
import { applyTranslations, initLanguage, onLanguageChange } from './i18n/index.js';
import { initLanguageSelector, initThemeSelector, relabelThemeOptions } from './i18n/selectors.js';
import { restoreSession, showRestoredModes, stripStoredConfigs } from './session.js';
import { getAppState, subscribeAppState } from './state.js';
import { initTheme } from './theme.js';
import { autoConnectAfterRestore, initAppSettings } from './ui/app-settings.js';
import { features } from './ui/features.js';
import { watchPageVisibility } from './ui/motion.js';
import { initTitlebar, renderTitlebarStatus } from './ui/titlebar.js';
import { wireControls, wireServerCardClicks } from './ui/wiring.js';

/** Period of the connection-duration tick. */
export const DURATION_TICK_MS = 1000;
/** Delay of the silent update check after start-up. */
export const SILENT_UPDATE_CHECK_MS = 4000;

/** Re-renders everything that shows texts, after a language change. */
function refreshTexts() {
  applyTranslations();
  relabelThemeOptions();
  features.renderDashboard();
  renderTitlebarStatus();
  features.renderServerListIfLoaded();
  void features.reloadConversations();
  features.renderPlansIfLoaded();
  features.rewriteAccountTexts();
  if (document.getElementById('page-support')?.classList.contains('active')) void features.loadSupportPage();
}

/**
 * The start-up sequence, run once when the document is ready. The title bar
 * is wired first: the window has no other frame, so it must be movable and
 * closable whatever later steps wait for (the saved sign-in waits for the
 * protected store). Then language and theme, so that nothing reads a text
 * before they are applied.
 */
export async function startUp() {
  initTitlebar();
  stripStoredConfigs();
  await initLanguage();
  initLanguageSelector();
  initTheme();
  initThemeSelector();
  wireControls();
  onLanguageChange(refreshTexts);
  const restored = await restoreSession();
  showRestoredModes();
  await initAppSettings();
  // A tunnel the service holds already is shown before Auto Connect would
  // make another.
  void features.adoptRunningTunnel().then(() => autoConnectAfterRestore(restored));
  subscribeAppState(renderTitlebarStatus);
  const followConnection = durationClock({ tick: () => features.updateDuration(), periodMs: DURATION_TICK_MS });
  subscribeAppState(followConnection);
  followConnection(getAppState());
  setTimeout(() => void features.checkForUpdates(false), SILENT_UPDATE_CHECK_MS);
}

/**
 * What runs while the main module loads, before the document-ready event:
 * the backend address probe has already been started by its module.
 */
export function onModuleLoad() {
  watchPageVisibility();
  features.restoreActiveSession();
  wireServerCardClicks();
  features.startSupportBackground();
  const ready = () =>
    startUp()
      .catch((error) => console.error('[UI] start-up failed:', error))
      .finally(() => features.installReceiptDropZone());
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else void ready();
}
