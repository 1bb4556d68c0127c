// The update check against the fixture backend's two manifest addresses, in
// a plain browser and with the stand-in desktop program: a newer version
// shows the dialog and Upgrade opens the address for the system, an equal one
// says so on a manual check, a 404, a body that is not JSON and silence past
// the limit move on to the second address, both failing stays silent unless
// the check was asked for, and the manifest's texts and addresses cannot
// act on the page. The page runs on a paused fake clock from its load on:
// the 4 s of the silent check and of the manifest limit pass when the test
// moves it.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { SILENT_UPDATE_CHECK_MS } from '../../src/boot.js';
import { MANIFEST_LIMIT_MS } from '../../src/features/updates/update-check.js';
import { pauseClockAt } from '../support/clock.js';
import { assertNothingInjected, clickEveryButton, INJECTION_PAYLOADS } from '../support/injection.js';
import { openSettings, showAppArea, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { advance, settle } from '../support/requests.js';
import { until } from '../support/wait.js';

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../support/fixture-backend.js').ManifestAnswer} ManifestAnswer */

const DOWNLOADS = {
  url_windows: 'https://downloads.example.org/aurelix-1.5.0.exe',
  url_macos: 'https://downloads.example.org/aurelix-1.5.0.dmg',
  url_linux: 'https://downloads.example.org/aurelix-1.5.0.AppImage',
};
const NEWER = { version: '1.5.0', changelog: 'Faster connect\nNew servers', ...DOWNLOADS };
const UP_TO_DATE_TOAST = '✅ You are up to date! (v1.4.2)';
const FAILED_TOAST = '❌ Failed to check for updates. Please check your internet connection.';
const CHECKING_TOAST = '🔍 Checking for updates...';

/**
 * Per mode: the stand-in program's answers (none in a plain browser) and
 * the download address Upgrade opens there.
 * @type {[string, Record<string, (args: any) => unknown> | undefined, string][]}
 */
const MODES = [
  ['plain browser', undefined, DOWNLOADS.url_linux],
  ['desktop program', { get_system_info: () => ({ os: 'windows', arch: 'x86_64', app_version: '1.4.2' }), open_url: () => null }, DOWNLOADS.url_windows],
];

/**
 * What the page opened: `open_url` calls inside the program, `window.open`
 * calls in a plain browser (recorded instead of opened).
 * @param {Page} page
 * @param {import('../support/page-rig.js').StandInProgram} program
 */
async function opened(page, program) {
  const windows = await page.evaluate(() => /** @type {any} */ (window).__opened ?? []);
  return [...program.calls.filter((c) => c.cmd === 'open_url').map((c) => c.args.url), ...windows];
}

/** @param {Page} page */
const recordWindowOpen = (page) =>
  page.evaluate(() => {
    const list = /** @type {string[]} */ ([]);
    /** @type {any} */ (window).__opened = list;
    window.open = (url) => {
      list.push(String(url));
      return null;
    };
  });

/** @param {Page} page */
const dialog = (page) =>
  page.evaluate(() => ({
    display: /** @type {HTMLElement} */ (document.getElementById('update-modal')).style.display,
    subtitle: document.getElementById('update-subtitle')?.textContent,
    notes: document.getElementById('update-changelog-text')?.textContent,
  }));

/** @param {Page} page */
const waitForDialog = (page) =>
  page.waitForFunction(() => /** @type {HTMLElement} */ (document.getElementById('update-modal')).style.display === 'flex');

/** The page's clock stands at this time from its load on. */
const START = new Date('2026-03-05T12:00:00Z');

/**
 * For `beforeLoad`: the page on a paused clock from its load on, noting the
 * delay of every timer it arms, so that a test moves the clock only once the
 * timer it means is armed.
 * @param {Page} page
 */
async function onPausedClock(page) {
  await pauseClockAt(page.clock, START);
  await page.addInitScript(() => {
    const target = /** @type {any} */ (window);
    const armed = /** @type {number[]} */ ([]);
    target.__armedDelays = armed;
    const arm = target.setTimeout;
    target.setTimeout = (/** @type {any[]} */ ...args) => {
      armed.push(Number(args[1] ?? 0));
      return arm(...args);
    };
  });
}

/**
 * Waits until the page has armed a timer of this delay.
 * @param {Page} page
 * @param {number} delayMs
 */
const armedTimer = (page, delayMs) =>
  page.waitForFunction((ms) => /** @type {any} */ (window).__armedDelays.includes(ms), delayMs);

/** The first manifest address, which a test may leave unanswered. */
const firstAddress = (/** @type {string} */ url) => new URL(url).pathname === '/landing/version.json' && new URL(url).port === '';

describe('update check', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  /**
   * Sets what both addresses answer.
   * @param {ManifestAnswer} first
   * @param {ManifestAnswer} second
   */
  const serve = (first, second) => {
    rig.backend.serveManifest('', first);
    rig.backend.serveManifest('8888', second);
  };
  const notFound = /** @type {ManifestAnswer} */ ({ status: 404, text: 'not found' });

  for (const [mode, desktop, download] of MODES) {
    describe(mode, { concurrency: true }, () => {
      /**
       * @param {(page: Page, program: import('../support/page-rig.js').StandInProgram) => Promise<void>} body
       */
      const withPage = (body) =>
        withFreshPage(rig, async (page, program) => {
          await recordWindowOpen(page);
          // The dialog is part of the application area, hidden with it while the login screen shows.
          await showAppArea(page);
          try {
            await body(page, program);
          } finally {
            serve(notFound, notFound);
          }
        }, { desktop, beforeLoad: onPausedClock });

      pageTest('the silent check after start shows a newer version; Upgrade opens the address for this system', () => {
        serve({ manifest: NEWER }, notFound);
        return withPage(async (page, program) => {
          const asked = rig.backend.manifestLog.length;
          // Asked 4 s after the page's start-up, on the page's clock.
          await armedTimer(page, SILENT_UPDATE_CHECK_MS);
          await advance(page, SILENT_UPDATE_CHECK_MS - 1);
          assert.equal(rig.backend.manifestLog.length, asked, 'asked before 4 s');
          await page.clock.runFor(1);
          await waitForDialog(page);
          assert.equal(rig.backend.manifestLog[asked]?.port, '');
          assert.deepEqual(await dialog(page), {
            display: 'flex',
            subtitle: 'Version v1.5.0 is available. You have v1.4.2.',
            notes: 'Faster connect\nNew servers',
          });
          assert.deepEqual(await toastTexts(page), []);
          await page.click('#update-btn-upgrade');
          await page.waitForFunction(() => /** @type {HTMLElement} */ (document.getElementById('update-modal')).style.display === 'none');
          await until(async () => (await opened(page, program)).length > 0, 'the download address opened');
          await settle(page);
          assert.deepEqual(await opened(page, program), [download]);
        });
      });

      pageTest('a manual check from the version row: up to date', () => {
        serve({ manifest: { version: '1.4.2', ...DOWNLOADS } }, notFound);
        return withPage(async (page) => {
          await openSettings(page);
          await page.click('#setting-row-version');
          await waitForToast(page, UP_TO_DATE_TOAST);
          assert.ok((await toastTexts(page)).includes(CHECKING_TOAST));
          assert.equal((await dialog(page)).display, 'none');
        });
      });

      pageTest('404 on the first address: the second is asked; Later only hides', () => {
        serve(notFound, { manifest: { version: '1.4.10', changelog: '' , ...DOWNLOADS } });
        return withPage(async (page, program) => {
          const asked = rig.backend.manifestLog.length;
          await page.evaluate(() => /** @type {any} */ (window).checkForUpdates(true));
          await waitForDialog(page);
          assert.deepEqual(rig.backend.manifestLog.slice(asked, asked + 2).map((r) => r.port), ['', '8888']);
          assert.equal((await dialog(page)).notes, 'No release notes provided.');
          await page.click('#update-btn-later');
          assert.equal((await dialog(page)).display, 'none');
          assert.deepEqual(await opened(page, program), []);
        });
      });

      pageTest('a body that is not JSON: a warning line and the second address', () => {
        serve({ status: 200, text: '<html>maintenance</html>', contentType: 'text/html' }, { manifest: NEWER });
        return withPage(async (page) => {
          const warnings = /** @type {string[]} */ ([]);
          page.on('console', (m) => {
            if (m.type() === 'warning') warnings.push(m.text());
          });
          await page.evaluate(() => /** @type {any} */ (window).checkForUpdates(true));
          await waitForDialog(page);
          assert.ok(warnings.some((w) => w.startsWith('Failed to fetch version from https://api.aurelix.app/landing/version.json:')), warnings.join('\n'));
        });
      });

      pageTest('silence past the limit on the first address: the second answers', () => {
        serve('hang', { manifest: NEWER });
        return withPage(async (page) => {
          const asked = rig.backend.manifestLog.length;
          // Not waited for: it ends only when the clock moves.
          await page.evaluate(() => void (/** @type {any} */ (window).checkForUpdates(false)));
          await until(() => rig.backend.manifestLog.slice(asked).some((r) => r.port === ''));
          // By port: the silent check after start asks the first address at the same moment.
          const second = () => rig.backend.manifestLog.slice(asked).filter((r) => r.port === '8888');
          await advance(page, MANIFEST_LIMIT_MS - 1, firstAddress);
          assert.deepEqual(second(), [], 'second address asked before the limit');
          assert.equal((await dialog(page)).display, 'none');
          await page.clock.runFor(1);
          await waitForDialog(page);
          assert.equal(second().length, 1);
        });
      });

      pageTest('both addresses failing: silent without a toast or dialog, manual with the error toast', () => {
        serve({ status: 500, text: 'down' }, 'reset');
        return withPage(async (page) => {
          const asked = rig.backend.manifestLog.length;
          // The silent check 4 s after start.
          await armedTimer(page, SILENT_UPDATE_CHECK_MS);
          await page.clock.runFor(SILENT_UPDATE_CHECK_MS);
          await until(() => rig.backend.manifestLog.length >= asked + 2);
          await settle(page);
          assert.deepEqual(await toastTexts(page), []);
          assert.equal((await dialog(page)).display, 'none');
          await page.evaluate(() => /** @type {any} */ (window).checkForUpdates(true));
          await waitForToast(page, FAILED_TOAST);
          assert.equal((await dialog(page)).display, 'none');
        });
      });

      pageTest('a manifest without the address for this system, or with one that is not https, opens nothing', () =>
        withPage(async (page, program) => {
          const hostile = Object.values(INJECTION_PAYLOADS);
          for (const address of [undefined, '', 'http://downloads.example.org/a.exe', '/downloads/a.exe', ...hostile]) {
            const manifest = { version: '9.0', changelog: hostile.join('\n'), url_windows: address, url_linux: address, url_macos: DOWNLOADS.url_macos };
            serve({ manifest }, notFound);
            await page.evaluate(() => /** @type {any} */ (window).checkForUpdates(false));
            await waitForDialog(page);
            assert.equal((await dialog(page)).notes, hostile.join('\n'));
            await assertNothingInjected(page, '#update-modal');
            await clickEveryButton(page, '#update-modal .modal-actions');
            await settle(page);
            assert.deepEqual(await opened(page, program), [], `opened for ${address}`);
          }
        }));
    });
  }
});
