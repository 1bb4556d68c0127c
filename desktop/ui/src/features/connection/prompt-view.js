// The password prompt on the page: the modal `sudo-modal` of the markup.
// Handlers are attached while it is open and removed when it closes, so a
// closed prompt answers no key and no click.

/** @typedef {import('./elevation.js').PromptView} PromptView */
/** @typedef {import('./elevation.js').PromptHandlers} PromptHandlers */

export const SUBMIT_TEXT = 'Authenticate & Connect';
/** The input gets the focus this long after the prompt shows, once it is laid out. */
export const FOCUS_DELAY_MS = 100;

/**
 * @param {Document} doc
 * @returns {PromptView}
 */
export function createPromptView(doc = document) {
  const element = (/** @type {string} */ id) => doc.getElementById(id);
  const input = () => /** @type {HTMLInputElement | null} */ (element('sudo-password-input'));
  const button = () => /** @type {HTMLButtonElement | null} */ (element('sudo-submit-btn'));
  /** @type {(() => void) | null} */
  let detach = null;

  /** @param {string} text */
  function setButtonText(text) {
    const label = element('sudo-submit-text');
    if (label) label.textContent = text;
  }

  /** @param {string | undefined} message */
  function setError(message) {
    const error = element('sudo-error');
    if (!error) return;
    error.textContent = message ?? '';
    error.style.display = message === undefined ? 'none' : 'block';
  }

  function emptyInput() {
    const box = input();
    if (box) box.value = '';
  }

  /** @param {PromptHandlers} handlers */
  function attach(handlers) {
    detach?.();
    const submit = () => handlers.submit(input()?.value ?? '');
    /** @param {KeyboardEvent} event */
    const onKey = (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        submit();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        handlers.cancel();
      }
    };
    const onCancel = () => handlers.cancel();
    const box = input();
    const submitButton = button();
    const closeButton = element('sudo-modal-close');
    box?.addEventListener('keydown', onKey);
    submitButton?.addEventListener('click', submit);
    closeButton?.addEventListener('click', onCancel);
    detach = () => {
      box?.removeEventListener('keydown', onKey);
      submitButton?.removeEventListener('click', submit);
      closeButton?.removeEventListener('click', onCancel);
      detach = null;
    };
  }

  return {
    open(handlers, errorMessage) {
      emptyInput();
      setError(errorMessage);
      const submitButton = button();
      if (submitButton) submitButton.disabled = false;
      setButtonText(SUBMIT_TEXT);
      const modal = element('sudo-modal');
      if (modal) modal.style.display = 'flex';
      attach(handlers);
      setTimeout(() => input()?.focus(), FOCUS_DELAY_MS);
    },
    showError(message) {
      setError(message);
    },
    busy(text) {
      const submitButton = button();
      if (submitButton) submitButton.disabled = true;
      setButtonText(text);
      setError(undefined);
      emptyInput();
    },
    close() {
      detach?.();
      const modal = element('sudo-modal');
      if (modal) modal.style.display = 'none';
      emptyInput();
    },
  };
}
