// The traffic widget page as the widget window shows it: 110 × 40 pixels,
// its texts and classes rewritten by the traffic updater's script, which
// leaves what did not change untouched.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { PAGE_LANES, pageTest, startPageRig } from '../support/page-rig.js';

/**
 * The traffic updater's script: fixed pieces around the two texts and the
 * mode word.
 * @param {string} up @param {string} down @param {'net' | 'vpn'} mode
 */
const updateScript = (up, down, mode) =>
  `try{document.getElementById('u').textContent='${up}';document.getElementById('d').textContent='${down}';` +
  `document.getElementById('w').className='widget ${mode}';document.getElementById('ind').className='indicator ${mode}';}catch(e){}`;

/** @param {import('playwright-core').Page} page */
const look = (page) =>
  page.evaluate(() => {
    const css = (/** @type {string} */ selector) => getComputedStyle(/** @type {Element} */ (document.querySelector(selector)));
    return {
      u: document.getElementById('u')?.textContent,
      d: document.getElementById('d')?.textContent,
      w: document.getElementById('w')?.className,
      ind: document.getElementById('ind')?.className,
      upArrow: css('.row.up .arrow').color,
      downArrow: css('.row.down .arrow').color,
      speed: css('#u').color,
      bar: css('#ind').backgroundImage,
    };
  });

const BLUE_BAR = 'linear-gradient(rgb(30, 136, 229), rgb(21, 101, 192))';
const GREEN_BAR = 'linear-gradient(rgb(67, 160, 71), rgb(46, 125, 50))';

