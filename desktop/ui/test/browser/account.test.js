// Sign-in, registration and sign-out, in a plain browser and inside the
// desktop program (a stand-in whose protected store is a Map): the requests,
// the texts, the account header with its plan and operator switch, where the
// saved sign-in is kept, and that nothing of one account reaches the next.
// The pages run on a paused fake clock.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { deferred } from '../support/connection-context.js';
import {
  EMAIL_TAKEN_MESSAGE,
  FIXTURE_OTHER_PASSWORD,
  FIXTURE_OTHER_USER,
  FIXTURE_PASSWORD,
  FIXTURE_SERVERS,
  FIXTURE_TOKEN,
  FIXTURE_USER,
  WRONG_PASSWORD_MESSAGE,
  accountRoutes,
  addFixtureAccount,
  ok,
  serverRoutes,
} from '../support/fixture-backend.js';
import { storedItems, toastTexts, waitForToast, withFreshPage } from '../support/main-page.js';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { until } from '../support/wait.js';
import { settle } from '../support/requests.js';

/**
 * A stand-in program's protected store: it outlives reloads of the page, as
 * the user's keyring outlives restarts of the program.
 */
function protectedStore() {
  /** @type {Map<string, string>} */
  const entries = new Map();
  /** @type {Record<string, import('../support/stand-in-program.js').CommandAnswer>} */
  const answers = {
    'plugin:secrets|get': (args) => entries.get(args.key) ?? null,
    'plugin:secrets|set': (args) => void entries.set(args.key, args.value),
    'plugin:secrets|delete': (args) => entries.delete(args.key),
    'plugin:window|is_maximized': () => false,
  };
  return { entries, answers };
}

/** The pages' clock stands at this time. */
const START = new Date('2026-03-05T12:00:00Z');

/** @type {[string, (() => ReturnType<typeof protectedStore>) | null][]} */
const MODES = [
  ['plain browser', null],
  ['desktop program', protectedStore],
];

/** @param {import('playwright-core').Page} page @param {string} email @param {string} password */
async function signIn(page, email, password) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-btn');
}

/**
 * @param {import('playwright-core').Page} page
 * @param {{ nickname: string, email: string, password: string, confirmation?: string, phone?: string }} form
 */
async function fillRegistration(page, form) {
  await page.click('#link-to-register');
  await page.fill('#reg-nickname', form.nickname);
  await page.fill('#reg-email', form.email);
  await page.fill('#reg-password', form.password);
  await page.fill('#reg-password2', form.confirmation ?? form.password);
  await page.fill('#reg-phone', form.phone ?? '');
}

/** @param {import('playwright-core').Page} page */
const accountHeader = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      ['sidebar-avatar', 'sidebar-username', 'sidebar-plan', 'settings-avatar', 'settings-name', 'settings-email', 'settings-plan'].map(
        (id) => [id, document.getElementById(id)?.textContent],
      ),
    ),
  );

/** @param {import('playwright-core').Page} page @param {string} text */
const waitForPlan = (page, text) =>
  page.waitForFunction((t) => document.getElementById('sidebar-plan')?.textContent === t, text);

/** @param {import('playwright-core').Page} page */
async function loginButton(page) {
  return page.evaluate(() => {
    const button = /** @type {HTMLButtonElement} */ (document.getElementById('login-btn'));
    return { disabled: button.disabled, text: button.textContent };
  });
}

/**
 * Every console line of the page, for the check that no secret reaches it.
 * @param {import('playwright-core').Page} page
 */
function recordConsole(page) {
  /** @type {string[]} */
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  return lines;
}

