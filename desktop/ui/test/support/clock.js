// A page's fake clock, paused: its timers fire only when the test moves it.

/** How far before the pause the clock is installed: the two calls may be far apart on a busy machine. */
const INSTALL_LEAD_MS = 10_000;

/**
 * Installs the fake clock of a page or of a whole browser context and stops
 * it at `at`. Installed at `at` itself, the clock would already have moved
 * on by the time of the pause, which may not lie in the past.
 * @param {import('playwright-core').Clock} clock `page.clock` or `context.clock`
 * @param {Date} at
 */
export async function pauseClockAt(clock, at) {
  await clock.install({ time: new Date(at.getTime() - INSTALL_LEAD_MS) });
  await clock.pauseAt(at);
}
