// What the payment and account-section page tests share: the two modes, a
// signed-in page with the payment side of the fixture, the modal as the user
// sees it, receipts chosen or dropped, the time zone, and a fake clock.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { FIXTURE_PASSWORD, FIXTURE_USER } from './fixture-backend.js';
import { installPaymentsFixture, QR_PNG } from './fixture-payments.js';
import { waitForToast, withFreshPage } from './main-page.js';
import { PAGE_LANES, startPageRig } from './page-rig.js';
import { pauseClockAt } from './clock.js';
import { advance, trackRequests } from './requests.js';
import { until } from './wait.js';

export { until };

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {Awaited<ReturnType<typeof import('./page-rig.js').startPageRig>>} PageRig */
/** @typedef {ReturnType<typeof installPaymentsFixture>} PaymentsFixture */

/** Base64 of the 1 × 1 PNG, for receipts made inside the page. */
export const PNG_BASE64 = QR_PNG.toString('base64');

/**
 * The protected store and the commands the payment pages call inside the
 * program; `open_url` is recorded in the program's calls.
 * @param {Map<string, string>} entries the protected store
 * @returns {Record<string, import('./stand-in-program.js').CommandAnswer>}
 */
function desktopAnswers(entries) {
  return {
    'plugin:secrets|get': (args) => entries.get(args.key) ?? null,
    'plugin:secrets|set': (args) => void entries.set(args.key, args.value),
    'plugin:secrets|delete': (args) => entries.delete(args.key),
    'plugin:window|is_maximized': () => false,
    get_system_info: () => ({ os: 'windows', arch: 'x86_64', app_version: '1.4.2' }),
    open_url: () => null,
  };
}

/** @type {[string, boolean][]} */
export const MODES = [
  ['plain browser', false],
  ['desktop program', true],
];

/**
 * @typedef {object} PaymentPageOptions
 * @property {boolean} desktop
 * @property {boolean} [clock] a paused fake clock from before the page loads; the test moves it
 * @property {boolean} [signIn] false: stay on the login screen
 * @property {(fixture: PaymentsFixture) => void} [prepare] before the sign-in
 * @property {RegExp[]} [expectedConsoleErrors]
 */

/**
 * Runs a test on a fresh page, signed in as the default account, with a
 * fresh payment side in the fixture.
 * @param {PageRig} rig
 * @param {PaymentPageOptions} options
 * @param {(page: Page, fixture: PaymentsFixture, program: import('./page-rig.js').StandInProgram, secrets: Map<string, string> | null) => Promise<void>} body
 *   `secrets`: the program's protected store; none in a plain browser
 */
export function withPaymentPage(rig, options, body) {
  const fixture = installPaymentsFixture(rig.backend);
  options.prepare?.(fixture);
  const secrets = options.desktop ? new Map() : null;
  // Paused: the page's time moves only when the test moves it, so a toast
  // stays on screen however long a loaded machine takes to look at it.
  /** @param {Page} page */
  const onFakeClock = async (page) => {
    await trackRequests(page);
    await pauseClockAt(page.clock, new Date());
  };
  return withFreshPage(rig, async (page, program) => {
    if (options.signIn !== false) await signInAsAnn(page);
    program.calls.length = 0;
    await body(page, fixture, program, secrets);
  }, {
    desktop: secrets ? desktopAnswers(secrets) : undefined,
    expectedConsoleErrors: options.expectedConsoleErrors,
    beforeLoad: options.clock ? onFakeClock : undefined,
  });
}

/** @param {Page} page */
export async function signInAsAnn(page) {
  await page.fill('#login-email', FIXTURE_USER.email);
  await page.fill('#login-password', FIXTURE_PASSWORD);
  await page.click('#login-btn');
  await page.waitForSelector('#app', { state: 'visible' });
}

/**
 * Sets the system time zone the page sees (Chromium's emulation).
 * @param {Page} page
 * @param {string} timeZone
 */
