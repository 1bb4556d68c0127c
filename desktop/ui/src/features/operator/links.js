// The operator console's controls that are wired once, at the first
// dashboard load: the figure-card links to the management pages, the
// management pages' search box and add buttons, and the quick actions.
import { switchPage } from '../../ui/navigation.js';
import { wireQuickActions } from './health.js';
import { byId } from './parts.js';
import { wireManagementControls } from './users.js';
import { startAddServer } from './servers.js';

let wired = false;

/**
 * Every figure card and console tab that names a page opens it with the
 * operator entry highlighted.
 * @param {ParentNode} [root]
 */
export function wireConsoleLinks(root = document) {
  for (const link of root.querySelectorAll('#page-admin .admin-stat-card[data-admin-page], .admin-tab[data-admin-page]')) {
    const target = /** @type {HTMLElement} */ (link);
    target.addEventListener('click', () => switchPage(target.dataset.adminPage ?? '', byId('nav-admin')));
  }
}

/** Wires the console's links and controls, the first time only. */
export function wireConsoleOnce() {
  if (wired) return;
  wired = true;
  wireConsoleLinks();
  wireManagementControls();
  byId('btn-admin-add-server')?.addEventListener('click', () => void startAddServer());
  wireQuickActions();
}
