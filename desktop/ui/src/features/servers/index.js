// The server list and the connection and routing modes, handed to the page.
import { provideFeatures } from '../../ui/features.js';
import { modeFindsServer, selectServer, setConnectionMode, setRoutingMode } from './choices.js';
import { refreshModePills, showSelectedServer, updateSelectedProtocolLabel } from './display.js';
import { filterServers, loadServers, pingAllServers, renderServerListIfLoaded } from './server-list.js';

provideFeatures({
  filterServers,
  pingAllServers,
  loadServers,
  selectServer,
  setConnectionMode,
  modeFindsServer,
  setRoutingMode,
  refreshModePills,
  updateSelectedProtocolLabel,
  showSelectedServer,
  renderServerListIfLoaded,
});
