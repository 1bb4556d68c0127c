#pragma once
// The application context: the constant record the program is built from.
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/plugin.h"
#include "framework/tray.h"
#include "framework/window_settings.h"

namespace quillon::framework {

/// Identity, windows, pages and security settings of the application.
struct AppContext {
  std::string product_name;
  std::string version;
  /// Reverse-domain identifier; names the web view's per-user data folders.
  std::string identifier;
  /// The windows created when the event loop is ready, in this order.
  std::vector<WindowSettings> windows;
  /// Sent as the Content-Security-Policy header with every served asset.
  std::string content_security_policy;
  AssetTable assets;
  std::optional<Icon> default_window_icon;
  /// The permission set for plugin calls; empty means every plugin call is
  /// refused.
  PermissionCheck permission_check;
};

}  // namespace quillon::framework