export async function setTimeZone(page, timeZone) {
  const session = await page.context().newCDPSession(page);
  await session.send('Emulation.setTimezoneOverride', { timezoneId: timeZone });
  return session;
}

/**
 * Calls a window global of the page.
 * @param {Page} page
 * @param {string} name
 * @param {unknown[]} [args]
 */
export function callGlobal(page, name, args = []) {
  return page.evaluate(([n, a]) => /** @type {any} */ (window)[/** @type {string} */ (n)](.../** @type {unknown[]} */ (a)), /** @type {[string, unknown[]]} */ ([name, args]));
}

/**
 * The payment modal as the user sees it.
 * @param {Page} page
 */
export function modalView(page) {
  return page.evaluate(() => {
    const byId = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));
    const visible = (/** @type {string} */ id) => getComputedStyle(byId(id)).display !== 'none';
    const image = /** @type {HTMLImageElement} */ (byId('mp-qr-image'));
    return {
      shown: visible('mp-payment-modal'),
      plan: byId('mp-payment-plan-name').textContent,
      price: byId('mp-payment-price').textContent,
      active: [...document.querySelectorAll('.mp-qr-btn.active')].map((b) => /** @type {HTMLElement} */ (b).dataset.method),
      qrShown: visible('mp-qr-image'),
      qrSrc: image.getAttribute('src') ?? '',
      bankShown: visible('mp-bank-info'),
      bankRows: [...document.querySelectorAll('#mp-bank-info .bank-detail-row')].map((r) => [...r.children].map((c) => c.textContent)),
      hint: byId('mp-qr-hint').textContent,
      hintError: byId('mp-qr-hint').classList.contains('error'),
      previewShown: visible('mp-receipt-preview'),
      placeholderShown: visible('mp-receipt-placeholder'),
      reference: /** @type {HTMLInputElement} */ (byId('mp-payment-ref')).value,
      note: /** @type {HTMLTextAreaElement} */ (byId('mp-payment-note')).value,
      files: /** @type {HTMLInputElement} */ (byId('mp-receipt-file')).files?.length ?? 0,
    };
  });
}

/**
 * Waits until the QR image has loaded and gives its natural width (1 for
 * the fixture's code, 200 for the fallback picture).
 * @param {Page} page
 * @param {number} width
 */
export function waitForQrWidth(page, width) {
  return page.waitForFunction((w) => {
    const image = /** @type {HTMLImageElement} */ (document.getElementById('mp-qr-image'));
    return image.complete && image.naturalWidth === w;
  }, width);
}

/**
 * Chooses a receipt through the file input, as the file chooser does.
 * @param {Page} page
 * @param {{ name: string, mimeType: string, buffer: Buffer }} file
 */
export async function chooseReceipt(page, file) {
  await page.setInputFiles('#mp-receipt-file', file);
}

/** The PNG receipt the tests pay with. */
export const RECEIPT = Object.freeze({ name: 'receipt.png', mimeType: 'image/png', buffer: QR_PNG });

/** @param {Page} page */
export function waitForPreview(page) {
  return page.waitForFunction(() => {
    const preview = /** @type {HTMLImageElement} */ (document.getElementById('mp-receipt-preview'));
    return preview.style.display === 'block' && (preview.getAttribute('src') ?? '').startsWith('data:image/png');
  });
}

/**
 * Drops a file on the receipt zone as the web view delivers a drop: a
 * DataTransfer with the file on dragenter, dragover and drop.
 * @param {Page} page
 * @param {{ name: string, type: string, base64: string }} file
 * @returns {Promise<{ duringDrag: boolean, afterDrop: boolean, prevented: boolean }>} the zone's dragover class, and whether the page took the drop
 */
