#pragma once
// The application's own origin: every page of the program is served under it,
// and only calls from it reach the commands.
#include <string>
#include <string_view>

namespace quillon::framework {

/// The custom URI scheme under which the program serves its pages.
inline constexpr std::string_view kAppScheme = "quillon";
/// The one host of that scheme that answers with application assets.
inline constexpr std::string_view kAppHost = "app";
/// The origin of every application page: "quillon://app".
inline constexpr std::string_view kAppOrigin = "quillon://app";

/// The origin ("scheme://host[:port]") of an absolute URL, lower-cased as URL
/// parsers do; "null" for URLs without a host (about:, data:, blob: of
/// opaque origins) or that cannot be parsed.
std::string origin_of(std::string_view url);

/// The URL of an application page path such as "index.html" or
/// "/assets/a.js": "quillon://app/index.html".
std::string app_url(std::string_view path);

}  // namespace quillon::framework
