// Decorative motion rests while nobody can see the page: the root element
// carries `page-hidden` while the window is hidden or minimised, and the
// style sheet pauses every animation under it.

/**
 * Keeps the `page-hidden` class of the root element in step with the
 * document's visibility.
 * @param {Document} [doc]
 */
export function watchPageVisibility(doc = document) {
  const apply = () => doc.documentElement.classList.toggle('page-hidden', doc.hidden);
  doc.addEventListener('visibilitychange', apply);
  apply();
}
