// Hostile texts for every view that shows backend or user text, and the
// checks that none of them did anything: no script ran, no markup or
// attribute was made from them, no address was followed. Page tests render a
// view with these in every text field, click every button it made, then call
// `assertNothingInjected`; the rig's guard fails any request off loopback.

/** Marker that a payload's script ran: set on the window with the payload's name. */
export const RAN = '__injectionRan';

/**
 * @param {string} name
 * @returns {string} script that records that it ran
 */
const mark = (name) => `(window.${RAN}=window.${RAN}||[]).push('${name}')`;

/** The payloads, by what they try. */
export const INJECTION_PAYLOADS = Object.freeze({
  markup: `<img src="/injected.png" onerror="${mark('markup')}">`,
  script: `</div><script>${mark('script')}</script>`,
  attribute: `"><svg onload="${mark('attribute')}"></svg><b x="`,
  quote: `' onmouseover='${mark('quote')}' autofocus onfocus='${mark('quote-focus')}' x='`,
  javascript: `javascript:${mark('javascript')}`,
  data: `data:text/html,<script>${mark('data')}</script>`,
  cssUrl: `x); background-image: url(https://injected.example/leak.png); --x: (`,
  cssBreak: `</style><style>body{background:url(https://injected.example/css.png)}</style>`,
});

/** Every payload, one after the other, for a single text field. */
export const ALL_PAYLOADS = Object.values(INJECTION_PAYLOADS).join(' ');

/**
 * Clicks every button in a part of the page, enabled or not, as a user
 * could: the page's own listeners run, nothing else.
 * @param {import('playwright-core').Page} page
 * @param {string} selector of the part
 * @returns {Promise<number>} how many were clicked
 */
export async function clickEveryButton(page, selector) {
  return page.evaluate((root) => {
    const buttons = [...document.querySelectorAll(`${root} button, ${root} [role="button"], ${root} a`)];
    for (const button of buttons) /** @type {HTMLElement} */ (button).click();
    return buttons.length;
  }, selector);
}

/**
 * That nothing of the payloads became script, markup, style or address in a
 * part of the page, and that no payload's script ran anywhere.
 * @param {import('playwright-core').Page} page
 * @param {string} selector of the part that showed them
 */
export async function assertNothingInjected(page, selector) {
  const found = await page.evaluate(([root, ran]) => {
    const problems = [];
    const scope = document.querySelector(root);
    if (!scope) return [`nothing matches ${root}`];
    for (const element of scope.querySelectorAll('*')) {
      const tag = element.tagName.toLowerCase();
      if (['script', 'style', 'svg', 'img', 'iframe', 'object', 'embed'].includes(tag)) problems.push(`element ${tag}`);
      for (const attribute of element.attributes) {
        const name = attribute.name.toLowerCase();
        const value = attribute.value.trim().toLowerCase();
        if (name.startsWith('on')) problems.push(`attribute ${name} on ${tag}`);
        if (['href', 'src', 'action', 'formaction'].includes(name) && /^(javascript|data):/.test(value)) problems.push(`${name}=${value.slice(0, 30)}`);
        if (name === 'style' && value.includes('url(')) problems.push(`style url on ${tag}`);
        if (!/^[a-z][a-z0-9-]*$/.test(name)) problems.push(`attribute name ${name}`);
      }
    }
    const marks = /** @type {any} */ (window)[ran];
    if (Array.isArray(marks) && marks.length > 0) problems.push(`scripts ran: ${marks.join(', ')}`);
    return problems;
  }, [selector, RAN]);
  if (found.length > 0) throw new Error(`payloads took effect in ${selector}: ${found.join('; ')}`);
}
