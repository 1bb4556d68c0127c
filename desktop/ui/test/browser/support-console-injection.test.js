// Hostile texts in every field of the operators' support console that comes
// from a customer or the backend: conversation labels and last messages,
// holders and operators present, messages, translations, language codes,
// recognised receipt fields, attachment and avatar addresses, the transfer
// list and the presence records. Every button the console made is clicked;
// nothing may become markup, script, style or address.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { consoleRig, openConsoleAsOperator, selectConversation, until } from '../support/console-page.js';
import { ALL_PAYLOADS, assertNothingInjected, clickEveryButton, INJECTION_PAYLOADS } from '../support/injection.js';
import { withFreshPage } from '../support/main-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

const payloads = Object.values(INJECTION_PAYLOADS);
/** @param {number} i */
const payload = (i) => payloads[i % payloads.length];

describe('support console: hostile texts', { concurrency: true }, () => {
  const context = consoleRig();

  pageTest('stay texts in the list, the thread, the receipt card, the transfer list and the presence line', () =>
    withFreshPage(context.rig, async (page) => {
      const { records, backend } = { records: context.records, backend: context.rig.backend };
      const hostileId = `u${payload(1)}`;
      records.conversations = [
        { user_id: hostileId, user_email: payload(0), user_nickname: payload(1), last_message: ALL_PAYLOADS, last_at: payload(2), unread_count: 1,
          support_status: payload(3), support_assigned_admin_id: 99, admin_nickname: payload(4), admin_email: payload(5),
          active_admins: payloads.map((p, i) => ({ nickname: p, email: payload(i + 1), is_typing: i % 2 === 0 })) },
        { user_id: 12, user_email: '', user_nickname: payload(6), last_message: payload(7), support_status: 'open', support_assigned_admin_id: null },
      ];
      const admin = { nickname: payload(2), email: payload(3), avatar_url: payload(4) };
      records.threads.set(hostileId, payloads.flatMap((p, i) => [
        { message_type: 'public', direction: 'user_to_admin', content: p, translated_text: payload(i + 1), language_code: payload(i + 2),
          attachment_url: payload(i + 3), created_at: payload(i + 4),
          ocr_result: JSON.stringify({ amount: payload(i + 5), bank_name: p, reference_code: payload(i + 6) }) },
        { message_type: 'public', direction: 'admin_to_user', content: p, translated_text: payload(i + 2), language_code: p,
          attachment_url: payload(i + 5), admin: { ...admin, avatar_url: p } },
        { message_type: 'internal', direction: 'admin_to_user', content: p, attachment_url: payload(i + 6), admin: { nickname: p, email: p, avatar_url: payload(i + 7) } },
      ]));
      records.payments.push(...payloads.map((p, i) => ({ id: `hostile-${i}`, user_id: p, user: { nickname: p, email: payload(i + 1) },
        amount_cents: p, currency: payload(i + 2), reference_code: payload(i + 6) })));
      records.adminsData = { admins: payloads.map((p, i) => ({ id: 100 + i, email: p, nickname: payload(i + 1) })) };
      records.morePresences = payloads.map((p, i) => ({ role: 'admin', nickname: p, email: payload(i + 1), is_typing: i % 2 === 1 }));
      /** @type {string[]} */
      const dialogs = [];
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.message());
        void dialog.dismiss();
      });

      await openConsoleAsOperator(page, backend);
      await page.click('#admin-support-convs .support-conv-item >> nth=0');
      await until(() => backend.log.some((r) => r.path.includes('/presence')), 'the presence report');
      await page.locator('#admin-support-messages .support-msg').first().waitFor();
      await page.waitForFunction(() => (document.getElementById('admin-support-viewing-admins')?.childElementCount ?? 0) > 3);
      await page.click('#admin-support-transfer-btn');
      await page.locator('#admin-support-transfer-dropdown .transfer-dropdown-item').first().waitFor();
      await clickEveryButton(page, '#support-admin-container');
      await until(() => dialogs.length > 0, 'a match confirmation');
      await settle(page);
      // The parts the console fills (the markup's own send icon is outside them).
      for (const part of ['#admin-support-convs', '.admin-support-chat-head', '#admin-support-messages', '#toast-container']) {
        await assertNothingInjected(page, part);
      }
      assert.ok(dialogs.some((text) => text.includes(payload(6))), 'the confirmation showed a hostile code as text');

      // Clicking every button left the last filter on: back to all.
      await page.click('#support-admin-container .support-filter-btn[data-filter="all"]');
      await selectConversation(page, backend, 12);
      await assertNothingInjected(page, '#admin-support-convs');
      await assertNothingInjected(page, '.admin-support-chat-head');
    }));
});