describe('sign-in, registration and account', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    // Every page of the rig on a paused clock: no time limit of a request,
    // no toast's life and no poller depends on how fast the machine is.
    rig = await startPageRig({ clockAt: START, lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  for (const [mode, makeStore] of MODES) {
    /**
     * @param {(page: import('playwright-core').Page, store: ReturnType<typeof protectedStore> | null, program: import('../support/page-rig.js').StandInProgram) => Promise<void>} body
     * @param {RegExp[]} [expectedConsoleErrors]
     */
    const withAccountPage = (body, expectedConsoleErrors) => {
      const store = makeStore ? makeStore() : null;
      return withFreshPage(rig, (page, program) => body(page, store, program), {
        desktop: store?.answers,
        expectedConsoleErrors,
      });
    };

    describe(mode, { concurrency: true }, () => {
      pageTest('a sign-in shows the application area with the account header and its plan', () =>
        withAccountPage(async (page, store, program) => {
          const consoleLines = recordConsole(page);
          await signIn(page, '  ann@example.com ', FIXTURE_PASSWORD);
          await page.waitForSelector('#app', { state: 'visible' });
          assert.equal(await page.isVisible('#login-screen'), false);
          await waitForToast(page, 'Welcome back, Ann!');
          await waitForPlan(page, 'Pro');
          assert.deepEqual(await accountHeader(page), {
            'sidebar-avatar': 'A', 'sidebar-username': 'Ann', 'sidebar-plan': 'Pro',
            'settings-avatar': 'A', 'settings-name': 'Ann', 'settings-email': 'ann@example.com', 'settings-plan': 'Pro',
          });
          assert.equal(await page.isVisible('#nav-admin'), false);
          // The e-mail goes trimmed, the password as typed.
          const [request] = rig.backend.requestsOf('/auth/login');
          assert.deepEqual(JSON.parse(request.body), { email: 'ann@example.com', password: FIXTURE_PASSWORD });
          // The plan is asked with the new token.
          assert.equal(rig.backend.requestsOf('/subscriptions/current').at(-1)?.headers.authorization, `Bearer ${FIXTURE_TOKEN}`);
          assert.equal(await page.inputValue('#login-password'), '');
          assert.deepEqual(await loginButton(page), { disabled: false, text: 'Sign In' });

          const stored = await storedItems(page);
          const saved = JSON.parse(stored.quillon_state);
          assert.deepEqual(saved.user, { ...FIXTURE_USER });
          if (store) {
            // Inside the program: the saved state holds no token, the protected store holds both.
            assert.equal(saved.token, null);
            await until(() => store.entries.size === 2);
            assert.equal(store.entries.get('quillon_auth_token'), FIXTURE_TOKEN);
            assert.deepEqual(JSON.parse(store.entries.get('quillon_vpn_auth') ?? ''), { email: 'ann@example.com', password: FIXTURE_PASSWORD });
            assert.deepEqual(
              program.calls.filter((c) => c.cmd.startsWith('plugin:secrets')).map((c) => [c.cmd, c.args.key]).sort(),
              [['plugin:secrets|set', 'quillon_auth_token'], ['plugin:secrets|set', 'quillon_vpn_auth']],
            );
          } else {
            assert.equal(saved.token, FIXTURE_TOKEN);
          }
          const everything = JSON.stringify(stored);
          assert.equal(everything.includes(FIXTURE_PASSWORD) && everything.includes(`"${FIXTURE_PASSWORD}"`), false);
          assert.ok(consoleLines.some((l) => l.startsWith('[Login] Response: 0')));
          for (const line of consoleLines) {
            assert.equal(line.includes(FIXTURE_TOKEN), false, line);
            assert.equal(line.includes(`"${FIXTURE_PASSWORD}"`) || line.endsWith(` ${FIXTURE_PASSWORD}`), false, line);
          }
        }));

      pageTest('a wrong password shows the backend\'s text; the form keeps what was typed', () =>
        withAccountPage(async (page) => {
          await signIn(page, 'ann@example.com', 'not-her-password');
          await waitForToast(page, WRONG_PASSWORD_MESSAGE);
          assert.equal(await page.isVisible('#login-screen'), true);
          assert.equal(await page.isVisible('#app'), false);
          assert.equal(await page.inputValue('#login-email'), 'ann@example.com');
          assert.equal(await page.inputValue('#login-password'), 'not-her-password');
          assert.deepEqual(await loginButton(page), { disabled: false, text: 'Sign In' });
          assert.equal((await storedItems(page)).quillon_state, undefined);
        }));

      pageTest('a backend that cannot be reached gives "Cannot connect to server"', () =>
        withAccountPage(async (page) => {
          // The first attempt and the one after the fresh probe.
          rig.backend.failNext('/auth/login', 'drop');
          rig.backend.failNext('/auth/login', 'drop');
          await signIn(page, 'ann@example.com', FIXTURE_PASSWORD);
          await waitForToast(page, '❌ Cannot connect to server');
          assert.equal(await page.isVisible('#login-screen'), true);
          assert.deepEqual(await loginButton(page), { disabled: false, text: 'Sign In' });
        }, [/^\[API\] POST .*\/auth\/login failed:/]));

      pageTest('a registration with a taken address shows the backend\'s text under the form', () =>
        withAccountPage(async (page) => {
          await fillRegistration(page, { nickname: 'Ann Again', email: FIXTURE_USER.email, password: 'long-enough-1' });
          assert.equal(await page.textContent('#login-screen .subtitle'), 'Create Account');
          await page.click('#register-btn');
          await page.waitForFunction((text) => document.getElementById('register-error')?.textContent === text, EMAIL_TAKEN_MESSAGE);
          assert.equal(await page.isVisible('#register-error'), true);
          assert.equal(await page.isVisible('#app'), false);
          assert.equal(await page.textContent('#register-btn'), 'Register');
          assert.equal(await page.isEnabled('#register-btn'), true);
          assert.equal(await page.inputValue('#reg-password'), 'long-enough-1');
        }));

      pageTest('a registration signs the new account in, in the page\'s language, without an empty phone', () =>
        withAccountPage(async (page, store) => {
          const email = `new-${mode.replace(' ', '-')}@example.com`;
          await fillRegistration(page, { nickname: 'cleo', email, password: '12345678' });
          await page.click('#register-btn');
          await waitForToast(page, '✅ Registration successful!');
          await waitForPlan(page, 'No active plan');
          assert.equal(await page.textContent('#sidebar-avatar'), 'C');
          assert.equal(await page.textContent('#settings-email'), email);
          assert.deepEqual(JSON.parse(rig.backend.requestsOf('/auth/register').at(-1)?.body ?? ''), {
            nickname: 'cleo', email, password: '12345678', language: 'en',
          });
          assert.equal(await page.inputValue('#reg-password'), '');
          assert.equal(await page.inputValue('#reg-password2'), '');
          if (store) {
            await until(() => store.entries.has('quillon_vpn_auth'));
            assert.deepEqual(JSON.parse(store.entries.get('quillon_vpn_auth') ?? ''), { email, password: '12345678' });
          }
        }));

      pageTest('sign-out returns to the sign-in screen and the next account sees nothing of the last', () =>
        withAccountPage(async (page, store, program) => {
          await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
          await waitForPlan(page, 'Pro');
          // The sign-in's own writes of the protected entries, before the calls are counted afresh.
          if (store) await until(() => store.entries.size === 2);
          program.calls.length = 0;
          await page.click('.nav-item[data-page="settings"]');
          await page.click('#page-settings [data-i18n="settings.logout"]');
          await waitForToast(page, 'Signed out');
          assert.equal(await page.isVisible('#login-screen'), true);
          assert.equal(await page.isVisible('#app'), false);
          assert.equal(await page.inputValue('#login-email'), FIXTURE_USER.email);
          assert.equal(await page.inputValue('#login-password'), '');
          assert.deepEqual(await accountHeader(page), {
            'sidebar-avatar': '👤', 'sidebar-username': '—', 'sidebar-plan': '—',
            'settings-avatar': '👤', 'settings-name': '—', 'settings-email': '—', 'settings-plan': '—',
          });
          assert.equal((await storedItems(page)).quillon_state, undefined);
          const state = /** @type {any} */ (await callInPage(page, 'getAppState'));
          assert.equal(state.value.token, null);
          assert.equal(state.value.user, null);
          assert.equal(state.value.vpnState, 'disconnected');
          if (store) {
            await until(() => store.entries.size === 0);
            assert.deepEqual(
              program.calls.filter((c) => c.cmd.startsWith('plugin:secrets')).map((c) => [c.cmd, c.args.key]).sort(),
              [['plugin:secrets|delete', 'quillon_auth_token'], ['plugin:secrets|delete', 'quillon_vpn_auth']],
            );
          }
          assert.deepEqual((await toastTexts(page)).filter((t) => t === 'Signed out'), ['Signed out']);

          await signIn(page, FIXTURE_OTHER_USER.email, FIXTURE_OTHER_PASSWORD);
          await waitForPlan(page, 'No active plan');
          assert.equal(await page.textContent('#sidebar-username'), 'Bo');
          assert.equal(await page.textContent('#settings-plan'), 'No active plan');
        }));

      pageTest('after a restart the saved sign-in is taken up again', () =>
        withAccountPage(async (page, store) => {
          await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
          await waitForPlan(page, 'Pro');
          if (store) await until(() => store.entries.size === 2);
          const before = rig.backend.requestsOf('/subscriptions/current').length;
          await page.reload({ waitUntil: 'load' });
          await page.waitForSelector('#app', { state: 'visible' });
          await waitForPlan(page, 'Pro');
          assert.equal(await page.textContent('#sidebar-username'), 'Ann');
          assert.equal(rig.backend.requestsOf('/subscriptions/current').slice(before).at(-1)?.headers.authorization, `Bearer ${FIXTURE_TOKEN}`);
          assert.deepEqual(await toastTexts(page), []);
          if (store) {
            // Without the protected entry the saved state alone signs nobody in.
            store.entries.delete('quillon_auth_token');
            await page.reload({ waitUntil: 'load' });
            await page.waitForSelector('#login-screen', { state: 'visible' });
            assert.equal((await storedItems(page)).quillon_state, undefined);
          }
        }));
    });
  }

  pageTest('an operator sees the operator console; the payment buttons follow the backend\'s switches', () =>
    withFreshPage(rig, async (page) => {
      addFixtureAccount(rig.backend.accounts, {
        user: { id: 9, nickname: 'Ops', email: 'ops@example.com', is_admin: true },
        password: 'ops-password-9',
      });
      await signIn(page, 'ops@example.com', 'ops-password-9');
      await page.waitForSelector('#nav-admin', { state: 'visible' });
      // The fixture switches vietqr on and stripe off and says nothing of alipay.
      await page.waitForFunction(() => /** @type {HTMLElement} */ (document.querySelector('.checkout-method.stripe')).style.display === 'none');
      const shown = await page.evaluate(() =>
        ['.checkout-method.stripe', '.checkout-method.vietqr', '.mp-qr-btn.vietqr', '.checkout-method.alipay', '.mp-qr-btn.alipay'].map(
          (selector) => /** @type {HTMLElement} */ (document.querySelector(selector)).style.display,
        ),
      );
      assert.deepEqual(shown, ['none', '', '', '', '']);
    }));

  pageTest('the form cannot be sent twice while its answer is on the way', () =>
    withFreshPage(rig, async (page) => {
      /** @type {() => void} */
      let release = () => {};
      const gate = new Promise((resolve) => {
        release = () => resolve(undefined);
      });
      const original = accountRoutes(rig.backend.accounts)['POST /auth/login'];
      rig.backend.route('POST /auth/login', async (request, params, query) => {
        await gate;
        return original(request, params, query);
      });
      try {
        const before = rig.backend.requestsOf('/auth/login').length;
        await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
        await page.waitForFunction(() => /** @type {HTMLButtonElement} */ (document.getElementById('login-btn')).disabled);
        assert.equal(await page.locator('#login-btn .btn-loader').count(), 1);
        await page.press('#login-password', 'Enter');
        await page.evaluate(() => /** @type {any} */ (window).handleLogin());
        release();
        await waitForToast(page, 'Welcome back, Ann!');
        assert.equal(rig.backend.requestsOf('/auth/login').length - before, 1);
      } finally {
        rig.backend.route('POST /auth/login', original);
      }
    }));

  pageTest('a plan answer that arrives after the sign-out does not reach the next account', () =>
    withFreshPage(rig, async (page) => {
      /** @type {() => void} */
      let release = () => {};
      const gate = new Promise((resolve) => {
        release = () => resolve(undefined);
      });
      const original = accountRoutes(rig.backend.accounts)['GET /subscriptions/current'];
      /** @type {() => void} */
      let answered = () => {};
      const annAnswered = new Promise((resolve) => {
        answered = () => resolve(undefined);
      });
      rig.backend.route('GET /subscriptions/current', async (request, params, query) => {
        if (request.headers.authorization !== `Bearer ${FIXTURE_TOKEN}`) return original(request, params, query);
        await gate;
        setTimeout(answered, 0);
        return original(request, params, query);
      });
      try {
        await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
        await page.waitForSelector('#app', { state: 'visible' });
        await page.evaluate(() => /** @type {any} */ (window).handleLogout());
        await signIn(page, FIXTURE_OTHER_USER.email, FIXTURE_OTHER_PASSWORD);
        await waitForPlan(page, 'No active plan');
        release();
        await annAnswered;
        // The late answer in the page, to be taken in were it to.
        await settle(page);
        assert.equal(await page.textContent('#sidebar-plan'), 'No active plan');
        assert.equal(await page.textContent('#sidebar-username'), 'Bo');
      } finally {
        rig.backend.route('GET /subscriptions/current', original);
      }
    }));

  pageTest('a server recommendation that arrives after the sign-out chooses and saves nothing', () =>
    withFreshPage(rig, async (page) => {
      const gate = deferred();
      const held = deferred();
      const done = deferred();
      const key = 'GET /vpn/servers/recommended';
      const original = serverRoutes(FIXTURE_SERVERS)[key];
      rig.backend.route(key, async (request, params, query) => {
        held.resolve(undefined);
        await gate.promise;
        setTimeout(() => done.resolve(undefined), 0);
        return original(request, params, query);
      });
      try {
        await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
        await held.promise;
        await page.evaluate(() => /** @type {any} */ (window).handleLogout());
        gate.resolve(undefined);
        await done.promise;
        // The late answer in the page, to be taken in were it to.
        await settle(page);
        assert.equal((await storedItems(page)).quillon_state, undefined);
        const state = /** @type {any} */ (await callInPage(page, 'getAppState'));
        assert.equal(state.value.selectedServer, null);
      } finally {
        rig.backend.route(key, original);
      }
    }));

  pageTest('the register form checks its fields before any request', () =>
    withFreshPage(rig, async (page) => {
      const before = rig.backend.requestsOf('/auth/register').length;
      /** @type {[Record<string, string>, string][]} */
      const CASES = [
        [{ nickname: '', email: 'x@example.com', password: '12345678' }, 'Please enter email and password'],
        [{ nickname: 'X', email: 'x@example.com', password: '1234567' }, 'Password must be at least 8 characters'],
        [{ nickname: 'X', email: 'x@example.com', password: '12345678', confirmation: '12345678 ' }, 'Passwords do not match'],
      ];
      await page.click('#link-to-register');
      for (const [form, text] of CASES) {
        await page.evaluate((f) => {
          for (const [id, value] of Object.entries({ 'reg-nickname': f.nickname, 'reg-email': f.email, 'reg-password': f.password, 'reg-password2': f.confirmation ?? f.password })) {
            /** @type {HTMLInputElement} */ (document.getElementById(id)).value = value;
          }
        }, form);
        // Called directly: the web view's own constraint check would stop the submission first.
        await page.evaluate(() => /** @type {any} */ (window).handleRegister());
        assert.equal(await page.textContent('#register-error'), text);
        assert.equal(await page.isVisible('#register-error'), true);
      }
      assert.equal(rig.backend.requestsOf('/auth/register').length, before);
      await page.click('#link-to-login');
      assert.equal(await page.textContent('#login-screen .subtitle'), 'Secure · Fast · AI Powered');
      assert.equal(await page.isVisible('#login-form'), true);
      // Blanks only pass the required check and are refused by the handler.
      await signIn(page, '   ', 'something');
      await waitForToast(page, 'Please enter email and password');
      assert.equal(rig.backend.requestsOf('/auth/login').filter((r) => JSON.parse(r.body).password === 'something').length, 0);
    }));

  pageTest('Vietnamese: the plan and the registration language follow the page', () =>
    withFreshPage(rig, async (page) => {
      await page.evaluate(() => localStorage.setItem('quillon_lang', 'vi'));
      await page.reload({ waitUntil: 'load' });
      await fillRegistration(page, { nickname: 'Vy', email: 'vy@example.com', password: 'mat-khau-dai', phone: ' +84 90 000 0000 ' });
      await page.click('#register-btn');
      await page.waitForSelector('#app', { state: 'visible' });
      const body = JSON.parse(rig.backend.requestsOf('/auth/register').at(-1)?.body ?? '');
      assert.equal(body.language, 'vi');
      assert.equal(body.phone, '+84 90 000 0000');
      /** @type {any} */ (rig.backend.accounts.get('vy@example.com')).subscription = { status: 'active', plan: { name: 'Pro', name_vi: 'Chuyên nghiệp' } };
      await page.click('.nav-item[data-page="settings"]');
      await waitForPlan(page, 'Chuyên nghiệp');
      /** @type {any} */ (rig.backend.accounts.get('vy@example.com')).subscription = { status: 'active', plan_name: 'Legacy Gold' };
      await page.click('.nav-item[data-page="dashboard"]');
      await page.click('.nav-item[data-page="settings"]');
      await waitForPlan(page, 'Legacy Gold');
      /** @type {any} */ (rig.backend.accounts.get('vy@example.com')).subscription = { status: 'expired', plan: { name: 'Pro' } };
      await page.click('.nav-item[data-page="dashboard"]');
      await page.click('.nav-item[data-page="settings"]');
      await waitForPlan(page, 'Chưa có gói nào');
    }));
});
