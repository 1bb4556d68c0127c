// The server page's cards, grouped by country, and the hint to the mode that
// shows the servers this mode hides. Built as elements with text content:
// nothing from a server record is read as markup.
import { translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { connectionModeOf } from './modes.js';
import { latencyRating, loadRating, modeView, sameId } from './server-items.js';

/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/** @type {Record<import('./server-items.js').Rating, string>} */
const RATING_COLOURS = { green: 'var(--accent-green)', amber: 'var(--accent-amber)', red: 'var(--accent-red)' };

/**
 * @param {string} tag
 * @param {string} className
 * @param {string} [text]
 */
function element(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * @param {string} label
 * @param {string} value
 * @param {string} colour
 */
function stat(label, value, colour) {
  const node = element('span', 'server-card-stat', `${label} `);
  const strong = element('strong', '', value);
  strong.style.color = colour;
  node.append(strong);
  return node;
}

/**
 * @param {ServerListItem} server
 * @param {boolean} best
 * @param {unknown} selectedId
 */
function card(server, best, selectedId) {
  const node = element('div', sameId(server.id, selectedId) ? 'server-card selected' : 'server-card');
  node.dataset.serverId = String(server.id);
  const name = element('div', 'server-card-name', String(server.name ?? ''));
  if (best) name.append(' ', element('span', 'badge badge-purple', '⚡ Best'));
  const latency = Number(server.latency_ms) || 0;
  const load = Number(server.load_percent) || 0;
  const loadColour = RATING_COLOURS[loadRating(load)];
  const bar = element('div', 'server-card-load');
  const fill = element('div', 'server-card-load-fill');
  fill.style.width = `${load}%`;
  fill.style.background = loadColour;
  bar.append(fill);
  node.append(
    element('div', 'server-card-flag', String(server.flag ?? '')),
    name,
    element('div', 'server-card-city', String(server.city ?? '')),
    stat(translate('servers.latency'), latency > 0 ? `${latency} ms` : '—', RATING_COLOURS[latencyRating(latency)]),
    stat(translate('servers.load'), `${load}%`, loadColour),
    bar,
  );
  return node;
}

/**
 * The hint to the other family of modes, for the servers this mode hides.
 * @param {string} mode
 * @param {number} hidden
 */
function modeHint(mode, hidden) {
  const offersProxy = mode === 'openvpn' || mode === 'wg_direct';
  const [target, labelKey] = offersProxy ? ['proxy', 'servers.mode_proxy_tun'] : ['openvpn', 'servers.mode_openvpn'];
  const hint = element('div', 'mode-switch-hint', translate('servers.more_in_mode', { count: hidden, mode: translate(labelKey) }));
  hint.dataset.switchMode = target;
  return hint;
}

/**
 * Renders a list on the server page in the current connection mode.
 * @param {readonly ServerListItem[]} list
 */
export function renderServerList(list) {
  const container = document.getElementById('server-list-content');
  if (!container) return;
  const state = getAppState();
  const mode = connectionModeOf(state.settings);
  const selectedId = state.selectedServer?.id;
  const { groups, hidden } = modeView(list, mode);
  const blocks = groups.map(({ key, servers }) => {
    const group = element('div', 'server-country-group');
    const header = element('div', 'server-country-header');
    // The country and the number each keep their own direction.
    header.append(element('bdi', '', key), ' — ', element('bdi', '', String(servers.length)), ` ${translate('servers.count')}`);
    group.append(header);
    const grid = element('div', 'server-grid');
    grid.append(...servers.map((server, index) => card(server, index === 0, selectedId)));
    group.append(grid);
    return group;
  });
  if (hidden > 0) blocks.push(modeHint(mode, hidden));
  container.replaceChildren(...blocks);
}
