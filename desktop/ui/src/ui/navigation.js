// Page switching: one section of class "page" per page, id "page-" + name;
// the sidebar's nav items carry the page name in `data-page`.
import { features } from './features.js';

/** @typedef {keyof import('./features.js').Features} FeatureName */

/** Loaders started on every switch to a page; pages not listed load nothing. */
export const PAGE_LOADERS = /** @type {Readonly<Record<string, readonly FeatureName[]>>} */ ({
  marketplace: ['loadMarketplacePlans'],
  support: ['loadSupportPage'],
  servers: ['loadServers'],
  settings: ['loadPaymentHistory', 'loadReferrals', 'loadSubscriptionBadge'],
  admin: ['loadAdminDashboard'],
  'admin-users': ['loadAdminUsers'],
  'admin-servers': ['loadAdminServers'],
  'admin-subs': ['loadAdminSubs'],
  'admin-sessions': ['loadAdminSessions'],
});

/**
 * Starts a loader without waiting for it; its failure stays on the console.
 * @param {FeatureName} name
 */
function startLoader(name) {
  Promise.resolve()
    .then(() => /** @type {import('./features.js').Operation} */ (features[name])())
    .catch((error) => console.warn(`[UI] ${name} failed:`, error));
}

/**
 * Shows one page at its top (and highlights a nav item when one is given),
 * then starts the page's loaders.
 * @param {string} name
 * @param {Element | null} [navItem]
 */
export function switchPage(name, navItem) {
  for (const page of document.querySelectorAll('.page')) page.classList.remove('active');
  for (const item of document.querySelectorAll('.nav-item')) item.classList.remove('active');
  document.getElementById(`page-${name}`)?.classList.add('active');
  navItem?.classList.add('active');
  // The pages share one scrolling area: a page opens at its top, not at the
  // place the previous one was scrolled to.
  const area = document.querySelector('.main-content');
  if (area) area.scrollTop = 0;
  for (const loader of PAGE_LOADERS[name] ?? []) startLoader(loader);
}

/**
 * The sidebar's nav item of a page.
 * @param {string} name
 * @returns {Element | null}
 */
export function navItemOf(name) {
  return document.querySelector(`.nav-item[data-page="${CSS.escape(name)}"]`);
}
