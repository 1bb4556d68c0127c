// The receipt upload (the shared image upload, without the request core's
// retry). The answer's URL is a path on the backend and passes the address
// check before anything uses it.
import { buildSettings } from '../../build-settings.js';
import { getApiBase } from '../../api/endpoints.js';
import { uploadFile, UnreadableUploadAnswer } from '../../api/upload.js';
import { checkedAddress } from '../../ui/page-rules.js';

/** How long an upload may take, answer included. */
export const UPLOAD_LIMIT_MS = 60_000;

/**
 * @typedef {{ ok: true, url: string, address: string }
 *   | { ok: false, reason: 'refused', message: string }
 *   | { ok: false, reason: 'network' }} UploadOutcome
 *   `url` as the backend gave it; `address` the checked address of it,
 *   below the API base for a path
 */

/**
 * The checked address of an uploaded file: a path goes behind the API base.
 * @param {string} url
 * @param {string} apiBase
 * @returns {string | null}
 */
export function uploadedAddress(url, apiBase) {
  const where = { apiBase, backendHost: buildSettings.backendHost };
  if (!url.startsWith('/') || url.startsWith('//')) return checkedAddress(url, where);
  const base = checkedAddress(apiBase, where);
  return base === null ? null : checkedAddress(`${base.replace(/\/+$/, '')}${url}`, where);
}

/**
 * Uploads a receipt; never fails.
 * @param {Blob} file
 * @param {number} [limitMs]
 * @returns {Promise<UploadOutcome>}
 */
export async function uploadReceipt(file, limitMs = UPLOAD_LIMIT_MS) {
  const apiBase = getApiBase();
  /** @type {any} */
  let answer = null;
  try {
    answer = await uploadFile(file, limitMs);
  } catch (error) {
    if (!(error instanceof UnreadableUploadAnswer)) {
      console.error('[Payment] receipt upload failed:', error instanceof Error ? error.message : String(error));
      return { ok: false, reason: 'network' };
    }
    // not an envelope: a refusal without a message
  }
  const message = typeof answer?.message === 'string' ? answer.message : '';
  const url = answer?.code === 0 && typeof answer?.data?.url === 'string' ? answer.data.url : '';
  const address = url === '' ? null : uploadedAddress(url, apiBase);
  if (address === null) return { ok: false, reason: 'refused', message: answer?.code === 0 ? '' : message };
  return { ok: true, url, address };
}
