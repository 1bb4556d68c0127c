// The built pages in an ordinary browser: no desktop bridge, sample answers,
// the page's own fetch to the backend.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage, frameworkModulesLoaded, withoutContentTag } from '../support/pages.js';

describe('pages in a plain browser', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  /**
   * @param {(page: import('playwright-core').Page) => Promise<void>} body
   * @param {string} [path]
   */
  const withPage = (body, path) => rig.withPage(body, { path });

  pageTest('the main page loads its script and style sheet and no framework module', () =>
    withPage(async (page) => {
      assert.equal(await page.title(), 'Aurelix');
      assert.equal(await page.getAttribute('#app', 'data-mode'), 'browser');
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).marginTop), '0px');
      assert.deepEqual(
        rig.site.requested.map(withoutContentTag).sort(),
        ['/assets/index.css', '/assets/index.js', '/index.html'],
      );
    }));

  pageTest('wrappers answer their samples without loading the command module', () =>
    withPage(async (page) => {
      const before = Math.floor(Date.now() / 1000);
      const connected = await callInPage(page, 'singboxConnect', ['{}']);
      const after = Math.floor(Date.now() / 1000);
      assert.equal(connected.ok, true);
      const status = /** @type {{ protocol: string, connected_since: number }} */ (connected.ok && connected.value);
      assert.equal(status.protocol, 'vless_reality');
      assert.ok(status.connected_since >= before && status.connected_since <= after);
      assert.deepEqual(await callInPage(page, 'checkPublicIp'), { ok: true, value: '203.0.113.42' });
      assert.deepEqual(await callInPage(page, 'ovpnConnect', ['p.ovpn', '', '']).then((o) => o.ok), true);
      assert.deepEqual(frameworkModulesLoaded(rig.site.requested), []);
    }));

  pageTest('a call without a sample fails with a text and loads the command module once', () =>
    withPage(async (page) => {
      const expected = { ok: false, error: 'desktop bridge not available', type: 'string' };
      assert.deepEqual(await callInPage(page, 'singboxSetSudoPassword', ['pw']), expected);
      assert.deepEqual(await callInPage(page, 'ovpnSetSudoPassword', ['pw']), expected);
      assert.deepEqual(frameworkModulesLoaded(rig.site.requested), ['/assets/core.js']);
    }));

  pageTest('openUrl opens the address in a new browsing context', () =>
    withPage(async (page) => {
      const address = `${rig.backend.origin}/landing/download`;
      const [popup, outcome] = await Promise.all([
        page.context().waitForEvent('page'),
        callInPage(page, 'openUrl', [address]),
      ]);
      assert.deepEqual(outcome, { ok: true, value: undefined });
      await popup.waitForLoadState('domcontentloaded');
      assert.equal(popup.url(), address);
      await popup.close();
    }));

  pageTest("the page's own fetch reaches the backend, and injected failures arrive", () =>
    withPage(async (page) => {
      // The page probes the backend as it starts: that probe must not take
      // the failures meant for this test's own requests.
      await page.waitForLoadState('networkidle');
      rig.backend.log.length = 0;
      rig.backend.failNext('/health', { status: 503, message: 'maintenance' });
      rig.backend.failNext('/health', 'drop');
      const probe = () =>
        page.evaluate(async (url) => {
          try {
            const response = await fetch(url);
            return { status: response.status, envelope: await response.json() };
          } catch (error) {
            return { failed: String(error) };
          }
        }, `${rig.backend.apiBase}/health`);
      assert.deepEqual(await probe(), { status: 503, envelope: { code: 503, message: 'maintenance' } });
      assert.ok('failed' in (await probe()));
      assert.deepEqual(await probe(), { status: 200, envelope: { code: 0, message: 'success', data: { status: 'ok' } } });
      assert.deepEqual(rig.backend.log.map((r) => `${r.method} ${r.path}`), Array(3).fill('GET /api/v1/health'));
    }));

  pageTest('a request that would leave loopback is stopped and reported', async () => {
    const page = await rig.browser.newPage();
    try {
      await page.goto(`${rig.site.origin}/index.html`);
      const outcome = await page.evaluate(() =>
        fetch('https://backend.example.com/api/v1/health').then(() => 'reached', () => 'stopped'),
      );
      assert.equal(outcome, 'stopped');
    } finally {
      await page.context().close();
    }
    assert.throws(() => rig.browser.assertNothingBlocked(page.context()), /backend\.example\.com/);
    rig.browser.assertNothingBlocked(page.context());
  });

  pageTest('the traffic page is markup with one inline script and loads nothing else', () =>
    withPage(async (page) => {
      assert.deepEqual(await page.evaluate(() => [...document.scripts].map((s) => s.src)), ['']);
      for (const id of ['w', 'ind', 'u', 'd']) {
        assert.equal(await page.locator(`#${id}`).count(), 1, `#${id}`);
      }
      assert.deepEqual(rig.site.requested, ['/traffic.html']);
    }, '/traffic.html'));

  pageTest('an unknown path answers the main page', () =>
    withPage(async (page) => {
      assert.equal(await page.title(), 'Aurelix');
    }, '/no/such/page'));
});
