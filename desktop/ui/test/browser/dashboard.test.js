// The dashboard of the built main page drawn from the state: the orb, the
// hidden button and the status panel in each connection state, the figures,
// bars and quality mark while connected, and the duration tick, on a paused
// fake clock.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { showAppArea, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { languageList } from '../../src/i18n/languages.js';
import { DURATION_TICK_MS } from '../../src/boot.js';

/** The pages' clock stands at this time. */
const START = new Date('2026-03-05T12:00:00Z');

const MIB = 1024 * 1024;

/**
 * Puts a state update into the page and redraws the dashboard the way a
 * language change does.
 * @param {import('playwright-core').Page} page
 * @param {Record<string, unknown>} update
 */
async function render(page, update) {
  assert.equal((await callInPage(page, 'updateAppState', [update])).ok, true);
  assert.equal((await callInPage(page, 'setLanguage', ['en'])).ok, true);
}

/** @param {import('playwright-core').Page} page */
function dashboard(page) {
  return page.evaluate(() => {
    const byId = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));
    const button = /** @type {HTMLButtonElement} */ (byId('vpn-connect-btn'));
    return {
      orb: byId('vpn-orb').className,
      icon: byId('vpn-orb-icon').textContent,
      caption: byId('vpn-orb-state').textContent,
      button: { text: button.textContent, className: button.className, disabled: button.disabled },
      panel: byId('vpn-status-panel').style.display,
    };
  });
}

/** @param {import('playwright-core').Page} page */
function figures(page) {
  return page.evaluate(() => {
    const byId = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));
    return {
      upload: byId('vpn-upload').textContent,
      download: byId('vpn-download').textContent,
      bars: [byId('vpn-upload-bar').style.width, byId('vpn-download-bar').style.width],
      latency: byId('vpn-latency').textContent,
      ip: byId('vpn-public-ip').textContent,
      protocol: byId('vpn-active-protocol').textContent,
      total: byId('vpn-total-traffic').textContent,
      quality: [
        document.querySelector('.vpn-quality-icon')?.textContent,
        byId('vpn-quality-text').textContent,
        byId('vpn-quality').style.background,
        byId('vpn-quality-text').style.color,
      ],
    };
  });
}

const GOOD = ['🟢', 'Good', 'rgba(16, 185, 129, 0.1)', 'var(--accent-green)'];
const FAIR = ['🟡', 'Fair', 'rgba(245, 158, 11, 0.1)', 'var(--accent-amber)'];
const WEAK = ['🔴', 'Weak', 'rgba(239, 68, 68, 0.1)', 'rgb(239, 68, 68)'];

/**
 * @typedef {object} FigureRow
 * @property {number | null} latency
 * @property {{ uploadSpeed: number, downloadSpeed: number, totalSent: number, totalReceived: number }} traffic
 * @property {Partial<Awaited<ReturnType<typeof figures>>>} shown
 */

/** @type {FigureRow[]} */
const FIGURE_ROWS = [
  { latency: null, traffic: { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 }, shown: { latency: '—', quality: ['', '—', '', ''] } },
  { latency: 0, traffic: { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 }, shown: { upload: '0 B/s', download: '0 B/s', bars: ['0%', '0%'], total: '0 B', latency: '0 ms', quality: GOOD } },
  { latency: 50, traffic: { uploadSpeed: 5 * MIB, downloadSpeed: 20 * MIB, totalSent: 512, totalReceived: 1024 }, shown: { upload: '5.0 MB/s', download: '20.0 MB/s', bars: ['50%', '100%'], total: '1.5 KB', latency: '50 ms', quality: GOOD } },
  { latency: 51, traffic: { uploadSpeed: 1536, downloadSpeed: 1024 * 1024 - 1, totalSent: MIB, totalReceived: 0 }, shown: { upload: '1.5 KB/s', download: '1024.0 KB/s', total: '1.0 MB', quality: FAIR } },
  { latency: 150, traffic: { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 }, shown: { latency: '150 ms', quality: FAIR } },
  { latency: 151, traffic: { uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 }, shown: { latency: '151 ms', quality: WEAK } },
];

