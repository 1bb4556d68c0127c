// The built pages as the desktop program shows them: a stand-in bridge object
// is injected before the page's scripts run and answers every call.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';
import { callInPage, frameworkModulesLoaded } from '../support/pages.js';
import { loadProbeEnded } from '../support/start-up.js';

const DISCONNECTED = { state: 'disconnected', server_ip: '', protocol: '', connected_since: null, error_message: null };

/** @type {Record<string, import('../support/stand-in-program.js').CommandAnswer>} */
const ANSWERS = {
  singbox_status: () => DISCONNECTED,
  singbox_connect: (args) => ({ ...DISCONNECTED, state: 'connected', protocol: args.protocol ?? 'vless_reality' }),
  ovpn_connect: () => {
    throw 'Failed to read profile file: not found';
  },
  open_url: () => null,
  flush_dns: () => 'DNS cache flushed',
  'plugin:window|is_maximized': () => true,
};

/**
 * Waits (at most 10 s) for the page's one read of the service's state at
 * its start, so that the calls a test looks at are its own.
 * @param {{ calls: { cmd: string }[] }} program
 */
async function startReadsDone(program) {
  for (let i = 0; i < 200 && !program.calls.some((c) => c.cmd === 'vpn_status'); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe('pages inside the desktop program', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  /**
   * Opens the page and lets its backend address probe end first, so that
   * the body sees only its own calls.
   * @param {(page: import('playwright-core').Page, program: import('../support/page-rig.js').StandInProgram) => Promise<void>} body
   */
  const withDesktopPage = (body) =>
    rig.withPage(async (page, program) => {
      await loadProbeEnded(page);
      await startReadsDone(program);
      program.calls.length = 0;
      await body(page, program);
    }, { desktop: ANSWERS });

  pageTest('the page knows it runs in the desktop program; its address probe travels through the bridge', () =>
    rig.withPage(async (page, program) => {
      assert.equal(await page.getAttribute('#app', 'data-mode'), 'desktop');
      await loadProbeEnded(page);
      assert.ok(program.calls.length > 0);
      // Besides the probe only the settings page's read of launch at log-on
      // and the one read of the service's state.
      await startReadsDone(program);
      assert.deepEqual([...new Set(program.calls.map((c) => c.cmd))].sort(), ['native_http_request', 'plugin:autostart|is_enabled', 'vpn_status']);
      assert.equal(program.calls.filter((c) => c.cmd === 'vpn_status').length, 1);
      assert.deepEqual(frameworkModulesLoaded(rig.site.requested), ['/assets/core.js']);
    }, { desktop: ANSWERS }));

  pageTest('wrappers send their commands and hand answers and error texts back unchanged', () =>
    withDesktopPage(async (page, program) => {
      assert.deepEqual(await callInPage(page, 'singboxConnect', ['{"outbounds":[]}', undefined, 'hysteria2']), {
        ok: true,
        value: { ...DISCONNECTED, state: 'connected', protocol: 'hysteria2' },
      });
      assert.deepEqual(await callInPage(page, 'ovpnConnect', ['de-1.ovpn', '', '']), {
        ok: false,
        error: 'Failed to read profile file: not found',
        type: 'string',
      });
      assert.deepEqual(await callInPage(page, 'openUrl', ['https://example.com/get']), { ok: true, value: null });
      assert.deepEqual(await callInPage(page, 'invokeCommand', ['no_such_command']), {
        ok: false,
        error: 'Command no_such_command not found',
        type: 'string',
      });
      assert.deepEqual(program.calls, [
        { cmd: 'singbox_connect', args: { configJson: '{"outbounds":[]}', vpnMode: 'proxy', protocol: 'hysteria2' } },
        { cmd: 'ovpn_connect', args: { profileName: 'de-1.ovpn', username: null, password: null } },
        { cmd: 'open_url', args: { url: 'https://example.com/get' } },
        { cmd: 'no_such_command', args: {} },
      ]);
      // The command module came once, for the first call.
      assert.deepEqual(frameworkModulesLoaded(rig.site.requested), ['/assets/core.js']);
    }));

  pageTest("HTTP requests travel through the program's bridge; error statuses are answers", () =>
    withDesktopPage(async (page, program) => {
      rig.backend.log.length = 0;
      rig.backend.failNext('/health', { status: 500, message: 'down' });
      const health = `${rig.backend.apiBase}/health`;
      const failedProbe = await callInPage(page, 'httpRequest', [health, { timeout_ms: 5000 }]);
      const probe = await callInPage(page, 'httpRequest', [health]);
      assert.deepEqual(failedProbe, {
        ok: true,
        value: { status: 500, body: '{"code":500,"message":"down"}', headers: { 'content-type': 'application/json' } },
      });
      assert.deepEqual(probe.ok && JSON.parse(/** @type {{ body: string }} */ (probe.value).body), { code: 0, message: 'success', data: { status: 'ok' } });
      assert.deepEqual(program.calls.map((c) => c.args.input), [
        { method: 'GET', url: health, headers: null, body: null, timeout_ms: 5000 },
        { method: 'GET', url: health, headers: null, body: null, timeout_ms: null },
      ]);
      assert.deepEqual(rig.backend.log.map((r) => `${r.method} ${r.path}`), Array(2).fill('GET /api/v1/health'));
    }));

  pageTest('the title bar operations reach the window, loaded on first use', () =>
    withDesktopPage(async (page, program) => {
      const ops = ['startDragging', 'isMaximized', 'maximize', 'unmaximize', 'minimize', 'hide'];
      const outcomes = [];
      for (const op of ops) outcomes.push(await callInPage(page, `windowApi.${op}`));
      assert.deepEqual(outcomes.map((o) => o.ok), Array(6).fill(true));
      assert.deepEqual(outcomes[1], { ok: true, value: true });
      assert.deepEqual(program.calls, [
        'start_dragging', 'is_maximized', 'maximize', 'unmaximize', 'minimize', 'hide',
      ].map((op) => ({ cmd: `plugin:window|${op}`, args: {} })));
      assert.deepEqual(frameworkModulesLoaded(rig.site.requested).sort(), ['/assets/core.js', '/assets/window.js']);
    }));

  pageTest('the shell opens allowed addresses only and cannot run programs', () =>
    withDesktopPage(async (page, program) => {
      assert.deepEqual(await callInPage(page, 'shellApi.open', ['mailto:support@example.com']), { ok: true, value: undefined });
      const refusedHere = await callInPage(page, 'shellApi.open', ['file:///C:/Windows/win.ini']);
      assert.equal(refusedHere.ok, false);
      const refusedByProgram = await callInPage(page, 'shellApi.execute', ['nslookup', ['vpn.example.com']]);
      assert.deepEqual(refusedByProgram, { ok: false, error: 'plugin:shell|execute not allowed', type: 'string' });
      assert.deepEqual(program.calls.map((c) => c.cmd), ['plugin:shell|open', 'plugin:shell|execute']);
      assert.deepEqual(program.calls[0].args, { path: 'mailto:support@example.com' });
    }));
});
