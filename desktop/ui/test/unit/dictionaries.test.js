// Data checks over every dictionary: the English key set, keys known to
// English, the common keys in every language, the shipped key counts,
// placeholders and emoji kept, no markup, no text left in English.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import english from '../../src/i18n/en.js';
import { languageList, loadDictionary } from '../../src/i18n/index.js';

/** The English key set, by family. */
const ENGLISH_KEYS = {
  titlebar: 'disconnected connecting connected disconnecting',
  login: 'subtitle email_label email_placeholder password_label password_placeholder btn fill_required welcome_back failed register_title reg_name reg_email reg_phone reg_password reg_confirm reg_btn register_success register_failed password_min8 password_mismatch no_account register_link has_account login_link not_remembered',
  nav: 'vpn servers ai marketplace settings admin support',
  dashboard: 'tap_connect connecting connected disconnecting connect_btn disconnect_btn change_server advanced_settings upload download latency ip protocol total_traffic quality_good quality_fair quality_poor select_server_first connected_to disconnected no_config connection_failed not_responding downloading_config config_not_available download_config select_server',
  servers: 'title subtitle search ping_all pinging ping_done count latency load selected more_in_mode mode_openvpn mode_proxy_tun',
  ai: 'new_chat title ready models_desc input_placeholder switched no_conversations',
  settings: 'title logout logged_out vpn_title protocol protocol_auto_desc supported_protocols proto_vless proto_hysteria2 proto_wireguard proto_openvpn killswitch killswitch_desc killswitch_unavailable vpn_mode routing_mode routing_mode_desc mode_rule_label mode_global_label mode_rule mode_global dns dns_desc app_title autostart autostart_desc tray tray_desc autoconnect autoconnect_desc language theme theme_desc about_title version engine logs open_logs repair_title reload_servers reload_servers_desc flush_dns flush_dns_desc reset_network reset_network_desc check_ip_desc server_auto_switch no_server_found_for_mode api_unreachable network_error payment_history referral_title referral_code referral_desc copy_btn no_referrals clear_cache clear_cache_desc clear_btn referred ref_active reward_days edit_btn edit_profile nickname nickname_ph email_label change_password change_password_desc current_password current_pw_ph new_password new_pw_ph cancel_btn save_btn',
  theme: 'dark light system',
  toast: 'up_to_date browser_close disconnect_first win_access_denied admin_required rule_mode_unsupported routing_mode_auto_switch logs_dir openvpn_connect_not_found switching_mode switching_routing switching_server auto_repair_running auto_repair_done service_unreachable cache_cleared config_downloaded backend_offline_cached backend_offline_no_data no_plan_selected payment_submitted network_error referral_copied enter_current_pwd new_pwd_min8 no_changes profile_updated status_updated admin_role_updated password_reset user_deleted user_updated server_status_updated server_deleted sub_cancelled payment_approved payment_rejected',
  update: 'title changelog later upgrade subtitle_avail subtitle_current',
  quick: 'reload flush_dns check_ip reload_success flush_success your_ip reset_confirm reset_success',
  admin: 'title subtitle total_users active_subs online_servers active_conns monthly_revenue ai_tokens search_users loading no_users no_servers user_created server_created password_too_short',
  marketplace: 'title free month unlimited devices current_plan select_payment currency processing buy_now upgrade no_plan active_plan expires popular year global_servers support subtitle monthly yearly save_25 loading load_failed payment scan_qr qr_unavailable confirm_paid_btn confirm_hint payment_note_placeholder hint_wechat hint_alipay hint_vietqr bank_transfer_hint ref_label ref_placeholder ref_required receipt_label upload_receipt receipt_required uploading submitting payment_confirmation plan amount ref_code note receipt_attached checkout_failed',
  support: 'welcome welcome_desc send_failed title subtitle input_placeholder you admin show_original show_translation',
  health: 'checking_system checking_api api_ok api_error',
  payment: 'pending completed rejected no_records auto_verified',
};

/** Keys that every language translates. */
const COMMON_KEYS = `titlebar.disconnected titlebar.connecting titlebar.connected login.subtitle login.email_label
login.password_label login.btn nav.vpn nav.servers nav.ai nav.settings dashboard.tap_connect dashboard.connect_btn
dashboard.disconnect_btn servers.title servers.search ai.new_chat ai.title settings.title settings.logout
settings.language settings.theme settings.theme_desc theme.dark theme.light theme.system settings.about_title
settings.version settings.server_auto_switch settings.api_unreachable settings.network_error marketplace.buy_now
marketplace.no_plan marketplace.active_plan marketplace.expires marketplace.popular marketplace.year
marketplace.global_servers marketplace.support marketplace.subtitle marketplace.monthly marketplace.yearly
marketplace.save_25 marketplace.loading marketplace.load_failed marketplace.payment marketplace.scan_qr
marketplace.qr_unavailable marketplace.checkout_failed support.welcome support.welcome_desc support.send_failed
support.title support.subtitle support.input_placeholder support.you support.admin`.split(/\s+/);

/**
 * The number of keys each shipped dictionary translates, at the least.
 * @type {Record<string, number>}
 */
const KEY_COUNTS = {
  'zh-CN': 278, 'zh-TW': 220, vi: 290, ja: 150, ko: 145, es: 118, fr: 118, de: 118, pt: 116, ru: 116,
  ar: 113, hi: 84, th: 82, id: 82, ms: 64, it: 81, nl: 64, pl: 64, tr: 64, uk: 64, sv: 59,
  da: 57, fi: 57, no: 57, cs: 57, ro: 57, hu: 57, el: 57, he: 58, bg: 133,
};

