// Outside the desktop program there is no tunnel to start: Connect downloads
// the server's configuration as a file instead and shows where to get the
// desktop program and which clients can import the file.
import { getApiBase } from '../../api/endpoints.js';
import { getServerConfig } from '../../api/server-config.js';
import { translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { toast } from '../../ui/toast.js';
import { failureText } from '../../utils.js';
import { isEngineProtocol, protocolDisplayName } from './protocols.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */
/** @typedef {import('../../api/server-config.js').ServerConfigResult} ServerConfigResult */

/**
 * @typedef {object} ConfigFile
 * @property {string} name
 * @property {string} type
 * @property {string} content
 * @property {string} protocol the protocol the instructions are for
 */

/** Installers of the desktop program, under `/downloads/` of the backend origin. */
export const INSTALLERS = Object.freeze([
  ['🐧 Linux (.deb)', 'Aurelix_1.4.0_amd64.deb'],
  ['🐧 Linux (.rpm)', 'Aurelix-1.4.0-1.x86_64.rpm'],
  ['🐧 Linux (.AppImage)', 'Aurelix_1.4.0_amd64.AppImage'],
  ['🖥️ Windows (.exe)', 'Aurelix_1.4.2_x64-setup.exe'],
  ['🍎 macOS (.dmg)', 'Aurelix_1.4.2_x64.dmg'],
]);

/** Download pages of the clients that the instructions suggest. */
export const CLIENT_PAGES = Object.freeze({
  wireguardApp: 'https://www.wireguard.com/install/',
  openvpnConnect: 'https://openvpn.net/client/',
  wireguardTools: 'https://git.zx2c4.com/wireguard-tools/',
  wireguardKernel: 'https://www.wireguard.com/compilation/',
  wireguardGo: 'https://git.zx2c4.com/wireguard-go/',
});

/**
 * A suggestion: plain text parts and links, in order.
 * @typedef {(string | { text: string, href: string })[]} Suggestion
 */

/** @type {Record<'wireguard' | 'engine' | 'openvpn', [string, Suggestion][]>} */
const SUGGESTIONS = {
  wireguard: [
    ['Windows', [{ text: 'WireGuard App', href: CLIENT_PAGES.wireguardApp }]],
    ['macOS', [{ text: 'WireGuard App', href: CLIENT_PAGES.wireguardApp }]],
    ['Linux', [
      'sudo wg-quick up (',
      { text: 'tools', href: CLIENT_PAGES.wireguardTools }, ', ',
      { text: 'kernel', href: CLIENT_PAGES.wireguardKernel }, ', ',
      { text: 'go', href: CLIENT_PAGES.wireguardGo }, ')',
    ]],
    ['iOS / Android', [{ text: 'WireGuard App', href: CLIENT_PAGES.wireguardApp }]],
  ],
  engine: [
    ['Windows', ['v2rayN / Nekoray']],
    ['macOS', ['V2rayU / sing-box CLI']],
    ['Linux', ['sing-box run -c config.json']],
    ['iOS / Android', ['Shadowrocket / v2rayNG']],
  ],
  openvpn: [
    ['Windows', [{ text: 'OpenVPN Connect', href: CLIENT_PAGES.openvpnConnect }]],
    ['macOS', ['Tunnelblick']],
    ['Linux', ['openvpn --config file.ovpn']],
    ['iOS / Android', [{ text: 'OpenVPN Connect', href: CLIENT_PAGES.openvpnConnect }]],
  ],
};

/**
 * The file for a downloaded configuration.
 * @param {unknown} serverName
 * @param {ServerConfigResult} answer
 * @returns {ConfigFile}
 */
export function configFile(serverName, answer) {
  const stem = `quillon-${String(serverName ?? '').replace(/\s+/g, '-').toLowerCase()}`;
  if (answer.protocol === 'wireguard' && typeof answer.config === 'string') {
    return { name: `${stem}.conf`, type: 'application/x-wireguard-profile', content: answer.config, protocol: 'wireguard' };
  }
  if (isEngineProtocol(answer.protocol) && typeof answer.config === 'object') {
    return { name: `${stem}.json`, type: 'application/json', content: JSON.stringify(answer.config, null, 2), protocol: answer.protocol };
  }
  return { name: `${stem}.ovpn`, type: 'application/x-openvpn-profile', content: String(answer.config), protocol: answer.protocol };
}

/** @param {ConfigFile} file */
function handToBrowser(file) {
  const address = URL.createObjectURL(new Blob([file.content], { type: file.type }));
  try {
    const link = document.createElement('a');
    link.href = address;
    link.download = file.name;
    link.style.display = 'none';
    document.body.append(link);
    link.click();
    link.remove();
  } finally {
    // After the click the browser holds its own reference to the data.
    setTimeout(() => URL.revokeObjectURL(address), 0);
  }
}

/**
 * @param {string} tag
 * @param {string} [text]
 * @param {string} [className]
 */
function make(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

/** @param {string} text @param {string} href */
function link(text, href) {
  const anchor = /** @type {HTMLAnchorElement} */ (make('a', text));
  anchor.href = href;
  anchor.target = '_blank';
  anchor.rel = 'noopener noreferrer';
  return anchor;
}

/**
 * Shows where to get the desktop program and which clients import the file;
 * a second download replaces the first modal.
 * @param {ServerListItem} server
 * @param {string} protocol
 */
export function showConfigInstructions(server, protocol) {
  document.getElementById('config-instructions-modal')?.remove();
  const overlay = make('div', undefined, 'modal-overlay');
  overlay.id = 'config-instructions-modal';
  const card = make('div', undefined, 'modal-card');
  const close = make('button', '×', 'modal-dismiss');
  close.setAttribute('type', 'button');
  const hide = () => void (overlay.style.display = 'none');
  close.addEventListener('click', hide);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) hide();
  });

  const origin = getApiBase().replace(/\/api\/v1\/?$/, '');
  const installers = make('div', undefined, 'config-installers');
  installers.style.cssText = 'display:grid;grid-template-columns:1fr 1fr;gap:6px 12px;margin:8px 0 16px';
  for (const [text, file] of INSTALLERS) installers.append(link(text, `${origin}/downloads/${file}`));

  const kind = protocol === 'wireguard' ? 'wireguard' : isEngineProtocol(protocol) ? 'engine' : 'openvpn';
  const clients = make('div', undefined, 'config-clients');
  for (const [platform, suggestion] of SUGGESTIONS[kind]) {
    const row = make('p', undefined, 'config-client-row');
    row.append(make('strong', `${platform}: `));
    for (const part of suggestion) row.append(typeof part === 'string' ? document.createTextNode(part) : link(part.text, part.href));
    clients.append(row);
  }

  card.append(
    close,
    make('h3', '✅ Config Downloaded!'),
    make('p', `${server.name ?? ''} — ${protocolDisplayName(protocol)}`, 'modal-text'),
    make('h4', '🚀 Desktop App (Recommended)'),
    make('p', 'Install once, connect 1-click — no config import needed', 'modal-text'),
    installers,
    make('h4', '📄 Manual Import (Config File)'),
    make('p', 'Import the downloaded config into a VPN client:', 'modal-text'),
    clients,
  );
  overlay.append(card);
  document.body.append(overlay);
  overlay.style.display = 'flex';
  toast(`✅ ${translate('toast.config_downloaded')}`, 'success');
}

/**
 * Downloads a server's configuration as a file, in place of a connect.
 * @param {ServerListItem} server
 */
export async function downloadServerConfig(server) {
  toast(translate('dashboard.downloading_config'), 'info');
  try {
    const protocols = Array.isArray(server.protocols) ? server.protocols : [];
    const answer = await getServerConfig(
      /** @type {string | number} */ (server.id),
      protocols.includes('wireguard') ? 'wg' : undefined,
      getAppState().settings.routingMode || 'rule',
    );
    if (!answer || answer.config === undefined || answer.config === null) {
      toast(translate('dashboard.config_not_available'), 'error');
      return;
    }
    const file = configFile(server.name, answer);
    handToBrowser(file);
    showConfigInstructions(server, file.protocol);
  } catch (failure) {
    toast(`Download failed: ${failureText(failure)}`, 'error');
  }
}