/**
 * States in the order a connection goes through them; the button lists
 * only what the state sets.
 * @type {[string, Omit<Awaited<ReturnType<typeof dashboard>>, 'button'> & { button: Record<string, unknown> }][]}
 */
const STATE_ROWS = [
  ['connecting', { orb: 'vpn-orb connecting', icon: '⏳', caption: 'Connecting...', button: { text: '✕ Cancel', className: 'btn-primary vpn-connect-btn', disabled: false }, panel: 'none' }],
  ['connected', { orb: 'vpn-orb connected', icon: '✓', caption: 'Connected', button: { text: 'Disconnect', className: 'btn-primary vpn-connect-btn connected', disabled: false }, panel: 'block' }],
  ['disconnecting', { orb: 'vpn-orb disconnecting', icon: '⏳', caption: 'Disconnecting...', button: { text: 'Disconnect', className: 'btn-primary vpn-connect-btn connected', disabled: true }, panel: 'block' }],
  ['disconnected', { orb: 'vpn-orb disconnected', icon: '🛡️', caption: 'Tap to Connect', button: { text: '📥 Downloading configuration...', className: 'btn-primary vpn-connect-btn' }, panel: 'none' }],
];

describe('dashboard', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    // Every page of the rig on a paused clock: the duration ticks when the test moves it.
    rig = await startPageRig({ clockAt: START, lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  pageTest('connected: figures, bars and quality mark from the state', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      for (const row of FIGURE_ROWS) {
        await render(page, { vpnState: 'connected', latency: row.latency, traffic: row.traffic, publicIP: '<b>192.0.2.5</b>', protocol: 'Hysteria2' });
        const shown = await figures(page);
        const picked = Object.fromEntries(Object.keys(row.shown).map((key) => [key, shown[/** @type {keyof typeof shown} */ (key)]]));
        assert.deepEqual(picked, row.shown, `latency ${row.latency}`);
        // Backend text goes in as text.
        assert.equal(shown.ip, '<b>192.0.2.5</b>');
        assert.equal(shown.protocol, 'Hysteria2');
      }
      assert.deepEqual(await dashboard(page), STATE_ROWS[1][1]);
    }),
  );

  pageTest('connected: a redraw writes only the texts that changed', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      const traffic = { uploadSpeed: 1000, downloadSpeed: 2048, totalSent: 100, totalReceived: 200 };
      const state = { vpnState: 'connected', latency: 40, traffic, publicIP: '192.0.2.5', protocol: 'Hysteria2' };
      await render(page, state);
      await page.evaluate(() => {
        const written = /** @type {string[]} */ ([]);
        Object.assign(window, { written });
        new MutationObserver((records) => {
          for (const record of records) written.push(/** @type {Element} */ (record.target).id || /** @type {Element} */ (record.target).className);
        }).observe(/** @type {HTMLElement} */ (document.getElementById('vpn-status-panel')), { childList: true, subtree: true, characterData: true });
      });
      const written = () => page.evaluate(() => /** @type {string[]} */ (/** @type {any} */ (window).written).splice(0));
      // The poller's redraw: the state, then the dashboard.
      const redraw = async (/** @type {Record<string, unknown>} */ update) => {
        assert.equal((await callInPage(page, 'updateAppState', [update])).ok, true);
        await page.evaluate(async () => {
          const main = await import(/** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]')).src);
          main.features.renderDashboard();
        });
      };
      await redraw(state);
      assert.deepEqual(await written(), []);
      await redraw({ ...state, traffic: { ...traffic, totalSent: 5000 } });
      assert.deepEqual(await written(), ['vpn-total-traffic']);
      await redraw({ ...state, latency: 200 });
      assert.deepEqual((await written()).sort(), ['vpn-latency', 'vpn-quality-icon', 'vpn-quality-text', 'vpn-total-traffic'].sort());
    }),
  );

  // The clock's and the figures' blocks have fixed heights: in every
  // language, with the widest figures, every text stays inside its block.
  pageTest('connected: the panel blocks hold their texts in every language', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      const wide = { uploadSpeed: 1023.9 * MIB, downloadSpeed: 1023.9 * MIB, totalSent: 999 * 1024 * MIB, totalReceived: 0 };
      for (const { code } of languageList) {
        assert.equal((await callInPage(page, 'updateAppState', [{ vpnState: 'connected', latency: 151, traffic: wide, publicIP: '2001:db8:ffff:ffff:ffff:ffff:ffff:ffff', protocol: 'VLESS + Reality' }])).ok, true);
        assert.equal((await callInPage(page, 'setLanguage', [code])).ok, true);
        const outside = await page.evaluate(() =>
          ['.status-head', '.speed-grid', '.status-details'].flatMap((selector) => {
            const block = /** @type {HTMLElement} */ (document.querySelector(selector));
            const box = block.getBoundingClientRect();
            // The glyphs' own boxes: an element's box can be shorter than its text.
            const texts = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
            const found = [];
            for (let node = texts.nextNode(); node; node = texts.nextNode()) {
              if (!node.textContent?.trim()) continue;
              const range = document.createRange();
              range.selectNodeContents(node);
              const rect = range.getBoundingClientRect();
              if (rect.top < box.top - 0.5 || rect.bottom > box.bottom + 0.5) found.push(`${selector}: "${node.textContent}"`);
            }
            return found;
          }),
        );
        assert.deepEqual(outside, [], code);
      }
    }),
  );

  pageTest('plain browser: the states in turn; the panel stays through disconnecting', () =>
    withFreshPage(rig, async (page) => {
      await showAppArea(page);
      assert.equal((await dashboard(page)).caption, 'Tap to Connect');
      for (const [vpnState, expected] of STATE_ROWS) {
        await render(page, { vpnState });
        const shown = await dashboard(page);
        const button = Object.fromEntries(Object.keys(expected.button).map((key) => [key, shown.button[/** @type {keyof typeof shown.button} */ (key)]]));
        assert.deepEqual({ ...shown, button }, expected, vpnState);
      }
    }),
  );

  pageTest('desktop program: the disconnected button reads Connect', () =>
    withFreshPage(
      rig,
      async (page) => {
        await render(page, { vpnState: 'disconnected' });
        assert.equal((await dashboard(page)).button.text, 'Connect');
      },
      { desktop: { 'plugin:window|is_maximized': () => false } },
    ),
  );

  pageTest('duration: counts from connectedAt while connected, left alone otherwise', () =>
    withFreshPage(rig, async (page) => {
      await page.evaluate(() => {
        /** @type {HTMLElement} */ (document.getElementById('vpn-duration')).textContent = 'untouched';
      });
      const now = () => page.evaluate(() => Date.now());
      await render(page, { vpnState: 'disconnected', connectedAt: (await now()) - 3_661_000 });
      await page.clock.runFor(1_300);
      assert.equal(await page.textContent('#vpn-duration'), 'untouched');

      await render(page, { vpnState: 'connected', connectedAt: (await now()) - 3_661_000 });
      await page.clock.runFor(DURATION_TICK_MS);
      await page.waitForFunction(() => /^01:01:0[1-3]$/.test(document.getElementById('vpn-duration')?.textContent ?? ''));

      await render(page, { vpnState: 'connected', connectedAt: await now() });
      await page.clock.runFor(DURATION_TICK_MS);
      await page.waitForFunction(() => /^00:00:0[0-2]$/.test(document.getElementById('vpn-duration')?.textContent ?? ''));
    }),
  );
});
