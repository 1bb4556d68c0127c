// The bank card of the SWIFT transfer: six values that are settings of the
// build (VITE_QUILLON_BANK_NAME, _BANK_SWIFT, _BANK_ACCOUNT, _BANK_HOLDER,
// _BANK_COUNTRY, _BANK_CURRENCIES). A build that sets none shows "—": the
// page never makes up an account to send money to.

/**
 * @typedef {object} BankDetails
 * @property {string} bank
 * @property {string} swift bank identifier code
 * @property {string} account account number
 * @property {string} holder account holder
 * @property {string} country
 * @property {string} currencies accepted currencies
 */

const UNSET = '—';

/**
 * @param {Partial<Record<keyof BankDetails, string | undefined>>} env
 * @returns {BankDetails}
 */
export function readBankDetails(env) {
  const value = (/** @type {string | undefined} */ text) => (text !== undefined && String(text).trim() !== '' ? String(text).trim() : UNSET);
  return {
    bank: value(env.bank),
    swift: value(env.swift),
    account: value(env.account),
    holder: value(env.holder),
    country: value(env.country),
    currencies: value(env.currencies),
  };
}

/** @type {Readonly<BankDetails>} */
export const bankDetails = Object.freeze(
  readBankDetails({
    bank: import.meta.env?.VITE_QUILLON_BANK_NAME,
    swift: import.meta.env?.VITE_QUILLON_BANK_SWIFT,
    account: import.meta.env?.VITE_QUILLON_BANK_ACCOUNT,
    holder: import.meta.env?.VITE_QUILLON_BANK_HOLDER,
    country: import.meta.env?.VITE_QUILLON_BANK_COUNTRY,
    currencies: import.meta.env?.VITE_QUILLON_BANK_CURRENCIES,
  }),
);

/**
 * The card's rows: label and value, in order.
 * @param {BankDetails} details
 * @returns {[string, string][]}
 */
export function bankRows(details) {
  return [
    ['🏦 Bank', details.bank],
    ['🔑 SWIFT', details.swift],
    ['📋 Account', details.account],
    ['👤 Name', details.holder],
    ['🌍 Country', details.country],
    ['💱 Currencies', details.currencies],
  ];
}
