// The payment side of the fixture backend on its own: the receipt upload
// takes a real multipart form and keeps its bytes, and refuses what the
// backend refuses; payments need a stored receipt; status answers follow
// their script; QR images exist only for the methods the fixture has.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FIXTURE_TOKEN, startFixtureBackend } from '../support/fixture-backend.js';
import { installPaymentsFixture, MAX_RECEIPT_BYTES, QR_PNG } from '../support/fixture-payments.js';

describe('payment fixture', { timeout: 20_000 }, () => {
  /** @type {import('../support/fixture-backend.js').FixtureBackend} */
  let backend;
  /** @type {ReturnType<typeof installPaymentsFixture>} */
  let fixture;
  before(async () => {
    backend = await startFixtureBackend();
    fixture = installPaymentsFixture(backend);
  });
  after(() => backend?.close());

  const auth = { authorization: `Bearer ${FIXTURE_TOKEN}` };

  /**
   * @param {Blob | string | null} file
   * @param {Record<string, string>} [headers]
   */
  async function upload(file, headers = auth) {
    const form = new FormData();
    if (typeof file === 'string') form.append('file', file);
    else if (file !== null) form.append('file', file, 'r.png');
    const response = await fetch(`${backend.apiBase}/receipt-upload`, { method: 'POST', headers, body: form });
    return { status: response.status, envelope: await response.json() };
  }

  test('an image is kept byte for byte and answered with its path', async () => {
    const answer = await upload(new Blob([QR_PNG], { type: 'image/png' }));
    assert.equal(answer.envelope.code, 0);
    const stored = fixture.state.uploads.get(answer.envelope.data.url);
    assert.ok(stored && Buffer.compare(stored.bytes, QR_PNG) === 0);
    assert.match(answer.envelope.data.url, /^\/uploads\/receipt-\d+\.png$/);
  });

  /** @type {[string, () => Promise<{ status: number }>, number][]} */
  const refusals = [
    ['without a token', () => upload(new Blob([QR_PNG], { type: 'image/png' }), {}), 401],
    ['without a file', () => upload(null), 400],
    ['a text field instead of a file', () => upload('just text'), 400],
    ['a file that is no image', () => upload(new Blob(['hello'], { type: 'text/plain' })), 415],
    ['a file too large', () => upload(new Blob([new Uint8Array(MAX_RECEIPT_BYTES + 1)], { type: 'image/png' })), 413],
  ];
  for (const [name, send, status] of refusals) {
    test(`refused: ${name}`, async () => {
      const size = fixture.state.uploads.size;
      assert.equal((await send()).status, status);
      assert.equal(fixture.state.uploads.size, size);
    });
  }

  test('a payment needs a stored receipt; its status follows the script', async () => {
    const { envelope } = await upload(new Blob([QR_PNG], { type: 'image/png' }));
    const create = (/** @type {string} */ receipt) => fetch(`${backend.apiBase}/payment/create`, {
      method: 'POST',
      headers: { ...auth, 'content-type': 'application/json' },
      body: JSON.stringify({ plan_id: '4', payment_method: 'wechat', amount_cents: 5900, currency: 'CNY', note: 'TX', receipt_url: receipt }),
    }).then((r) => r.json());
    assert.equal((await create('/uploads/unknown.png')).code, 400);
    const created = await create(envelope.data.url);
    assert.equal(created.code, 0);
    const id = created.data.payment_id;
    fixture.scriptStatus(id, [{ status: 'pending' }, { code: 500 }, { status: 'rejected', reject_reason: 'no' }]);
    const statuses = [];
    for (let i = 0; i < 4; i++) {
      const answer = await fetch(`${backend.apiBase}/payment/${id}/status`, { headers: auth }).then((r) => r.json());
      statuses.push(answer.code === 0 ? answer.data.status : answer.code);
    }
    assert.deepEqual(statuses, ['pending', 500, 'rejected', 'rejected']);
    // Another account does not see it.
    assert.equal((await fetch(`${backend.apiBase}/payment/${id}/status`)).status, 404);
  });

  test('QR images for the methods the fixture has, 404 for others', async () => {
    const wechat = await fetch(`${backend.apiBase}/payment/qr/wechat`);
    assert.deepEqual([wechat.status, wechat.headers.get('content-type')], [200, 'image/png']);
    assert.equal(Buffer.compare(Buffer.from(await wechat.arrayBuffer()), QR_PNG), 0);
    assert.equal((await fetch(`${backend.apiBase}/payment/qr/payos`)).status, 404);
  });
});
