/*
 * Builds the asset table the display test's host serves: an index page that loads a module script,
 * the script that runs the bridge checks from the top frame, and a frame page used both as a
 * same-origin iframe and as the plain window's page. Every check ends in a report call through the
 * bridge, and the host prints each one as a REPORT line. Subframes cannot call the bridge, so they
 * post their results to the parent, whose message listener relays them. The checks run in order
 * and end with a navigation attempt; its report, one second later, is followed by done, the line
 * the test waits for.
 */
#include "test_assets.h"

namespace quillon::framework::testing {

namespace {

// The blue body and yellow box give the screenshot more than one colour. The iframe loads
// frame.html from the same origin, so it is the same-origin subframe that must get no bridge.
constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Framework Test</title>
<style>
  body { margin: 0; background: #2b6cb0; color: #fff; font: 24px sans-serif; }
  .box { width: 220px; height: 140px; background: #f6e05e; margin: 24px; }
  iframe { width: 120px; height: 60px; border: 0; }
</style>
<script type="module" src="./assets/app.js"></script>
</head><body>
<h1>Bridge</h1><div class="box"></div>
<iframe id="same" src="frame.html"></iframe>
</body></html>
)HTML";

// Checks run by the top frame; each result goes back through the bridge
// itself, so a broken bridge shows as a missing report.
constexpr std::string_view kAppJs = R"JS(
const bridge = window.__QUILLON__;
const report = (name, ok, detail) =>
  bridge.invoke('report', { name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });

window.addEventListener('message', (event) => {
  let m;
  try { m = JSON.parse(event.data); } catch (e) { return; }
  report(m.name, m.ok, m.detail);
});

const frameScript = `
  const post = (name, ok, detail) => parent.postMessage(JSON.stringify({ name, ok, detail }), '*');
  let detail = typeof window.__QUILLON__;
  let ok = typeof window.__QUILLON__ === 'undefined';
  try { parent.__QUILLON__.invoke('echo', {}); ok = false; detail += ' parent bridge reachable'; }
  catch (e) { detail += ' ' + e.name; }
  try { parent.dispatchEvent(new CustomEvent('__quillon_request', { detail: '{"id":99,"cmd":"echo"}' })); ok = false; detail += ' parent events reachable'; }
  catch (e) { detail += ' ' + e.name; }
  post('sandboxed_frame', ok, detail);
  const started = Date.now();
  const wait = () => {
    const probe = document.documentElement.getAttribute('data-probe');
    if (probe) {
      const answer = JSON.parse(probe);
      post('sandboxed_probe', answer.ok === false && /refused/.test(answer.error), probe);
    } else if (Date.now() - started < 5000) setTimeout(wait, 50);
    else post('sandboxed_probe', false, 'no probe answer');
  };
  wait();
`;

async function run() {
  try {
    const v = await bridge.invoke('echo', { a: 1, text: 'h\u00e9' });
    report('echo', v.args.a === 1 && v.args.text === 'h\u00e9' && v.label === 'main' && v.origin === 'quillon://app',
           JSON.stringify(v));
  } catch (e) { report('echo', false, e); }

  try {
    const lates = await Promise.all([1, 2, 3].map((n) => bridge.invoke('late_echo', { n })));
    report('late', JSON.stringify(lates) === '[2,4,6]', JSON.stringify(lates));
  } catch (e) { report('late', false, e); }

  try { await bridge.invoke('nope'); report('unknown', false, 'answered'); }
  catch (e) { report('unknown', e === 'Command nope not found', e); }

  try { await bridge.invoke('plugin:window|hide', {}); report('plugin_refused', false, 'answered'); }
  catch (e) { report('plugin_refused', /not allowed/.test(e), e); }

  try { const visible = await bridge.invoke('plugin:window|is_visible', {}); report('plugin_granted', visible === true, visible); }
  catch (e) { report('plugin_granted', false, e); }

  let evalBlocked = false;
  try { eval('1'); } catch (e) { evalBlocked = true; }
  report('csp', evalBlocked, 'eval blocked: ' + evalBlocked);

  const handlers = window.webkit && window.webkit.messageHandlers;
  report('page_world', !(handlers && handlers.quillon_invoke), typeof window.webkit);

  let frozen = false;
  try { window.__QUILLON__ = null; frozen = window.__QUILLON__ === bridge; } catch (e) { frozen = true; }
  report('bridge_fixed', frozen && Object.isFrozen(bridge), '');

  const sandboxed = document.createElement('iframe');
  sandboxed.sandbox = 'allow-scripts';
  sandboxed.srcdoc = '<script>' + frameScript + '<\/script>';
  document.body.appendChild(sandboxed);

  const opened = window.open('quillon://app/index.html');
  report('window_open', opened === null, String(opened));

  setTimeout(() => {
    location.href = 'http://127.0.0.1:9/away';
    setTimeout(() => {
      report('navigation_refused', location.href.startsWith('quillon://app/'), location.href);
      report('done', true, '');
    }, 1000);
  }, 1500);
}
run();
)JS";

// The same-origin subframe must see neither the bridge object nor the quillon_invoke handler in
// its page world. It then polls the data-probe attribute every 50 ms for up to five seconds. The
// host's subframe probe sets that attribute with the program's answer, which must carry ok false
// and an error mentioning refused.
constexpr std::string_view kFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
  const post = (name, ok, detail) => parent.postMessage(JSON.stringify({ name, ok, detail }), '*');
  const handlers = window.webkit && window.webkit.messageHandlers;
  post('same_origin_frame', typeof window.__QUILLON__ === 'undefined' && !(handlers && handlers.quillon_invoke),
       typeof window.__QUILLON__);
  const started = Date.now();
  const wait = () => {
    const probe = document.documentElement.getAttribute('data-probe');
    if (probe) {
      const answer = JSON.parse(probe);
      post('same_origin_probe', answer.ok === false && /refused/.test(answer.error), probe);
    } else if (Date.now() - started < 5000) setTimeout(wait, 50);
    else post('same_origin_probe', false, 'no probe answer');
  };
  wait();
</script>
</body></html>
)HTML";

}  // namespace

// Paths start with a slash, as resolve's fallbacks name them, so the page's ./assets/app.js and
// frame.html requests land on these entries, and the request / lands on /index.html.
AssetTable test_asset_table() {
  return AssetTable({{"/index.html", "text/html", asset_bytes(kIndex)},
                     {"/assets/app.js", "text/javascript", asset_bytes(kAppJs)},
                     {"/frame.html", "text/html", asset_bytes(kFrame)}});
}

}  // namespace quillon::framework::testing