export function dropOnReceiptZone(page, file) {
  return page.evaluate(({ name, type, base64 }) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], name, { type }));
    const zone = /** @type {HTMLElement} */ (document.getElementById('mp-receipt-upload'));
    const fire = (/** @type {string} */ kind) => zone.dispatchEvent(new DragEvent(kind, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    fire('dragenter');
    fire('dragover');
    const duringDrag = zone.classList.contains('dragover');
    const prevented = !fire('drop');
    return { duringDrag, afterDrop: zone.classList.contains('dragover'), prevented };
  }, file);
}

/**
 * The confirm button's state and text.
 * @param {Page} page
 */
export const confirmButton = (page) =>
  page.$eval('#mp-confirm-paid-btn', (b) => ({ disabled: /** @type {HTMLButtonElement} */ (b).disabled, text: b.textContent }));

/** The confirm button at rest. */
export const RESTORED = { disabled: false, text: "✅ I've Paid — Submit for Verification" };

/**
 * Opens the modal for the fixture's "Pro" on a method and fills it in.
 * @param {Page} page
 * @param {{ method: string, yearly?: boolean, reference?: string, note?: string }} how
 */
export async function fillPayment(page, how) {
  await callGlobal(page, 'openPaymentModal', ['4', 'Pro', 5900, how.yearly === true, 199000, 799]);
  await callGlobal(page, 'switchPaymentMethod', [how.method]);
  await page.fill('#mp-payment-ref', how.reference ?? '  TX-1  ');
  await page.fill('#mp-payment-note', how.note ?? '');
  await chooseReceipt(page, RECEIPT);
  await waitForPreview(page);
}

/** The status poll's period. */
export const POLL_MS = 10_000;

/**
 * The marketplace's nav badge.
 * @param {Page} page
 */
export const badge = (page) =>
  page.$eval('#marketplace-nav-badge', (b) => ({ text: b.textContent, display: /** @type {HTMLElement} */ (b).style.display, pulse: b.classList.contains('pulse') }));

export const POLLING = { text: '⏳', display: 'inline', pulse: true };
export const IDLE = { text: '', display: 'none', pulse: false };

/**
 * Submits a payment and gives its id once the polling runs.
 * @param {Page} page
 * @param {PaymentsFixture} fixture
 */
export async function submitPayment(page, fixture) {
  const count = fixture.state.payments.size;
  await fillPayment(page, { method: 'wechat' });
  await page.click('#mp-confirm-paid-btn');
  await waitForToast(page, '✅ Payment submitted! Admin will verify within 24h.');
  await until(() => fixture.state.payments.size === count + 1, 'the payment');
  assert.deepEqual(await badge(page), POLLING);
  return /** @type {string} */ ([...fixture.state.payments.keys()].at(-1));
}

/**
 * Lets one poll interval pass and waits until its request has arrived.
 * @param {Page} page
 * @param {import('../support/fixture-backend.js').FixtureBackend} backend
 * @param {string} paymentId
 */
export async function onePoll(page, backend, paymentId) {
  const asked = backend.requestsOf(`/payment/${paymentId}/status`).length;
  await advance(page, POLL_MS);
  await until(() => backend.requestsOf(`/payment/${paymentId}/status`).length === asked + 1, 'the status request');
}

/**
 * A suite run in both modes on one page rig, its cases side by side: `tests`
 * declares the tests of one mode with `pageTest`; `rig` is filled before
 * they run.
 * @param {string} name
 * @param {(rig: PageRig, desktop: boolean) => void} tests
 */
export function describeInBothModes(name, tests) {
  describe(name, { concurrency: true }, () => {
    const rig = /** @type {PageRig} */ ({});
    before(async () => {
      // Its lane getters along: copied values would be the first lane's.
      Object.defineProperties(rig, Object.getOwnPropertyDescriptors(await startPageRig({ lanes: PAGE_LANES })));
    });
    after(() => rig.close?.());
    for (const [mode, desktop] of MODES) describe(mode, { concurrency: true }, () => tests(rig, desktop));
  });
}
