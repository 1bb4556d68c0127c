// How long a page test waits for what the page, the browser or a fixture is
// expected to do. The bound is only there to end a test that hangs: every
// wait ends as soon as its condition holds, and a machine loaded to several
// times its cores takes many times the usual for a step.

/** The bound of every wait of the page tests, and Playwright's default. */
export const WAIT_MS = 30_000;

/**
 * Waits until a condition of the test's side holds (it may ask the page).
 * @param {() => boolean | Promise<boolean>} condition
 * @param {string} [what] said when it does not
 */
export async function until(condition, what = 'the condition') {
  const deadline = Date.now() + WAIT_MS;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`not within ${WAIT_MS / 1000} s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
