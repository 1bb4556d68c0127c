// Uploads of images (payment receipts, support attachments) to the backend's
// receipt store. They go straight to the API base with the page's own fetch,
// in the desktop program too: the program's HTTP bridge carries text bodies
// only.
import { getApiBase } from './endpoints.js';
import { getAuthToken } from './request.js';

/** The upload was answered, but not with a JSON object (a proxy's page, say). */
export class UnreadableUploadAnswer extends Error {}

/** Path of the upload under the API base. */
export const UPLOAD_PATH = '/receipt-upload';

/**
 * Uploads one file as the multipart field "file", with the bearer token when
 * one is set.
 * @param {Blob} file
 * @param {number} limitMs for the whole exchange, answer included; past it
 *   the upload is aborted and fails
 * @returns {Promise<import('./request.js').ApiEnvelope>} the backend's envelope,
 *   whatever the HTTP status; `data.url` holds the stored file's address on
 *   success. Rejects on a transport failure, on the time limit and on an
 *   answer that is not a JSON object (`UnreadableUploadAnswer`).
 */
export async function uploadFile(file, limitMs) {
  const form = new FormData();
  form.append('file', file);
  /** @type {Record<string, string>} */
  const headers = {};
  const token = getAuthToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(`upload not answered within ${limitMs} ms`)), limitMs);
  try {
    const response = await fetch(`${getApiBase()}${UPLOAD_PATH}`, { method: 'POST', headers, body: form, signal: controller.signal });
    const text = await response.text();
    let envelope = null;
    try {
      envelope = JSON.parse(text);
    } catch {
      // handled below with every other answer that is not an object
    }
    if (typeof envelope !== 'object' || envelope === null || Array.isArray(envelope)) {
      throw new UnreadableUploadAnswer('upload answer is not a JSON object');
    }
    return envelope;
  } finally {
    clearTimeout(timer);
  }
}
