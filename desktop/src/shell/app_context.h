#pragma once
// The application context: the constant record the program is built from
// (identity, the main window, the security policy, the icon, the pages and
// the permission set).
#include <string>
#include <string_view>

#include "framework/context.h"
#include "platform/result.h"

namespace quillon::shell {

inline constexpr std::string_view kProductName = "Aurelix";
inline constexpr std::string_view kVersion = "1.4.2";
inline constexpr std::string_view kIdentifier = "com.quillon.desktop";

/// The main window, label "main": 1000 x 700 centred, at least 900 x 600,
/// frameless (the page draws its own title bar), shown and focused; it can
/// be maximized, minimized and closed, casts a shadow, takes dropped files,
/// fills in forms and offers the web developer tools.
framework::WindowSettings main_window_settings();

/// The content security policy sent with every page; `image_origin`, when
/// given, is one more origin whose images the pages may show.
std::string content_security_policy(std::string_view image_origin = {});

/// The 16 x 16 default window icon, also the program file's icon and the
/// tray icon's image.
framework::Icon default_window_icon();

/// The whole context around `assets`, with the main window's permission set
/// installed as the check of plugin calls. Fails only when the embedded
/// permission set cannot be read.
platform::Result<framework::AppContext> build_app_context(framework::AssetTable assets);

}  // namespace quillon::shell
