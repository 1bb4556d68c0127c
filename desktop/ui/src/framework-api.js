// The desktop program's window, shell and protected-store operations live in
// modules of their own, loaded the first time one is needed; the loader keeps
// one copy.

/** @returns {Promise<typeof import('./framework/window.js')>} */
export function windowApi() {
  return import('./framework/window.js');
}

/** @returns {Promise<typeof import('./framework/shell.js')>} */
export function shellApi() {
  return import('./framework/shell.js');
}

/** @returns {Promise<typeof import('./framework/secrets.js')>} */
export function secretsApi() {
  return import('./framework/secrets.js');
}
