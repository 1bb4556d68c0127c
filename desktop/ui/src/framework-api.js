// The desktop program's window and shell operations live in modules of their
// own, loaded the first time one is needed; the loader keeps one copy.

/** @returns {Promise<typeof import('./framework/window.js')>} */
export function windowApi() {
  return import('./framework/window.js');
}

/** @returns {Promise<typeof import('./framework/shell.js')>} */
export function shellApi() {
  return import('./framework/shell.js');
}