describe('traffic widget page', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  before(async () => {
    rig = await startPageRig({ lanes: PAGE_LANES });
  });
  after(() => rig?.close());

  /**
   * @param {(page: import('playwright-core').Page) => Promise<void>} body
   * @param {'light' | 'dark'} [scheme]
   */
  const withWidget = (body, scheme = 'light') =>
    rig.withPage(async (page) => {
      await page.setViewportSize({ width: 110, height: 40 });
      await page.emulateMedia({ colorScheme: scheme });
      await body(page);
    }, { path: '/traffic.html' });

  pageTest('markup: the widget with its drag zone, mode bar and two lines', () =>
    withWidget(async (page) => {
      const shape = await page.evaluate(() => ({
        title: document.title,
        lang: document.documentElement.lang,
        standards: document.compatMode,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]')?.getAttribute('content'),
        styles: document.querySelectorAll('style').length,
        scripts: document.scripts.length,
        body: [...document.body.children].map((e) => `${e.id} ${e.className}`),
        children: [...(document.getElementById('w')?.children ?? [])].map((e) => [e.id, e.className, e.textContent]),
        spans: [...document.querySelectorAll('.row > *')].map((e) => [e.tagName, e.id, e.className]),
      }));
      assert.deepEqual(shape, {
        title: 'Traffic',
        lang: 'en',
        standards: 'CSS1Compat',
        charset: 'UTF-8',
        viewport: 'width=device-width, initial-scale=1.0',
        styles: 1,
        scripts: 1,
        body: ['w widget net', ' '],
        children: [
          ['', 'drag-zone', ''],
          ['ind', 'indicator net', ''],
          ['', 'row up', '▲0 B/s'],
          ['', 'row down', '▼0 B/s'],
        ],
        spans: [
          ['SPAN', '', 'arrow'],
          ['SPAN', 'u', 'speed'],
          ['SPAN', '', 'arrow'],
          ['SPAN', 'd', 'speed'],
        ],
      });
      assert.deepEqual(rig.site.requested, ['/traffic.html']);
    }));

  pageTest('the update script swaps texts, bar and arrow colours', () =>
    withWidget(async (page) => {
      assert.deepEqual(await look(page), {
        u: '0 B/s', d: '0 B/s', w: 'widget net', ind: 'indicator net',
        upArrow: 'rgb(46, 125, 50)', downArrow: 'rgb(21, 101, 192)', speed: 'rgb(0, 0, 0)', bar: BLUE_BAR,
      });
      await page.evaluate(updateScript('1.5 KB/s', '3.0 MB/s', 'vpn'));
      assert.deepEqual(await look(page), {
        u: '1.5 KB/s', d: '3.0 MB/s', w: 'widget vpn', ind: 'indicator vpn',
        upArrow: 'rgb(56, 142, 60)', downArrow: 'rgb(46, 125, 50)', speed: 'rgb(0, 0, 0)', bar: GREEN_BAR,
      });
      await page.evaluate(updateScript('0 B/s', '12 B/s', 'net'));
      assert.equal((await look(page)).upArrow, 'rgb(46, 125, 50)');
      assert.equal((await look(page)).bar, BLUE_BAR);
    }));

  pageTest('a pass with the same texts and mode changes nothing on the page; a new text changes only itself', () =>
    withWidget(async (page) => {
      await page.evaluate(() => {
        const changes = /** @type {string[]} */ ([]);
        /** @type {any} */ (window).__changes = changes;
        new MutationObserver((records) => {
          for (const r of records) changes.push(`${r.type} ${(r.target instanceof Element ? r.target : r.target.parentElement)?.id}`);
        }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      /** @returns {Promise<string[]>} the changes since the last call */
      const changes = () => page.evaluate(() => /** @type {any} */ (window).__changes.splice(0));
      await page.evaluate(updateScript('1.5 KB/s', '3.0 MB/s', 'vpn'));
      assert.deepEqual((await changes()).sort(), ['attributes ind', 'attributes w', 'childList d', 'childList u']);
      await page.evaluate(updateScript('1.5 KB/s', '3.0 MB/s', 'vpn'));
      assert.deepEqual(await changes(), []);
      await page.evaluate(updateScript('1.6 KB/s', '3.0 MB/s', 'vpn'));
      assert.deepEqual(await changes(), ['childList u']);
      assert.deepEqual(await look(page).then((l) => [l.u, l.d, l.w, l.ind]), ['1.6 KB/s', '3.0 MB/s', 'widget vpn', 'indicator vpn']);
    }));

  pageTest('under a dark scheme the texts turn white and the arrows lighter', () =>
    withWidget(async (page) => {
      const net = await look(page);
      assert.deepEqual([net.upArrow, net.downArrow, net.speed, net.bar],
        ['rgb(76, 175, 80)', 'rgb(33, 150, 243)', 'rgb(255, 255, 255)', BLUE_BAR]);
      await page.evaluate(updateScript('1 B/s', '2 B/s', 'vpn'));
      const vpn = await look(page);
      assert.deepEqual([vpn.upArrow, vpn.downArrow, vpn.speed, vpn.bar],
        ['rgb(129, 199, 132)', 'rgb(76, 175, 80)', 'rgb(255, 255, 255)', GREEN_BAR]);
    }, 'dark'));

  pageTest('layout: transparent, one line each, bar left of the arrows, drag zone under the lines', () =>
    withWidget(async (page) => {
      await page.evaluate(updateScript('999.9 MB/s', '1023.9 MB/s', 'vpn'));
      const box = await page.evaluate(() => {
        const rect = (/** @type {string} */ s) => /** @type {Element} */ (document.querySelector(s)).getBoundingClientRect();
        const css = (/** @type {string} */ s) => getComputedStyle(/** @type {Element} */ (document.querySelector(s)));
        return {
          html: css('html').backgroundColor,
          body: css('body').backgroundColor,
          widget: css('#w').backgroundColor,
          select: css('body').userSelect,
          cursor: css('body').cursor,
          overflow: css('body').overflow,
          w: rect('#w').toJSON(),
          ind: rect('#ind').toJSON(),
          drag: rect('.drag-zone').toJSON(),
          arrow: rect('.row.up .arrow').toJSON(),
          up: rect('#u').toJSON(),
          down: rect('#d').toJSON(),
          lineHeight: parseFloat(css('#u').lineHeight),
          zRow: css('.row').zIndex,
          zDrag: css('.drag-zone').zIndex,
          region: css('.drag-zone').getPropertyValue('-webkit-app-region'),
        };
      });
      assert.equal(box.html, 'rgba(0, 0, 0, 0)');
      assert.equal(box.body, 'rgba(0, 0, 0, 0)');
      assert.equal(box.widget, 'rgba(0, 0, 0, 0)');
      assert.equal(box.select, 'none');
      assert.equal(box.cursor, 'default');
      assert.equal(box.overflow, 'hidden');
      assert.deepEqual([box.w.width, box.w.height], [110, 40]);
      assert.deepEqual([box.ind.left, box.ind.width, box.ind.top, box.ind.bottom], [3, 2, 4, 36]);
      assert.deepEqual([box.drag.left, box.drag.top, box.drag.width, box.drag.height], [1, 1, 108, 38]);
      assert.ok(box.arrow.left > box.ind.right, 'the bar lies left of the arrows');
      assert.ok(box.up.height <= box.lineHeight + 1, 'a long upload text stays on one line');
      assert.ok(box.down.height <= box.lineHeight + 1, 'a long download text stays on one line');
      assert.ok(box.down.top >= box.up.bottom, 'download below upload');
      assert.deepEqual([box.zRow, box.zDrag, box.region], ['1', '0', 'drag']);
    }));

  pageTest('pointing at the widget shows a faint background and a dashed border', () =>
    withWidget(async (page) => {
      await page.hover('#w');
      await page.waitForFunction(() => getComputedStyle(/** @type {Element} */ (document.getElementById('w'))).backgroundColor === 'rgba(128, 128, 128, 0.15)');
      const border = await page.evaluate(() => {
        const css = getComputedStyle(/** @type {Element} */ (document.getElementById('w')));
        return [css.borderTopStyle, css.borderTopWidth];
      });
      assert.deepEqual(border, ['dashed', '1px']);
    }));

  pageTest('an update with a missing element stops silently at that element', () =>
    withWidget(async (page) => {
      await page.evaluate(() => document.getElementById('d')?.remove());
      await page.evaluate(updateScript('5 B/s', '6 B/s', 'vpn'));
      assert.deepEqual(await page.evaluate(() => [document.getElementById('u')?.textContent, document.getElementById('w')?.className]),
        ['5 B/s', 'widget net']);
    }));
});
