// The support console's decisions from the backend's records, as tables:
// filters, badges and headers by holder and state, operator names and
// initials, and the transfer targets.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  headerState,
  initials,
  operatorName,
  passesFilter,
  statusBadge,
  transferTargets,
} from '../../src/features/support-console/rules.js';

const ME = 50;
/** @param {Record<string, unknown>} fields */
const conversation = (fields) => /** @type {import('../../src/features/support-console/rules.js').Conversation} */ ({ user_id: 1, ...fields });

const CONVERSATIONS = {
  mine: conversation({ support_status: 'assigned', support_assigned_admin_id: 50, admin_nickname: 'Olga' }),
  mineAsText: conversation({ support_status: 'assigned', support_assigned_admin_id: '50' }),
  other: conversation({ support_status: 'assigned', support_assigned_admin_id: 51, admin_nickname: 'Max', admin_email: 'max@example.com' }),
  otherByEmail: conversation({ support_status: 'assigned', support_assigned_admin_id: 51, admin_email: 'max@example.com' }),
  otherNameless: conversation({ support_status: 'assigned', support_assigned_admin_id: 51 }),
  nobody: conversation({ support_status: 'open', support_assigned_admin_id: null }),
  nobodyEmpty: conversation({ support_status: 'open', support_assigned_admin_id: '' }),
  unassignedHeld: conversation({ support_status: 'unassigned', support_assigned_admin_id: 51 }),
  closedMine: conversation({ support_status: 'closed', support_assigned_admin_id: 50 }),
  closedNobody: conversation({ support_status: 'closed' }),
};

describe('filters', () => {
  const shown = (/** @type {string} */ filter) =>
    Object.entries(CONVERSATIONS).filter(([, c]) => passesFilter(c, filter, ME)).map(([name]) => name);
  const cases = [
    ['all', Object.keys(CONVERSATIONS)],
    ['unassigned', ['nobody', 'nobodyEmpty', 'unassignedHeld']],
    ['me', ['mine', 'mineAsText', 'closedMine']],
    ['closed', ['closedMine', 'closedNobody']],
    ['an unknown filter', Object.keys(CONVERSATIONS)],
  ];
  for (const [filter, expected] of cases) test(String(filter), () => assert.deepEqual(shown(String(filter)), expected));
});

describe('badges and headers', () => {
  const cases = [
    ['mine', 'Assigned: Me', 'assigned me', 'Assigned to Me', null, true],
    ['other', 'Assigned: Max', 'assigned', 'Assigned to Max', 'Take Over', false],
    ['otherByEmail', 'Assigned: max@example.com', 'assigned', 'Assigned to max@example.com', 'Take Over', false],
    ['otherNameless', 'Assigned: Admin', 'assigned', 'Assigned to Admin', 'Take Over', false],
    ['nobody', 'New', 'unassigned', 'Unassigned', 'Claim', false],
    ['nobodyEmpty', 'New', 'unassigned', 'Unassigned', 'Claim', false],
    ['closedMine', 'Closed', 'closed', 'Closed', null, false],
  ];
  for (const [name, badge, classes, info, claim, close] of cases) {
    test(String(name), () => {
      const record = CONVERSATIONS[/** @type {keyof typeof CONVERSATIONS} */ (name)];
      assert.deepEqual(statusBadge(record, ME), { text: badge, classes });
      const header = headerState(record, ME);
      assert.deepEqual([header?.info, header?.claim, header?.transfer, header?.close], [info, claim, name !== 'closedMine', close]);
    });
  }
  test('nothing selected', () => assert.equal(headerState(undefined, ME), null));
  test('no signed-in id holds nothing', () => assert.equal(statusBadge(CONVERSATIONS.nobodyEmpty, undefined).text, 'New'));
});

describe('operator names and initials', () => {
  const cases = [
    [{ nickname: 'Max Power Smith' }, 'Max Power Smith', 'MS'],
    [{ nickname: 'olga' }, 'olga', 'OL'],
    [{ nickname: '', email: 'nina.k@example.com' }, 'nina.k', 'NI'],
    [{ email: '@example.com' }, 'Admin', 'AD'],
    [null, 'Admin', 'AD'],
    [{ nickname: 'Đức Anh' }, 'Đức Anh', 'ĐA'],
    [{ nickname: '😀x' }, '😀x', '😀X'],
  ];
  for (const [operator, name, letters] of cases) {
    test(`${JSON.stringify(operator)}`, () => {
      assert.equal(operatorName(/** @type {any} */ (operator), 'Admin'), name);
      assert.equal(initials(String(name)), letters);
    });
  }
});

describe('transfer targets', () => {
  const operators = [
    { id: 50, email: 'olga@example.com' },
    { id: 51, email: 'max@example.com' },
    { id: 52, email: 'nina@example.com' },
    { id: 53, email: '' },
  ];
  const emails = (/** @type {any} */ c) => transferTargets(operators, c).map((o) => o.email);
  test('the holder by id is left out', () => assert.deepEqual(emails(CONVERSATIONS.other), ['olga@example.com', 'nina@example.com']));
  test('the holder by e-mail is left out', () =>
    assert.deepEqual(emails(conversation({ support_assigned_admin_id: 99, admin_email: 'nina@example.com' })), ['olga@example.com', 'max@example.com']));
  test('without a holder every operator with an address', () =>
    assert.deepEqual(emails(CONVERSATIONS.nobody), ['olga@example.com', 'max@example.com', 'nina@example.com']));
});