/**
 * Texts that are rightly the same as the English one: the word is the same
 * in that language. Key, then the languages that write it so.
 * @type {Record<string, string[]>}
 */
const SAME_AS_ENGLISH = {
  'login.password_label': ['it'],
  'login.reg_password': ['it'],
  'login.reg_email': ['vi'],
  'nav.servers': ['nl'],
  'servers.title': ['nl'],
  'nav.support': ['nl', 'sv', 'de'],
  'dashboard.upload': ['de'],
  'dashboard.download': ['de'],
  'support.title': ['nl', 'sv', 'da', 'de'],
  'support.admin': ['nl', 'sv', 'da', 'de'],
  'theme.system': ['sv', 'da', 'no', 'de'],
  'settings.version': ['sv', 'da', 'fr', 'de'],
  'settings.email_label': ['vi'],
  'marketplace.popular': ['ms', 'ro', 'es', 'pt'],
};

/** @param {string} text */
const emoji = (text) => text.match(/\p{Extended_Pictographic}/gu) ?? [];

/** @param {string} text */
const placeholders = (text) => (text.match(/\{[a-z_]+\}/g) ?? []).sort();

/** English texts that are quoted word for word elsewhere in the page's behaviour. */
const FIXED_ENGLISH = {
  'login.subtitle': 'Secure · Fast · AI Powered',
  'nav.vpn': 'Secure Connection',
  'nav.support': '💬 Support',
  'titlebar.connecting': 'Connecting...',
  'servers.more_in_mode': '+ {count} more servers in {mode} mode',
  'settings.mode_rule': '📋 Rule Mode',
  'toast.logs_dir': '[Demo] Logs: ~/.quillon/logs/',
  'toast.browser_close': 'Cannot close window in browser mode',
  'toast.cache_cleared': 'Cache cleared. Please sign in again.',
  'quick.reset_confirm': 'Reset network? This will stop all tunnel processes and restore internet.',
  'update.subtitle_current': 'is available. You have',
  'payment.rejected': '❌ Rejected',
};

describe('dictionaries', () => {
  test('English holds exactly the key set: 295 keys in 16 families', () => {
    const expected = Object.entries(ENGLISH_KEYS).flatMap(([family, names]) => names.split(' ').map((name) => `${family}.${name}`));
    assert.equal(expected.length, 295);
    assert.deepEqual(Object.keys(english).sort(), expected.sort());
  });

  test('English texts quoted elsewhere are word for word', () => {
    for (const [key, text] of Object.entries(FIXED_ENGLISH)) assert.equal(english[key], text, key);
  });

  test('every key is a family, a dot and an entry in lower case with underscores', () => {
    for (const key of Object.keys(english)) assert.match(key, /^[a-z]+\.[a-z0-9_]+$/);
  });

  for (const language of languageList) {
    test(`${language.code}: known keys, common keys, key count, kept placeholders and emoji, no markup, no English left`, async () => {
      const dictionary = await loadDictionary(language.code);
      for (const [key, text] of Object.entries(dictionary)) {
        assert.ok(Object.hasOwn(english, key), `${key} is not an English key`);
        assert.equal(typeof text, 'string', key);
        assert.notEqual(text.trim(), '', `${key} is empty`);
        assert.deepEqual(placeholders(text), placeholders(english[key]), `${key} placeholders`);
        assert.deepEqual(emoji(text).sort(), emoji(english[key]).sort(), `${key} emoji`);
        if (/^\p{Extended_Pictographic}/u.test(english[key])) assert.equal(emoji(text)[0], emoji(english[key])[0], `${key} leading emoji`);
        if (language.code !== 'en' && text === english[key]) {
          assert.ok(SAME_AS_ENGLISH[key]?.includes(language.code), `${key} is still the English text`);
        }
        assert.doesNotMatch(text, /<\/?[a-z!][^>]*>/i, `${key} holds markup`);
        assert.doesNotMatch(text, /&(#\d+|#x[0-9a-f]+|[a-z]+);/i, `${key} holds an entity`);
      }
      for (const key of COMMON_KEYS) assert.ok(Object.hasOwn(dictionary, key), `${language.code} lacks ${key}`);
      if (language.code !== 'en') {
        const count = Object.keys(dictionary).length;
        assert.ok(count >= KEY_COUNTS[language.code], `${language.code} translates ${count} keys, fewer than ${KEY_COUNTS[language.code]}`);
      }
      assert.equal(Object.isFrozen(dictionary), true);
    });
  }

  test('every language but English has a count, and each allowed English text is the English one', () => {
    assert.deepEqual(Object.keys(KEY_COUNTS).sort(), languageList.map((l) => l.code).filter((c) => c !== 'en').sort());
    for (const [key, codes] of Object.entries(SAME_AS_ENGLISH)) {
      assert.ok(Object.hasOwn(english, key), key);
      for (const code of codes) assert.ok(Object.hasOwn(KEY_COUNTS, code), `${key}: ${code}`);
    }
  });

  test('the common keys are 57, all English keys', () => {
    assert.equal(new Set(COMMON_KEYS).size, 57);
    for (const key of COMMON_KEYS) assert.ok(Object.hasOwn(english, key), key);
  });
});
