// The servers page: the list, switching a server on or off, deleting and
// adding one.
import { createAdminServer, deleteAdminServer, getAdminServers, setAdminServerStatus } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { box, firstText, listOf, reloadDashboard, renderList, row, runChange, showLoading, startLoad, textOf } from './parts.js';

/** @type {Map<string, any>} the loaded servers by id */
let servers = new Map();

/** @param {any} server */
function serverRow(server) {
  const id = server?.id;
  const online = server?.status === 'online';
  const protocols = Array.isArray(server?.protocols) ? server.protocols.map(textOf).join(', ') : '';
  return row({
    avatar: firstText('🌐', server?.flag),
    name: textOf(server?.name),
    meta: `${textOf(server?.ip_address)} · ${textOf(server?.country)} ${textOf(server?.city)}`,
    badges: [online ? ['🟢 Online', 'online'] : ['🔴 Offline', 'offline'], [protocols, 'plan']],
    actions: [
      { icon: online ? '🔴' : '🟢', title: 'Toggle Status', onClick: () => void adminToggleServer(id, online ? 'offline' : 'online') },
      { icon: '🗑️', title: 'Delete', danger: true, onClick: () => void adminDeleteServer(id) },
    ],
  });
}

/** Loads the server list. */
export async function loadAdminServers() {
  showLoading('admin-server-list');
  const list = listOf(await getAdminServers(), 'servers');
  servers = new Map(list.map((s) => [String(s?.id), s]));
  renderList('admin-server-list', () => (list.length === 0 ? [box('🖥️', translate('admin.no_servers'))] : list.map(serverRow)));
}

const reloadServersAndDashboard = () => {
  startLoad(loadAdminServers);
  startLoad(reloadDashboard);
};

/**
 * Switches a loaded server off when it is online, else on.
 * @param {unknown} id
 * @param {unknown} [_target] the status the button showed; the loaded record decides
 */
export async function adminToggleServer(id, _target) {
  const server = servers.get(String(id));
  if (!server) return false;
  const status = server.status === 'online' ? 'offline' : 'online';
  return runChange(() => setAdminServerStatus(server.id, status), `✅ ${translate('toast.server_status_updated')}`, reloadServersAndDashboard);
}

/** @param {unknown} id */
export async function adminDeleteServer(id) {
  const server = servers.get(String(id));
  if (!server) return false;
  if (!globalThis.confirm(`Delete server "${textOf(server.name)}"?`)) return false;
  return runChange(() => deleteAdminServer(server.id), `✅ ${translate('toast.server_deleted')}`, reloadServersAndDashboard);
}

/**
 * The protocol ids of an answer: split at commas, each trimmed, empty parts
 * dropped; vless_reality when none is left.
 * @param {string} answer
 */
export function protocolList(answer) {
  const ids = answer.split(',').map((part) => part.trim()).filter((part) => part !== '');
  return ids.length === 0 ? ['vless_reality'] : ids;
}

/** Adds a server from five answers. */
export async function startAddServer() {
  const name = globalThis.prompt('Server name (e.g. Vietnam HCM):')?.trim();
  if (!name) return false;
  const address = globalThis.prompt('IP address:')?.trim();
  if (!address) return false;
  const country = globalThis.prompt('Country code (e.g. VN):')?.trim() || 'US';
  const city = globalThis.prompt('City:')?.trim() ?? '';
  const protocols = protocolList(globalThis.prompt('Protocols (comma separated, e.g. vless_reality,wireguard,hysteria2):') ?? '');
  return runChange(
    () => createAdminServer({ name, ip_address: address, country, city, protocols }),
    translate('admin.server_created'),
    () => startLoad(loadAdminServers),
  );
}

/** Forgets the loaded servers, at sign-out. */
export function resetServersPage() {
  servers = new Map();
}
