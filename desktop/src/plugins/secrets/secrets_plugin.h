#pragma once
// The plugin "secrets": the page's road to the user's protected storage for
// its saved sign-in (the OpenVPN credentials and the access token). Only a
// fixed list of entry names is served, so a page can neither read nor fill
// anything else of the user's keyring.
//
//   plugin:secrets|get    {key}         the value, or null when absent
//   plugin:secrets|set    {key, value}  null
//   plugin:secrets|delete {key}         true when an entry was removed
#include <array>
#include <memory>
#include <string_view>

#include "framework/plugin.h"
#include "secret_store.h"

namespace quillon::plugins::secrets {

/// The entry names a page may use.
inline constexpr std::array<std::string_view, 2> kAllowedKeys = {"quillon_vpn_auth", "quillon_auth_token"};

/// Longest value accepted by `set`, in bytes.
inline constexpr std::size_t kMaxValueBytes = 16 * 1024;

/// The plugin over the Secret Service of the user's session, entries under
/// the application identifier "com.quillon.desktop". Register it with the
/// application builder: `builder.plugin(quillon::plugins::secrets::make())`.
std::unique_ptr<framework::Plugin> make();

/// The plugin over another store. Calls run one at a time, in the order they
/// arrived, on a worker thread of the plugin's own: the main thread never
/// waits for the store, and a delete and the set after it cannot swap.
std::unique_ptr<framework::Plugin> make(std::shared_ptr<SecretStore> store);

}  // namespace quillon::plugins::secrets
