// The connection controller of the page, made from the page's own parts, and
// handed to the page through the feature seam: the orb, the tray's
// "toggleVPN()" and "disconnectVPN()", the mode and server changes.
import { endVpnSession, getServerConfig, startVpnSession } from '../../api/rest.js';
import * as bridge from '../../bridge.js';
import { translate } from '../../i18n/index.js';
import { getAppState, onSignOut, saveAppState, updateAppState } from '../../state.js';
import { readItem, removeItems, writeItem } from '../../storage.js';
import { features, provideFeatures } from '../../ui/features.js';
import { toast } from '../../ui/toast.js';
import { loadVpnCredentials } from '../account/credentials.js';
import { configServerAddress, resolveAndUpdateServerIP } from '../address-lookup/index.js';
import { renderTrafficPanel } from '../dashboard/index.js';
import { createBackendSession } from './backend-session.js';
import { downloadServerConfig } from './config-download.js';
import { PAGE_PERIODS } from './context.js';
import { createConnectionController } from './controller.js';
import { createPromptView } from './prompt-view.js';
import { createTimerSlot } from './timer-slot.js';

export { isEngineProtocol, protocolDisplayName } from './protocols.js';

const session = createBackendSession({
  api: { startVpnSession, endVpnSession },
  store: {
    read: readItem,
    write: writeItem,
    remove: (key) => removeItems(key),
  },
  traffic: () => getAppState().traffic,
});

/** The page's connection controller. */
export const connection = createConnectionController({
  commands: {
    singboxConnect: bridge.singboxConnect,
    singboxDisconnect: bridge.singboxDisconnect,
    singboxStatus: bridge.singboxStatus,
    vpnStatus: bridge.vpnStatus,
    singboxSetSudoPassword: bridge.singboxSetSudoPassword,
    ovpnConnect: bridge.ovpnConnect,
    ovpnDisconnect: bridge.ovpnDisconnect,
    ovpnStatus: bridge.ovpnStatus,
    ovpnSaveProfile: bridge.ovpnSaveProfile,
    ovpnSetSudoPassword: bridge.ovpnSetSudoPassword,
    flushDns: bridge.flushDns,
  },
  isDesktop: bridge.isDesktop,
  getServerConfig,
  resolveAndUpdateServerIP,
  configServerAddress,
  loadVpnCredentials,
  getAppState,
  updateAppState,
  saveAppState,
  toast,
  translate,
  // Looked up at each call: the dashboard may hand its routine over later.
  renderDashboard: () => features.renderDashboard(),
  renderTrafficPanel,
  setConnectionMode: (mode, announce) => features.setConnectionMode(mode, announce),
  downloadServerConfig,
  prompt: createPromptView(),
  session,
  slot: createTimerSlot(),
  periods: PAGE_PERIODS,
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  log: console,
});

// Signing out leaves the tunnel, its poller and the backend session running;
// only a password prompt still on screen goes.
onSignOut(connection.dismissPrompt);

provideFeatures({
  toggleVPN: connection.toggleVPN,
  disconnectVPN: connection.disconnectVPN,
  modeTransition: connection.modeTransition,
  adoptRunningTunnel: connection.adoptRunningTunnel,
  restoreActiveSession: session.restoreActiveSession,
});
